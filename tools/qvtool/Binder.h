// The binder: a runner executable with a program image appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

namespace qvtool {

// Binds an image file, a bound program, a Windows executable with QVIR resources, or a
// directory of raw chunk files named VERS, VMTP, CODE, DATA and EEPR, to a copy of the
// runner. Returns an error message, empty on success; an input it cannot use throws
// InputError (ImageSource.h).
std::string bind(const std::string& input, const std::string& output, const std::string& runner);

// The runner's bytes, without any image it carries, followed by the container; no value
// when the runner cannot be read.
std::optional<std::vector<uint8_t>> boundProgram(const std::vector<uint8_t>& container, const std::string& runner);

}  // namespace qvtool

}  // namespace tessaline
