// qvtool card atr: an answer-to-reset decoded byte by byte for people, with every
// interface byte, the protocols, the historical bytes and the check byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaline::qvtool {

std::string describeAtr(const std::vector<uint8_t>& atr);

// Hexadecimal digits with any blanks, colons or commas between bytes; false on any
// other character or an odd count of digits.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& bytes);

}  // namespace tessaline::qvtool
