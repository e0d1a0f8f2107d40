#include "platform/Users.h"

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

std::string passwordHome()
{
    passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

}  // namespace tessaline
