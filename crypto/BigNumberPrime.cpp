/*
 * Draws random numbers of an exact bit length and tests numbers for primality. The test answers
 * small values from a table, rejects multiples of small primes by trial division, and puts what
 * remains through Miller-Rabin rounds, whose bases come from the same random routine.
 */
#include "crypto/BigNumber.h"

#include "crypto/RandomGenerator.h"

#include <vector>

namespace tessaline {

namespace {

constexpr uint8_t oddPrimesBelow256[] = {3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,
                                         53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109,
                                         113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191,
                                         193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

}  // namespace

// The generator's bytes become 32-bit words, least significant first, so a seeded
// generator gives the same numbers whatever the limb size.
void BigNumber::random(size_t bits)
{
    if (bits == 0) {
        limbs.clear();
        return;
    }
    std::vector<uint8_t> bytes((bits + 31) / 32 * 4);
    randomGenerator().randomBytes(bytes.data(), bytes.size());
    fromLittleEndianBytes(bytes.data(), bytes.size());
    // Whole 32-bit words are drawn, so surplus bits are cleared: for 100 bits, 16 bytes arrive and
    // bits 100 to 127 go.
    for (size_t i = bits; i < limbs.size() * 64; ++i) setBit(i, false);
    setBit(bits - 1, true);
}

bool BigNumber::isProbablePrime(int rounds) const
{
    // Small primes must be settled here, since trial division would reject them as multiples of
    // themselves.
    if (lessThanValue(256)) {
        if (isValue(2)) return true;
        for (uint8_t p : oddPrimesBelow256)
            if (isValue(p)) return true;
        return false;
    }
    if (!isOdd()) return false;
    // One division by a product of several small primes replaces several divisions.
    uint32_t product = 1;
    size_t first = 0;
    for (size_t i = 0; i <= sizeof oddPrimesBelow256; ++i) {
        // The first batch is 3 to 29, product 3234846615; a factor of 31 would overflow 32 bits.
        // The extra pass at the end flushes the last batch.
        bool flush = i == sizeof oddPrimesBelow256 || uint64_t(product) * oddPrimesBelow256[i] > 0xFFFFFFFFu;
        if (flush) {
            uint32_t r = modValue(product);
            for (size_t j = first; j < i; ++j)
                if (r % oddPrimesBelow256[j] == 0) return false;
            product = 1;
            first = i;
        }
        if (i < sizeof oddPrimesBelow256) product *= oddPrimesBelow256[i];
    }

    BigNumber nMinus1(*this);
    nMinus1.subtractValue(1);
    // Writes n - 1 as d * 2^s, as 560 = 35 * 2^4 for 561. n is odd and above 256, so a set bit
    // exists and s is at least 1.
    size_t s = 0;
    while (!nMinus1.testBit(s)) ++s;
    BigNumber d(nMinus1);
    d.shiftRight(s);
    BigNumber x;
    for (int round = 0; round < rounds; ++round) {
        x.random(bitLength());
        x.modPow(d, *this);
        if (x.isValue(1) || x.equals(nMinus1)) continue;
        bool passed = false;
        for (size_t i = 1; i < s && !passed; ++i) {
            x.square();
            x.mod(*this);
            // Reaching 1 from a value other than 1 or n - 1 exposes another square root of 1,
            // which a prime modulus doesn't have.
            if (x.isValue(1)) return false;
            passed = x.equals(nMinus1);
        }
        if (!passed) return false;
    }
    return true;
}

}  // namespace tessaline
