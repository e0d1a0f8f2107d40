#include "tools/qvtool/Files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
bool writeInPlace(const std::string& path, const std::vector<uint8_t>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = writeAll(fd, bytes);
    return ::close(fd) == 0 && written;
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
    // Endless inputs (/dev/zero, a pipe that never ends) stop at the limit, which no real
    // source, image or chunk comes near.
    auto refuse = [&](const std::string& why) -> std::optional<std::vector<uint8_t>> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("cannot read " + path);
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return refuse("cannot read " + path);
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return refuse("cannot read " + path);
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

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable)
{
    namespace fs = std::filesystem;
    // Standard output as the shell opened it (appending, a pipe): opening /dev/stdout
    // anew would start at its beginning.
    if (path == "-" || path == "/dev/stdout") return writeAll(STDOUT_FILENO, bytes);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) return false;
        return writeInPlace(path, bytes);
    }
    // A fresh name that no one else can have placed (a link planted at a fixed name
    // would make us write wherever it points).
    fs::path folder = fs::path(path).parent_path();
    std::string temporary = ((folder.empty() ? fs::path(".") : folder) / ".qvtool.XXXXXX").string();
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    bool written = writeAll(fd, bytes) && fchmod(fd, creationMode(executable)) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qvtool

}  // namespace tessaline
