// Whole-file reads and writes for the tool's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtool {

std::optional<std::vector<uint8_t>> readFile(const std::string& path);

// Writes the file through a temporary name in the same folder, so that a reader of
// the old file (or a running program) never sees it half written.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable);

}  // namespace qvtool
