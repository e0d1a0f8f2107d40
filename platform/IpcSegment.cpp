#include "platform/IpcSegment.h"

#include "platform/Exceptions.h"
#include "platform/Users.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

constexpr off_t gateByte = 0;
constexpr off_t usersByte = 1;

// An open-file-description lock on one byte: 0 or the error number (EAGAIN when taken).
int lockByte(int fd, short type, off_t byte, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The segments this process has open, as a signal handler can reach them: a claimed
// slot gets its path first and its descriptor last, and loses the descriptor first.
struct OpenSegment {
    std::atomic<bool> claimed{false};
    std::atomic<int> fd{-1};
    pid_t process = 0;  // a forked child shares the descriptor but not the segment's use
    char path[300] = {};
};
OpenSegment openSegments[64];

// The signals whose default ends the process: the names this process would be the last
// to use are removed before it goes, as a normal end removes them.
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
struct sigaction previousActions[std::size(endingSignals)];

void removeNames()
{
    for (OpenSegment& segment : openSegments) {
        const int fd = segment.fd.load();
        if (fd < 0 || segment.process != getpid() || lockByte(fd, F_WRLCK, gateByte, true) != 0) continue;
        struct stat status;
        if (lockByte(fd, F_WRLCK, usersByte, false) == 0) {
            if (fstat(fd, &status) == 0 && status.st_nlink > 0) unlink(segment.path);
            lockByte(fd, F_RDLCK, usersByte, false);
        }
        lockByte(fd, F_UNLCK, gateByte, false);
    }
}

bool isHandler(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

void removeNamesOnSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    size_t slot = 0;
    while (slot < std::size(endingSignals) && endingSignals[slot] != signal) ++slot;
    if (slot == std::size(endingSignals)) return;
    const struct sigaction& previous = previousActions[slot];
    if (isHandler(previous)) {
        // A handler installed before this one runs first. The ones that end the process
        // (the console's restore) put back what they replaced and raise the signal again,
        // which arrives once this handler returns; one that simply returns lets the process
        // go on, and the names it still uses must stay.
        if (previous.sa_flags & SA_SIGINFO)
            previous.sa_sigaction(signal, info, context);
        else
            previous.sa_handler(signal);
        struct sigaction now;
        sigaction(signal, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == removeNamesOnSignal) {
            errno = savedErrno;
            return;
        }
        removeNames();
    } else {
        removeNames();
        sigaction(signal, &previous, nullptr);
        raise(signal);
    }
    errno = savedErrno;
}

void installSignalCleanup()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (size_t i = 0; i < std::size(endingSignals); ++i) {
            sigaction(endingSignals[i], nullptr, &previousActions[i]);
            // A signal the process ignores stays ignored.
            if (!(previousActions[i].sa_flags & SA_SIGINFO) && previousActions[i].sa_handler == SIG_IGN) continue;
            struct sigaction action = {};
            action.sa_sigaction = removeNamesOnSignal;
            action.sa_flags = SA_SIGINFO | (previousActions[i].sa_flags & SA_RESTART);
            sigemptyset(&action.sa_mask);
            sigaction(endingSignals[i], &action, nullptr);
        }
    });
}

// The slot of a segment just opened, or -1 when all are taken (its name then simply
// stays after an ending signal, as after a kill).
int registerSegment(int fd, const std::string& segmentName)
{
    const std::string path = ipcPath(segmentName);
    if (path.size() >= sizeof openSegments[0].path) return -1;
    installSignalCleanup();
    for (size_t i = 0; i < std::size(openSegments); ++i) {
        bool expected = false;
        if (!openSegments[i].claimed.compare_exchange_strong(expected, true)) continue;
        memcpy(openSegments[i].path, path.c_str(), path.size() + 1);
        openSegments[i].process = getpid();
        openSegments[i].fd.store(fd);
        return int(i);
    }
    return -1;
}

void unregisterSegment(int slot)
{
    if (slot < 0) return;
    openSegments[slot].fd.store(-1);
    openSegments[slot].claimed.store(false);
}

// Holds the ending signals back in this thread while it lives: a name made by shm_open
// is in the table before one of them can run the clean-up.
class EndingSignalsHeld {
public:
    EndingSignalsHeld()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal : endingSignals) sigaddset(&ending, signal);
        pthread_sigmask(SIG_BLOCK, &ending, &before);
    }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before;
};

}  // namespace

std::string ipcPath(const std::string& segmentName) { return "/dev/shm" + segmentName; }

namespace {

// "link object PATH" and what is wrong with it, the path cut short where the whole would
// not fit in a fatal message: what is wrong and whose it is must stay readable.
[[noreturn]] void refuse(const std::string& path, const std::string& reason)
{
    const std::string head = "link object ";
    constexpr size_t room = 127;
    std::string shown = path;
    if (head.size() + path.size() + reason.size() > room) {
        const size_t keep = room > head.size() + reason.size() + 3 ? room - head.size() - reason.size() - 3 : 0;
        shown = path.substr(0, keep) + "...";
    }
    throw FatalError("%s%s%s", head.c_str(), shown.c_str(), reason.c_str());
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a plain file";
}

// Whether an existing object at a link name is one this process must not use.
bool isForeign(const struct stat& status)
{
    return !S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0;
}

}  // namespace

