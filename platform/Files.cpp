#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

// Errors not named here become other, for example EEXIST from mkdir on an existing name or
// ENOTEMPTY from rmdir.
FsStatus statusFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return FsStatus::notFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return FsStatus::accessDenied;
    case EXDEV: return FsStatus::crossDevice;
    case ENAMETOOLONG: return FsStatus::tooLong;
    default: return FsStatus::other;
    }
}

// Reads errno, so nothing that could change it may run between the system call and this.
FsStatus result(int returned) { return returned == 0 ? FsStatus::ok : statusFromErrno(errno); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool wildcardMatch(std::string_view pattern, std::string_view name)
{
    // Iterative matching with one backtracking point for the last '*'.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // Mismatch after a star: let the star take one more character and retry from there.
            // With "a*bc" and "abbc" the star first takes nothing, "c" fails against the second
            // "b", then the star takes one "b" and the rest fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string_view lastComponent(std::string_view path)
{
    size_t cut = path.find_last_of('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string localPath(std::string_view name)
{
    // OR with 0x20 folds the letter's case. "C:\A\B" becomes "/A/B", while "C:x" becomes "x",
    // relative to the current directory.
    if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
        name.remove_prefix(2);
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

FsStatus makeDirectory(const char* name) { return result(mkdir(localPath(name).c_str(), 0777)); }

FsStatus removeDirectory(const char* name) { return result(rmdir(localPath(name).c_str())); }

FsStatus changeDirectory(const char* name) { return result(chdir(localPath(name).c_str())); }

FsStatus currentDirectory(std::string& path, size_t limit)
{
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return statusFromErrno(errno);
    path = buffer;
    // path is filled in even when the answer is tooLong.
    return path.size() > limit ? FsStatus::tooLong : FsStatus::ok;
}

FsStatus deleteLocalFile(const char* name) { return result(unlink(localPath(name).c_str())); }

FsStatus renameLocalFile(const char* from, const char* to)
{
    const std::string source = localPath(from), target = localPath(to);
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return FsStatus::ok;
    // Handled here because statusFromErrno would report EEXIST as other.
    if (errno == EEXIST) return FsStatus::accessDenied;
    if (errno != EINVAL && errno != ENOSYS) return statusFromErrno(errno);
    // A file system without the no-replace rename: look first.
    struct stat info;
    // lstat, not stat, so that a dangling symbolic link also counts as an existing target.
    if (lstat(target.c_str(), &info) == 0) return FsStatus::accessDenied;
    return result(rename(source.c_str(), target.c_str()));
}

FsStatus getFileAttributes(const char* name, uint16_t& attributes)
{
    const std::string path = localPath(name);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return statusFromErrno(errno);
    attributes = 0;
    // Only the owner's write bit decides, whoever runs the process.
    if (!(info.st_mode & S_IWUSR)) attributes |= FileAttribute::readOnly;
    std::string_view last = lastComponent(path);
    if (last.size() > 1 && last[0] == '.' && last != "..") attributes |= FileAttribute::hidden;
    if (S_ISDIR(info.st_mode))
        attributes |= FileAttribute::directory;
    else
        attributes |= FileAttribute::archive;
    return FsStatus::ok;
}

FsStatus setFileAttributes(const char* name, uint16_t attributes)
{
    const std::string path = localPath(name);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return statusFromErrno(errno);
    // Keeps the permission bits without the file type. Setting readOnly turns 0666 into 0444;
    // clearing it then gives 0644, as only the owner's write bit comes back.
    mode_t mode = info.st_mode & 07777;
    if (attributes & FileAttribute::readOnly)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    // Without a change chmod is skipped, so a file of another owner gives no error here.
    if (mode == (info.st_mode & 07777)) return FsStatus::ok;
    return result(chmod(path.c_str(), mode));
}

bool matchesPattern(std::string_view pattern, std::string_view name)
{
    const bool dotless = name.find('.') == std::string_view::npos;
    // "*.*" finds "README" because the name has no dot and the shortened pattern "*" matches it.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return wildcardMatch(pattern, name) || (dotless && wildcardMatch(pattern.substr(0, pattern.size() - 2), name));
    if (pattern.size() >= 2 && pattern.back() == '.' && pattern[pattern.size() - 2] != '.')
        return dotless && wildcardMatch(pattern.substr(0, pattern.size() - 1), name);
    return wildcardMatch(pattern, name);
}

std::vector<std::string> findFiles(const char* pattern)
{
    const std::string path = localPath(pattern);
    const size_t cut = path.find_last_of('/');
    // The slash stays, so that "/x*" searches "/" and not an empty name.
    std::string directory = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    const std::string_view namePattern =
        cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    std::vector<std::string> names;
    if (namePattern.empty()) return names;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (matchesPattern(namePattern, name)) names.emplace_back(name);
    }
    closedir(dir);
    // readdir gives entries in no particular order.
    std::sort(names.begin(), names.end());
    return names;
}

void ignoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

void holdClosedStandardHandles()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held < 0 || held == fd) continue;
        dup2(held, fd);
        ::close(held);
    }
}

// size must be at least 1 for the terminator. With size 4, "abcdef" and a line feed come back as
// "abc", "def" and the line feed alone.
size_t readTextPiece(FILE* file, char* buffer, size_t size)
{
    size_t taken = 0;
    while (taken + 1 < size) {
        int c = getc(file);
        if (c == EOF) break;
        buffer[taken++] = char(c);
        if (c == '\n') break;
    }
    buffer[taken] = '\0';
    return taken;
}

}  // namespace tessaline
