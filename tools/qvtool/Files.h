// Whole-file reads and writes for the tool's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

namespace qvtool {

// The whole regular file; none when it cannot be read, is anything else (a FIFO, a
// device: the open never waits on one) or passes 16 MB, with the reason in problem
// when given.
// A runner (an executor binary, larger in a sanitizer build) may be bigger.
constexpr size_t inputLimit = 16 * 1024 * 1024;
constexpr size_t runnerLimit = 256 * 1024 * 1024;
std::optional<std::vector<uint8_t>> readFile(const std::string& path, std::string* problem = nullptr,
                                             size_t limit = inputLimit);

// Writes a new or regular file through a temporary file of a fresh name in the same
// folder, renamed over it when complete, so that a reader of the old file (or a running
// program) never sees it half written; its mode comes from the umask (executable when
// asked). A device, a pipe or a link is written in place, never waiting for a pipe's
// reader; "-" and /dev/stdout are standard output. In a sticky folder writable by all,
// a name another user owns is refused. Returns "" or the message saying why not.
std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable);

}  // namespace qvtool

}  // namespace tessaline
