#include "sim/CardAtr.h"

#include <algorithm>

namespace tessaline {

std::vector<uint8_t> buildAtr(const CardAtrSettings& s)
{
    // The count shares the format byte with the flags and has only its low four bits, hence at
    // most 15 historical characters.
    const size_t k = std::min<size_t>(s.historical.size(), 15);
    const bool namesT1 = s.t1 || s.offerT1;
    const bool needTd1 = namesT1 || s.ta2 || s.wi;

    std::vector<uint8_t> atr{0x3B, 0};
    uint8_t y1 = uint8_t(k);
    if (s.ta1) {
        y1 |= 0x10;
        atr.push_back(*s.ta1);
    }
    if (s.tc1) {
        y1 |= 0x40;
        atr.push_back(*s.tc1);
    }
    if (needTd1) {
        y1 |= 0x80;
        // TD1 names the first protocol; a T=0 card that offers T=1 names it in TD2.
        uint8_t td1 = s.t1 ? 0x01 : 0x00;
        if (s.ta2) td1 |= 0x10;
        if (s.wi) td1 |= 0x40;
        if (namesT1) td1 |= 0x80;
        atr.push_back(td1);
        if (s.ta2) atr.push_back(*s.ta2);
        if (s.wi) atr.push_back(*s.wi);
        if (namesT1) {
            atr.push_back(0x31);  // TD2: T=1, TA3 and TB3 follow
            atr.push_back(s.ifsc);
            atr.push_back(s.bwiCwi);
        }
    }
    atr[1] = y1;
    atr.insert(atr.end(), s.historical.begin(), s.historical.begin() + k);
    if (namesT1) {
        uint8_t tck = 0;
        // Starts at index 1 because the check byte leaves out the initial 3B.
        for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
    }
    return atr;
}

AtrProtocols atrProtocols(const std::vector<uint8_t>& atr)
{
    AtrProtocols found;
    bool anyTd = false;
    unsigned named = 0;  // the protocol of the TD that announced this level's bytes
    size_t at = 1;
    for (unsigned level = 1; at < atr.size(); ++level) {
        const uint8_t y = uint8_t(atr[at++] >> 4);  // T0, then each TD in turn
        const bool hasTa = y & 1;
        if (hasTa && level >= 3 && named == 1 && !found.ifsc && at < atr.size()) found.ifsc = atr[at];
        at += size_t(__builtin_popcount(y & 7));
        if (!(y & 8) || at >= atr.size()) break;
        const unsigned protocol = atr[at] & 0x0F;
        named = protocol;
        if (level == 1) found.first = protocol;
        anyTd = true;
        found.t0 |= protocol == 0;
        found.t1 |= protocol == 1;
    }
    if (!anyTd) found.t0 = true;
    return found;
}

}  // namespace tessaline
