// GF(2^168) as a tower over GF(2^7) = GF(2)[t]/(t^7 + t + 1):
//   GF(2^21)  = GF(2^7)[u]/(u^3 + u + 1),      stored as the coefficients of u^2, u, 1;
//   GF(2^42)  = GF(2^21)[w1]/(w1^2 + w1 + 1),
//   GF(2^84)  = GF(2^42)[w2]/(w2^2 + w1·w2 + 1),
//   GF(2^168) = GF(2^84)[w3]/(w3^2 + w2·w3 + 1);
// at each quadratic level X·w + Y is stored as X then Y. An element is 24 digits (bytes
// holding a GF(2^7) element each); the field's 1 is digit 23 = 01.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaline {

struct Gf2Tower168 {
    static constexpr size_t digits = 24;
    static constexpr size_t encodedSize = 21;

    struct Element {
        std::array<uint8_t, digits> digit{};
        bool operator==(const Element&) const = default;
    };

    static Element zero() { return {}; }
    static Element one()
    {
        Element e;
        e.digit[23] = 1;
        return e;
    }
    static bool isZero(const Element& a) { return a == Element{}; }
    static Element add(const Element& a, const Element& b)
    {
        Element r;
        for (size_t i = 0; i < digits; ++i) r.digit[i] = a.digit[i] ^ b.digit[i];
        return r;
    }
    static Element multiply(const Element& a, const Element& b);
    static Element square(const Element& a);
    // a must not be 0.
    static Element inverse(const Element& a);
    static Element sqrt(const Element& a);
    // Some z with z^2 + z = t; meaningful only when trace(t) is 0. The other solution is z + 1.
    static Element solveQuadratic(const Element& t);
    // The absolute trace: bit 0 of digit 5 ^ digit 8 ^ digit 11.
    static bool trace(const Element& a) { return (a.digit[5] ^ a.digit[8] ^ a.digit[11]) & 1; }
    // The bit that tells the two solutions of z^2 + z = t apart: bit 0 of digit 23.
    static bool lowBit(const Element& a) { return a.digit[23] & 1; }

    // The 21-byte external form: byte j holds digit j in bits 0-6 and, in bit 7, bit
    // 6 - (j mod 7) of digit 21 + (j div 7); every bit of the 21 bytes is used.
    static void encode(const Element& a, uint8_t out[encodedSize]);
    static Element decode(const uint8_t in[encodedSize]);
};

}  // namespace tessaline
