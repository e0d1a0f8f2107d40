// The typed items of data files: a tag byte, then the value. Longs take the shortest
// of three forms, reals their single-precision pattern, strings a length byte and
// their characters. All values are big-endian.
#pragma once

#include <cstdint>

namespace tessaline {

namespace TypedItem {
constexpr uint8_t byteTag = 1;  // a long in 0..255, 1 byte
constexpr uint8_t wordTag = 2;  // a long in -32768..32767 outside 0..255, 2 bytes signed
constexpr uint8_t longTag = 3;  // any other long, 4 bytes
constexpr uint8_t realTag = 4;  // 4 bytes, the single-precision pattern
constexpr uint8_t stringTag = 5;  // a length byte (0..254), then the characters
}  // namespace TypedItem

// Writes the item into out and returns its length (2, 3 or 5).
uint8_t encodeLongItem(int32_t value, uint8_t* out);
uint8_t encodeRealItem(uint32_t bits, uint8_t* out);

// A real item read as a long: truncated toward zero; a value beyond the long range
// gives the most negative long, as the processor's conversion does.
int32_t realItemToLong(uint32_t bits);

}  // namespace tessaline
