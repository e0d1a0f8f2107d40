// GF(2^167) = GF(2)[x]/(x^167 + x^6 + 1) in polynomial basis: bit i of the element is the
// coefficient of x^i, held in three 64-bit words, least significant first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaline {

struct Gf2Poly167 {
    static constexpr size_t encodedSize = 21;

    struct Element {
        std::array<uint64_t, 3> word{};
        bool operator==(const Element&) const = default;
    };

    static Element zero() { return {}; }
    static Element one()
    {
        Element e;
        e.word[0] = 1;
        return e;
    }
    static bool isZero(const Element& a) { return a == Element{}; }
    static Element add(const Element& a, const Element& b)
    {
        return {{a.word[0] ^ b.word[0], a.word[1] ^ b.word[1], a.word[2] ^ b.word[2]}};
    }
    static Element multiply(const Element& a, const Element& b);
    // false makes multiply use the portable code even where the processor has carry-less
    // multiplication, so that tests and benchmarks can compare both.
    static void setInstructionsAllowed(bool allowed);
    static Element square(const Element& a);
    // a must not be 0.
    static Element inverse(const Element& a);
    static Element sqrt(const Element& a);
    // Some z with z^2 + z = t; meaningful only when trace(t) is 0. The other solution is z + 1.
    static Element solveQuadratic(const Element& t);
    // The absolute trace: bit 0 XOR bit 161.
    static bool trace(const Element& a) { return (a.word[0] ^ (a.word[2] >> 33)) & 1; }
    static bool lowBit(const Element& a) { return a.word[0] & 1; }

    // 21 bytes big-endian; bit 7 of the first byte is not part of the element (written 0,
    // ignored on input).
    static void encode(const Element& a, uint8_t out[encodedSize]);
    static Element decode(const uint8_t in[encodedSize]);
};

}  // namespace tessaline
