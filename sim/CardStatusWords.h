// The status words the stand-in card answers with: success and its own refusals (its
// choice among the ISO words; they reach the program unchanged). The executor's own words
// are another table, platform/StatusWords.h.
#pragma once

#include <cstdint>

namespace tessaline {

inline constexpr uint16_t cardSwOK = 0x9000;
inline constexpr uint16_t cardSwWrongLength = 0x6700;
inline constexpr uint16_t cardSwConditionsNotSatisfied = 0x6985;  // a session started twice, or none to end
inline constexpr uint16_t cardSwBadSecureMessage = 0x6988;  // bad padding or check value
inline constexpr uint16_t cardSwBadAlgorithm = 0x6A86;  // unknown algorithm in P1
inline constexpr uint16_t cardSwKeyNotFound = 0x6A88;  // no key, too short a key, no polynomials
inline constexpr uint16_t cardSwInsNotSupported = 0x6D00;  // an instruction the card does not know

}  // namespace tessaline
