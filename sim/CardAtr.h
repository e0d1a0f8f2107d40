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

// What an answer-to-reset offers: its first protocol (TD1's, T=0 without TD1), whether it
// names T=0 and T=1 anywhere, and the card's IFSC (the first TA for T=1 from TA3 on).
struct AtrProtocols {
    unsigned first = 0;
    bool t0 = false;
    bool t1 = false;
    std::optional<uint8_t> ifsc;
};
AtrProtocols atrProtocols(const std::vector<uint8_t>& atr);

}  // namespace tessaline
