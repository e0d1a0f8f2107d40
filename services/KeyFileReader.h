// Key files: text files of "DECLARE KEY" and "DECLARE POLYNOMIALS" statements in the
// kit's Basic syntax, read whole before anything reaches the machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace tessaline {

struct KeyRecord {
    uint8_t flags = 255;  // 255 when the declaration gave none
    std::vector<uint8_t> bytes;
};

struct KeyFileContents {
    static constexpr uint32_t undeclared = 0xFFFFFFFF;
    uint32_t polynomialA = undeclared;
    uint32_t polynomialB = undeclared;
    std::optional<KeyRecord> keys[256];

    void clear();
};

// Reads the file into contents (emptied first when clear is set). Raises file error 4
// when the file cannot be opened and 37 for any syntax error or value out of range;
// the file is closed either way.
void readKeyFile(KeyFileContents& contents, const char* name, bool clear);
// The same on an open stream, which stays open.
void readKeyFile(KeyFileContents& contents, FILE* file);

}  // namespace tessaline
