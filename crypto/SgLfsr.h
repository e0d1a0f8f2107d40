// The shrinking generator of the SG-LFSR session cipher: two right-shifting Galois
// registers, the selector deciding which of the generator's bits are kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

struct SgLfsr {
    uint32_t generatorPolynomial = 0;
    uint32_t generatorState = 0;
    uint32_t selectorPolynomial = 0;
    uint32_t selectorState = 0;

    bool NextBit();
    uint8_t NextByte();  // eight bits, the first one the most significant
    void ApplyKeystream(uint8_t* buffer, size_t count);

private:
    bool stepGenerator();
};

}  // namespace tessaline
