#include "tools/qvtool/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/OpenFiles.h"

namespace tessaline {

namespace qvtool {

namespace {

bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Devices, pipes and links are written where they are: renaming a new file over
// /dev/stdout or a terminal would replace the name, not feed what it stands for.
std::string writeInPlace(const std::string& path, const std::vector<uint8_t>& bytes, int flags)
{
    const OpenedFile opened = openOutputInPlace(path, O_TRUNC | flags);
    if (opened.fd < 0) return "cannot write " + path + ": " + refusalText(opened);
    bool written = writeAll(opened.fd, bytes);
    written = ::close(opened.fd) == 0 && written;
    return written ? "" : "cannot write " + path;
}

mode_t creationMode(bool executable)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

}  // namespace

std::optional<std::vector<uint8_t>> readFile(const std::string& path, std::string* problem, size_t limit)
{
    // Endless inputs (a file that grows as it is read) stop at the limit, which no real
    // source, image or chunk comes near.
    auto refuse = [&](const std::string& why) -> std::optional<std::vector<uint8_t>> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    const OpenedFile opened = openRegularInput(path);
    if (opened.refusal == OpenRefusal::notRegular) return refuse(path + " is not a regular file");
    if (opened.fd < 0) return refuse("cannot read " + path + ": " + std::strerror(errno));
    const int fd = opened.fd;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return refuse("cannot read " + path + ": " + std::strerror(error));
        }
        if (n == 0) break;
        if (bytes.size() + size_t(n) > limit) {
            ::close(fd);
            return refuse(path + " is too large");
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable)
{
    namespace fs = std::filesystem;
    // Standard output as the shell opened it (appending, a pipe): opening /dev/stdout
    // anew would start at its beginning.
    if (path == "-" || path == "/dev/stdout") return writeAll(STDOUT_FILENO, bytes) ? "" : "cannot write " + path;
    // In /tmp and its like another user may have planted the name, as a link to one of
    // ours or as a file of theirs: only what we own there is written.
    const bool shared = inSharedFolder(path);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (shared && info.st_uid != geteuid())
            return "cannot write " + path + ": it belongs to another user in a shared folder";
        if (S_ISDIR(info.st_mode)) return "cannot write " + path + ": it is a directory";
        // A name we own in a sticky folder cannot be replaced by anyone else, so a link of
        // ours is followed; anything else there is opened as what it was found to be.
        if (!S_ISREG(info.st_mode)) return writeInPlace(path, bytes, shared && !S_ISLNK(info.st_mode) ? O_NOFOLLOW : 0);
    }
    // A fresh name that no one else can have placed (a link planted at a fixed name
    // would make us write wherever it points). Renaming over a name another user planted
    // meanwhile in a sticky folder is refused by the system.
    fs::path folder = fs::path(path).parent_path();
    std::string temporary = ((folder.empty() ? fs::path(".") : folder) / ".qvtool.XXXXXX").string();
    int fd = mkstemp(temporary.data());
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    bool written = writeAll(fd, bytes) && fchmod(fd, creationMode(executable)) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return "cannot write " + path + (written ? std::string(": ") + std::strerror(error) : "");
    }
    return "";
}

}  // namespace qvtool

}  // namespace tessaline
