#include "platform/FilesStream.h"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"

namespace tessaline {

namespace {

// Share modes are shared locks on four marker bytes far beyond any data: "reading",
// "writing", "denies reading", "denies writing". The locks belong to the open file
// description, so two openers inside one process meet each other too.
constexpr off_t markerBase = INT64_MAX - 8;
enum Marker { reading = 0, writing = 1, deniesReading = 2, deniesWriting = 3 };

bool markerHeld(int fd, Marker marker)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = markerBase + marker;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

bool takeMarker(int fd, Marker marker)
{
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = markerBase + marker;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A second description of the same file that carries the markers; -1 when the file
// cannot be opened for reading a second time (then no share mode is kept).
int openLockDescriptor(int fd)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

// False when another opener's share mode forbids this open or this one's share mode
// forbids an opener already there.
bool claimShare(int lockFd, bool reads, bool writes, uint8_t deny)
{
    if (reads && markerHeld(lockFd, deniesReading)) return false;
    if (writes && markerHeld(lockFd, deniesWriting)) return false;
    if ((deny & LocalFile::denyRead) && markerHeld(lockFd, reading)) return false;
    if ((deny & LocalFile::denyWrite) && markerHeld(lockFd, writing)) return false;
    bool taken = true;
    if (reads) taken &= takeMarker(lockFd, reading);
    if (writes) taken &= takeMarker(lockFd, writing);
    if (deny & LocalFile::denyRead) taken &= takeMarker(lockFd, deniesReading);
    if (deny & LocalFile::denyWrite) taken &= takeMarker(lockFd, deniesWriting);
    return taken;
}

struct OpenForm {
    int flags;
    const char* streamMode;
    bool reads, writes, truncates;
};

OpenForm formFor(LocalFile::Access access)
{
    switch (access) {
    case LocalFile::Access::read: return {O_RDONLY, "rb", true, false, false};
    case LocalFile::Access::writeTruncate: return {O_WRONLY | O_CREAT, "wb", false, true, true};
    case LocalFile::Access::writeAppend: return {O_WRONLY | O_CREAT | O_APPEND, "ab", false, true, false};
    case LocalFile::Access::readWriteAppend: return {O_RDWR | O_CREAT | O_APPEND, "a+b", true, true, false};
    case LocalFile::Access::readWriteExisting: return {O_RDWR, "r+b", true, true, false};
    case LocalFile::Access::readWriteNew: break;
    }
    return {O_RDWR | O_CREAT, "w+b", true, true, true};
}

}  // namespace

std::unique_ptr<LocalFile> LocalFile::open(const char* name, Access access, uint8_t deny)
{
    const OpenForm form = formFor(access);
    // Truncation waits until the share modes have been checked, so that a refused
    // open leaves the file as it was.
    int fd = ::open(localPath(name).c_str(), form.flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    int lockFd = openLockDescriptor(fd);
    if (lockFd >= 0 && !claimShare(lockFd, form.reads, form.writes, deny)) {
        ::close(lockFd);
        ::close(fd);
        return nullptr;
    }
    FILE* stream = nullptr;
    // Devices (/dev/null, a terminal) are written as they are.
    const bool truncate = form.truncates && S_ISREG(info.st_mode);
    if (!truncate || ftruncate(fd, 0) == 0) stream = fdopen(fd, form.streamMode);
    if (!stream) {
        if (lockFd >= 0) ::close(lockFd);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LocalFile>(new LocalFile(stream, lockFd, name));
}

LocalFile::~LocalFile() { close(); }

size_t LocalFile::read(void* bytes, size_t n) { return n == 0 ? 0 : fread(bytes, 1, n, stream); }

int LocalFile::readByte()
{
    int c = getc(stream);
    return c == EOF ? -1 : c;
}

void LocalFile::unreadByte(int byte) { ungetc(byte, stream); }

bool LocalFile::write(const void* bytes, size_t n) { return n == 0 || fwrite(bytes, 1, n, stream) == n; }

bool LocalFile::flush() { return fflush(stream) == 0 && fseeko(stream, 0, SEEK_CUR) == 0; }

void LocalFile::handOver()
{
    if (stream && fflush(stream) != 0) outputLost = true;
}

bool LocalFile::close()
{
    if (!stream) return true;
    bool closed = fclose(stream) == 0 && !outputLost;
    stream = nullptr;
    if (lockDescriptor >= 0) ::close(lockDescriptor);
    lockDescriptor = -1;
    return closed;
}

bool LocalFile::length(int64_t& bytes)
{
    struct stat info;
    if (fflush(stream) != 0 || fstat(fileno(stream), &info) != 0) return false;
    bytes = info.st_size;
    return true;
}

bool LocalFile::position(int64_t& offset)
{
    off_t at = ftello(stream);
    if (at < 0) return false;
    offset = at;
    return true;
}

bool LocalFile::seek(int64_t offset) { return fseeko(stream, off_t(offset), SEEK_SET) == 0; }

bool LocalFile::extend(int64_t bytes)
{
    int64_t current;
    if (!length(current)) return false;
    return bytes <= current || ftruncate(fileno(stream), off_t(bytes)) == 0;
}

}  // namespace tessaline
