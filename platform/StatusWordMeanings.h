// What a status word means, for people: the executor's own words and the card's ISO 7816-4
// words, both from the one table (platform/statuswords.def).
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// A short English meaning: the executor's word first (with its constant's name), then
// the ISO 7816-4 meaning; "" for a word neither knows.
std::string statusWordMeaning(uint16_t statusWord);

}  // namespace tessaline
