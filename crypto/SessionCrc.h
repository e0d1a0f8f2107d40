// The check values of the encrypted card sessions (also offered by library 192): a
// right-shifting register fed with each byte least significant bit first. They can run
// on over several pieces by passing the previous result as the start value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

// The feedback constants: CRC-16-CCITT (x^16 + x^12 + x^5 + 1) and the CRC-32 of
// ISO 3309 (0x04C11DB7), both bit-reversed for the right-shifting register. The card
// computes the same values.
inline constexpr uint16_t sessionCrc16Feedback = 0x8408;
inline constexpr uint32_t sessionCrc32Feedback = 0xEDB88320;

uint16_t SessionCrc16(uint16_t start, const uint8_t* data, size_t count);
uint32_t SessionCrc32(uint32_t start, const uint8_t* data, size_t count);

}  // namespace tessaline
