// The stand-in card's answer-to-reset, made from a few settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct CardAtrSettings {
    bool t1 = false;  // T=1 as the first protocol (else T=0)
    bool offerT1 = false;  // a T=0 card that also names T=1, so PTS may move it there
    std::optional<uint8_t> ta1;  // FI in the high nibble, DI in the low one
    std::optional<uint8_t> ta2;  // specific mode: bit 4 clear means TA1's speed from the start
    std::optional<uint8_t> tc1;  // extra guard time N
    std::optional<uint8_t> wi;  // TC2: T=0 waiting integer
    uint8_t ifsc = 32;  // T=1 information field size of the card (TA after TD naming T=1)
    uint8_t bwiCwi = 0x45;  // T=1 TB: BWI high nibble, CWI low nibble
    std::string historical = "Tessaline";
};

// The answer-to-reset bytes; the TCK is added whenever a protocol other than T=0 is named.
std::vector<uint8_t> buildAtr(const CardAtrSettings& settings);

}  // namespace tessaline
