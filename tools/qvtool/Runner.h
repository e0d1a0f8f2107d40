// `qvtool run`: a program run straight from its image, without a bind step the user sees.
#pragma once

#include <string>
#include <vector>

namespace tessaline {

namespace qvtool {

// Binds the input (image file, bound program, Windows executable or folder of chunks) to
// the runner in a private executable that no other user can reach, runs it with the
// arguments and the terminal of the tool, and removes it. Returns the program's exit
// code, 128 + the signal number when a signal ended it. Throws InputError for an input
// or runner it cannot use.
int runImage(const std::string& input, const std::vector<std::string>& arguments, const std::string& runner);

}  // namespace qvtool

}  // namespace tessaline
