// Users as messages name them.
#pragma once

#include <string>

namespace tessaline {

// "name (uid)" from the password database, or the bare number when it has no entry.
std::string userDescription(unsigned uid);

// The current user's home folder from the password database; empty when it has none.
std::string passwordHome();

}  // namespace tessaline
