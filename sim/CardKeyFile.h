// The stand-in card's keys, read from a key file in the kit's key-file format
// ("DECLARE KEY n [(length [, flags])] = b, ..." and "DECLARE POLYNOMIALS = a, b").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct CardKeys {
    uint32_t polynomialA = 0xFFFFFFFF;  // 0xFFFFFFFF: not declared
    uint32_t polynomialB = 0xFFFFFFFF;
    std::array<std::vector<uint8_t>, 256> keys;  // empty: no key under that number
};

// Reads the declarations of a key file's text into keys (later declarations replace
// earlier ones). Returns an empty string, or the reason and line of the first error;
// keys is then left as it was.
std::string parseCardKeys(std::string_view text, CardKeys& keys);

// The same for a file; a file that cannot be read is an error too.
std::string readCardKeyFile(const std::string& path, CardKeys& keys);

}  // namespace tessaline
