#include "platform/OpenFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

OpenedFile refused(OpenRefusal refusal, int error = 0) { return {-1, refusal, error}; }

// The non-blocking flag is only for the open: reads and writes wait as usual.
void blockAgain(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::string folderOf(const std::string& path)
{
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

OpenedFile openRegularInput(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refused(OpenRefusal::failed, errno);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return refused(OpenRefusal::failed, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refused(S_ISDIR(info.st_mode) ? OpenRefusal::directory : OpenRefusal::notRegular);
    }
    blockAgain(fd);
    return {fd, OpenRefusal::none, 0};
}

FILE* openRegularInputStream(const std::string& path)
{
    const OpenedFile opened = openRegularInput(path);
    if (opened.fd < 0) return nullptr;
    FILE* stream = fdopen(opened.fd, "r");
    if (!stream) ::close(opened.fd);
    return stream;
}

OpenedFile openOutputInPlace(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666);
    if (fd < 0) return refused(errno == ENXIO ? OpenRefusal::noReader : OpenRefusal::failed, errno);
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return refused(OpenRefusal::directory);
    }
    blockAgain(fd);
    return {fd, OpenRefusal::none, 0};
}

FILE* openOutputStream(const std::string& path)
{
    const OpenedFile opened = openOutputInPlace(path, O_CREAT | O_TRUNC);
    if (opened.fd < 0) return nullptr;
    FILE* stream = fdopen(opened.fd, "w");
    if (!stream) ::close(opened.fd);
    return stream;
}

bool inSharedFolder(const std::string& path)
{
    struct stat folder;
    return stat(folderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

bool foreignInSharedFolder(const std::string& path)
{
    struct stat entry;
    if (lstat(path.c_str(), &entry) != 0) return false;
    return entry.st_uid != geteuid() && inSharedFolder(path);
}

std::string refusalText(const OpenedFile& opened)
{
    switch (opened.refusal) {
    case OpenRefusal::none: return "";
    case OpenRefusal::failed: return std::strerror(opened.error);
    case OpenRefusal::directory: return "is a directory";
    case OpenRefusal::notRegular: return "is not a regular file";
    case OpenRefusal::noReader: return "is a FIFO that no one reads";
    case OpenRefusal::foreignInSharedFolder: return "belongs to another user in a shared folder";
    }
    return "";
}

}  // namespace tessaline
