// Whole-file reads and writes for the tool's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

namespace qvtool {

// The whole file; none when it cannot be read or passes 16 MB (an endless stream such
// as /dev/zero), with the reason in problem when given.
// A runner (an executor binary, larger in a sanitizer build) may be bigger.
constexpr size_t inputLimit = 16 * 1024 * 1024;
constexpr size_t runnerLimit = 256 * 1024 * 1024;
std::optional<std::vector<uint8_t>> readFile(const std::string& path, std::string* problem = nullptr,
                                             size_t limit = inputLimit);

// Writes a new or regular file through a temporary file of a fresh name in the same
// folder, renamed over it when complete, so that a reader of the old file (or a running
// program) never sees it half written; its mode comes from the umask (executable when
// asked). A device, a pipe or a link to one (/dev/stdout) is written in place; "-" is
// standard output.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable);

}  // namespace qvtool

}  // namespace tessaline
