// The grammar of key files: text files of "DECLARE KEY n [(length [, flags])] = b, ..."
// and "DECLARE POLYNOMIALS = a, b" declarations in the kit's Basic syntax. The executor's
// call 73 and the stand-in card read their keys with it, so both take the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct KeyRecord {
    uint8_t flags = 255;  // 255 when the declaration gave none
    std::vector<uint8_t> bytes;
};

// What a key file declares. A polynomial declared as 0xFFFFFFFF counts as not declared,
// also when an earlier line declared another value: the last declaration is the file's.
struct KeyFileContents {
    static constexpr uint32_t undeclared = 0xFFFFFFFF;
    uint32_t polynomialA = undeclared;
    uint32_t polynomialB = undeclared;
    std::optional<KeyRecord> keys[256];  // a later declaration of a number replaces the earlier

    void clear();
};

struct KeyFileSyntaxError {
    const char* reason;
    size_t line;  // 1-based, the line the reading had reached
};

// Gives the file's next piece of at most 255 characters (a line, or part of a longer
// one), or false at the end. It may throw; the exception passes through the parse.
using KeyFileLineReader = std::function<bool(std::string& piece)>;

// Reads the declarations into contents, as far as the first error, which is returned.
std::optional<KeyFileSyntaxError> parseKeyFile(const KeyFileLineReader& nextPiece, KeyFileContents& contents);

// A reader over text held in memory, in the pieces the executor reads from a file.
KeyFileLineReader keyFileTextReader(std::string_view text);

}  // namespace tessaline
