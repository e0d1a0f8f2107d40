// Users as messages name them.
#pragma once

#include <string>

namespace tessaline {

// "name (uid)" from the password database, or the bare number when it has no entry.
std::string userDescription(unsigned uid);

// The group is the user's own: the user's primary group, with no one else named in it
// (the private group many systems give every user), so its write bit lets no one else in.
bool privateGroupOf(unsigned uid, unsigned gid);

// The current user's home folder from the password database; empty when it has none.
std::string passwordHome();

}  // namespace tessaline
