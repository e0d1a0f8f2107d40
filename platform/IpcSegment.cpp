#include "platform/IpcSegment.h"

#include <cerrno>
#include <cstdlib>
#include "platform/Exceptions.h"

#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

std::string ipcPath(const std::string& segmentName) { return "/dev/shm" + segmentName; }

void refuseForeign(const std::string& segmentName, const struct stat* known)
{
    const std::string path = ipcPath(segmentName);
    struct stat status;
    if (!known) {
        if (lstat(path.c_str(), &status) != 0)
            throw FatalError("link object %s cannot be opened: refused", path.c_str());
        known = &status;
    }
    if (!S_ISREG(known->st_mode))
        throw FatalError("link object %s is not a plain file: refused", path.c_str());
    if (known->st_uid != geteuid()) {
        char owner[64];
        passwd entry, *found = nullptr;
        char buffer[1024];
        if (getpwuid_r(known->st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
            snprintf(owner, sizeof owner, "%s (%u)", found->pw_name, unsigned(known->st_uid));
        else
            snprintf(owner, sizeof owner, "%u", unsigned(known->st_uid));
        throw FatalError("link object %s belongs to user %s: refused", path.c_str(), owner);
    }
    throw FatalError("link object %s is open to other users (mode %03o): refused", path.c_str(),
                     unsigned(known->st_mode & 0777));
}

std::string ipcName(const std::string& systemText)
{
    std::string name = "/";
    for (char c : systemText)
        name += c == '/' ? '_' : c;
    static const std::string user = std::to_string(getuid());
    name += "@" + user;
    if (const char* tag = getenv("QVLINKTAG"); tag && *tag) {
        name += ".";
        for (const char* c = tag; *c && name.size() < 250; ++c)
            name += *c == '/' ? '_' : *c;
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
        if (create) {
            handle = shm_open(segmentName.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            made = handle >= 0;
            if (handle < 0 && errno != EEXIST)
                return errno;
        }
        if (handle < 0) {
            handle = shm_open(segmentName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
            if (handle < 0) {
                if (errno == ENOENT && create)
                    continue; // its last user removed it between the two opens
                if (errno == EACCES || errno == ELOOP)
                    refuseForeign(segmentName, nullptr);
                return errno;
            }
        }
        auto fail = [handle](int error) {
            ::close(handle);
            return error;
        };
        if (!made) {
            struct stat status;
            if (fstat(handle, &status) != 0)
                return fail(errno);
            if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
                ::close(handle);
                refuseForeign(segmentName, &status);
            }
        }
        if (int error = lockByte(handle, F_WRLCK, gateByte, true))
            return fail(error);
        struct stat status;
        if (fstat(handle, &status) != 0)
            return fail(errno);
        if (status.st_nlink == 0) {
            // Its last user removed it while this open waited at the gate: open anew.
            ::close(handle);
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
        if (!error)
            error = lockByte(handle, F_RDLCK, usersByte, false);
        if (error) {
            if (memory)
                munmap(memory, length);
            memory = nullptr;
            fd = -1;
            return fail(error);
        }
        lockByte(handle, F_UNLCK, gateByte, false);
        return 0;
    }
}

int IpcSegment::map()
{
    if (memory)
        return 0;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return errno;
    memory = mapped;
    return 0;
}

void IpcSegment::close()
{
    if (fd < 0)
        return;
    if (memory)
        munmap(memory, length);
    memory = nullptr;
    if (lockByte(fd, F_WRLCK, gateByte, true) == 0) {
        struct stat status;
        if (lockByte(fd, F_WRLCK, usersByte, false) == 0 && fstat(fd, &status) == 0 && status.st_nlink > 0)
            shm_unlink(name.c_str());
    }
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
    other.fd = -1;
    other.memory = nullptr;
    other.fresh = false;
}
