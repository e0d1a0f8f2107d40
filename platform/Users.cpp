/*
 * Looks up users and groups with the reentrant getpwuid_r and getgrgid_r, whose strings live in a
 * buffer on the stack, so names and paths are copied into a std::string before returning. A failed
 * lookup and a missing entry are treated alike.
 */
#include "platform/Users.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace tessaline {

std::string userDescription(unsigned uid)
{
    passwd entry, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid_t(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return std::to_string(uid);
}

// Both lookups must succeed; otherwise the answer is false.
bool privateGroupOf(unsigned uid, unsigned gid)
{
    passwd user, *foundUser = nullptr;
    char userBuffer[1024];
    if (getpwuid_r(uid_t(uid), &user, userBuffer, sizeof userBuffer, &foundUser) != 0 || !foundUser) return false;
    if (foundUser->pw_gid != gid_t(gid)) return false;
    group entry, *found = nullptr;
    char buffer[8192];
    if (getgrgid_r(gid_t(gid), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    // The list ends with a null pointer; an empty one passes, since a primary member need not be
    // named there.
    for (char** member = found->gr_mem; *member; ++member)
        if (strcmp(*member, foundUser->pw_name) != 0) return false;
    return true;
}

std::string passwordHome()
{
    passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

}  // namespace tessaline
