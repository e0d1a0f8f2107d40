#include "platform/DeviceHolders.h"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessaline {

namespace {

// Pseudo-terminal slaves are numbered per devpts instance, so the same number in
// another instance (another container's) is another terminal.
bool isPtySlave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

bool sameDevice(const struct stat& ours, const struct stat& theirs)
{
    if (!S_ISCHR(theirs.st_mode) || theirs.st_rdev != ours.st_rdev) return false;
    return !isPtySlave(ours.st_rdev) || theirs.st_dev == ours.st_dev;
}

bool holds(int fdFolder, const struct stat& ours, const std::string& ourName)
{
    DIR* folder = fdopendir(fdFolder);
    if (!folder) {
        close(fdFolder);
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // Only names under /dev and the name we opened are looked at further: a stat
        // follows the descriptor to its file system, and one served by a stopped
        // process (FUSE) would hold us.
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(folder), entry->d_name, target, sizeof target);
        if (n <= 0) continue;
        const std::string name(target, size_t(n));
        if (name.compare(0, 5, "/dev/") != 0 && name != ourName) continue;
        struct stat theirs;
        if (fstatat(dirfd(folder), entry->d_name, &theirs, 0) == 0 && sameDevice(ours, theirs)) {
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

}  // namespace

bool openInAnotherProcess(int fd)
{
    struct stat ours;
    if (fstat(fd, &ours) != 0 || !S_ISCHR(ours.st_mode)) return false;
    char ownLink[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), ownLink, sizeof ownLink);
    const std::string ourName = length > 0 ? std::string(ownLink, size_t(length)) : std::string();
    DIR* processes = opendir("/proc");
    if (!processes) return false;
    const std::string self = std::to_string(getpid());
    bool found = false;
    while (const dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || self == entry->d_name) continue;
        // Another user's process, or one that ended meanwhile, cannot be opened: not seen.
        const int fdFolder =
            openat(dirfd(processes), (std::string(entry->d_name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder >= 0 && holds(fdFolder, ours, ourName)) {
            found = true;
            break;
        }
    }
    closedir(processes);
    return found;
}

}  // namespace tessaline