void refuseForeign(const std::string& segmentName, const struct stat* known)
{
    const std::string path = ipcPath(segmentName);
    struct stat status;
    if (!known) {
        if (lstat(path.c_str(), &status) != 0) refuse(path, " cannot be opened: refused");
        known = &status;
    }
    const std::string owner = userDescription(known->st_uid);
    if (!S_ISREG(known->st_mode))
        refuse(path, std::string(" is ") + kindOf(known->st_mode) + " owned by user " + owner + ": refused");
    if (known->st_uid != geteuid()) refuse(path, " belongs to user " + owner + ": refused");
    char reason[64];
    snprintf(reason, sizeof reason, " is open to other users (mode %03o): refused", unsigned(known->st_mode & 0777));
    refuse(path, reason);
}

std::string ipcName(const std::string& systemText)
{
    std::string name = "/";
    for (char c : systemText) name += c == '/' ? '_' : c;
    static const std::string user = std::to_string(getuid());
    name += "@" + user;
    if (const char* tag = getenv("QVLINKTAG"); tag && *tag) {
        // Cut to fit, two long tags would meet in one name space.
        if (strlen(tag) > maxLinkTag) throw FatalError("QVLINKTAG is longer than %zu characters: refused", maxLinkTag);
        name += ".";
        for (const char* c = tag; *c; ++c) name += *c == '/' ? '_' : *c;
    }
    return name;
}

int IpcSegment::open(const std::string& segmentName, size_t size, bool create, const Initialiser& initialise)
{
    close();
    for (;;) {
        // Made here, or else an existing one opened and checked: /dev/shm is writable by
        // every user, and a name someone else made first must never carry our traffic.
        bool made = false;
        int handle = -1;
        int entry = -1;
        {
            // The segment goes into the table as the open returns it, so that an ending
            // signal from then on removes a name this process made (or was the last to use).
            EndingSignalsHeld held;
            if (create) {
                handle = shm_open(segmentName.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                made = handle >= 0;
                if (handle < 0 && errno != EEXIST) return errno;
            }
            if (handle < 0) {
                handle = shm_open(segmentName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
                if (handle < 0) {
                    const int error = errno;
                    if (error == ENOENT && create) continue;  // its last user removed it between the two opens
                    // Something planted at the name (a folder, a socket) is named for what it is.
                    struct stat status;
                    if (error != ENOENT && lstat(ipcPath(segmentName).c_str(), &status) == 0 && isForeign(status))
                        refuseForeign(segmentName, &status);
                    if (error == EACCES || error == ELOOP) refuseForeign(segmentName, nullptr);
                    return error;
                }
            }
            entry = registerSegment(handle, segmentName);
        }
        auto drop = [handle, entry] {
            unregisterSegment(entry);
            ::close(handle);
        };
        auto fail = [&drop](int error) {
            drop();
            return error;
        };
        if (!made) {
            struct stat status;
            if (fstat(handle, &status) != 0) return fail(errno);
            if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
                drop();
                refuseForeign(segmentName, &status);
            }
        }
        if (int error = lockByte(handle, F_WRLCK, gateByte, true)) return fail(error);
        struct stat status;
        if (fstat(handle, &status) != 0) return fail(errno);
        if (status.st_nlink == 0) {
            // Its last user removed it while this open waited at the gate: open anew.
            drop();
            continue;
        }
        fd = handle;
        name = segmentName;
        length = size;
        fresh = lockByte(handle, F_WRLCK, usersByte, false) == 0;
        int error = 0;
        if (fresh && !create) {
            // Left behind by users that died: it is gone, as their last handle is.
            shm_unlink(segmentName.c_str());
            error = ENOENT;
        } else if (fresh) {
            if (ftruncate(handle, 0) != 0 || ftruncate(handle, off_t(size)) != 0)
                error = errno;
            else if (initialise)
                error = initialise(*this);
        } else if (size_t(status.st_size) < size && ftruncate(handle, off_t(size)) != 0) {
            error = errno;
        }
        if (!error) error = lockByte(handle, F_RDLCK, usersByte, false);
        if (error) {
            if (memory) munmap(memory, length);
            memory = nullptr;
            fd = -1;
            return fail(error);
        }
        lockByte(handle, F_UNLCK, gateByte, false);
        slot = entry;
        return 0;
    }
}

int IpcSegment::map()
{
    if (memory) return 0;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return errno;
    memory = mapped;
    return 0;
}

void IpcSegment::close()
{
    if (fd < 0) return;
    if (memory) munmap(memory, length);
    memory = nullptr;
    if (lockByte(fd, F_WRLCK, gateByte, true) == 0) {
        struct stat status;
        if (lockByte(fd, F_WRLCK, usersByte, false) == 0 && fstat(fd, &status) == 0 && status.st_nlink > 0)
            shm_unlink(name.c_str());
    }
    // Out of the table once the name is gone (or stays for others): an ending signal
    // before that still removes it.
    unregisterSegment(slot);
    slot = -1;
    // Unlocked by hand: a child forked since the open shares the descriptor, and
    // closing it would not drop the locks while that child lives.
    lockByte(fd, F_UNLCK, usersByte, false);
    lockByte(fd, F_UNLCK, gateByte, false);
    ::close(fd);
    fd = -1;
    fresh = false;
}

void IpcSegment::adopt(IpcSegment& other)
{
    close();
    name = std::move(other.name);
    fd = other.fd;
    length = other.length;
    memory = other.memory;
    fresh = other.fresh;
    slot = other.slot;
    other.slot = -1;
    other.fd = -1;
    other.memory = nullptr;
    other.fresh = false;
}

}  // namespace tessaline
