// The binder: a runner executable with a program image appended.
#pragma once

#include <string>

namespace qvtool {

// Binds an image file, or a directory of raw chunk files named VERS, VMTP, CODE,
// DATA and EEPR, to a copy of the runner. Returns an error message, empty on success.
std::string bind(const std::string& input, const std::string& output, const std::string& runner);

}  // namespace qvtool
