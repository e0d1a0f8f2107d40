#include "crypto/SgLfsr.h"

namespace tessaline {

bool SgLfsr::stepGenerator()
{
    const bool out = generatorState & 1;
    generatorState >>= 1;
    if (out) generatorState ^= generatorPolynomial;
    return out;
}

// Generator bits are dropped while the selector shifts out zeros; the first one after
// the selector shifts out a 1 is kept. A selector that has run down to 0 (possible with
// a degenerate polynomial) would shift out zeros for ever: it restarts from 1, as at
// the session's start.
bool SgLfsr::NextBit()
{
    if (selectorState == 0) selectorState = 1;
    while ((selectorState & 1) == 0) {
        selectorState >>= 1;
        stepGenerator();
    }
    selectorState = (selectorState >> 1) ^ selectorPolynomial;
    return stepGenerator();
}

uint8_t SgLfsr::NextByte()
{
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) v = uint8_t(v << 1 | (NextBit() ? 1 : 0));
    return v;
}

void SgLfsr::ApplyKeystream(uint8_t* buffer, size_t count)
{
    for (size_t i = 0; i < count; ++i) buffer[i] ^= NextByte();
}

}  // namespace tessaline
