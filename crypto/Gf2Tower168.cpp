/*
 * Products, squares and inverses recurse through three quadratic levels down to GF(2^21), where
 * they become lookups in a GF(2^7) product table built on first use. Square roots and quadratic
 * solutions bypass the recursion: the element is packed into 168 bits and run through a linear map
 * derived once from square. Digits must stay below 0x80, because they index the 128-entry tables
 * directly; the arithmetic and decode keep to this, and a caller that fills digits itself must do
 * so too.
 */
#include "crypto/Gf2Tower168.h"

#include "crypto/Gf2LinearMap.h"

#include <cstring>

namespace tessaline {

namespace {

// GF(2^7) products and inverses, built once from t^7 = t + 1.
struct SmallField {
    uint8_t product[128][128];
    uint8_t inverse[128];

    SmallField()
    {
        // Shift-and-add: x runs through a·t^i and is reduced by 0x83, the bits of t^7 + t + 1,
        // whenever bit 7 appears. For a = 0x40 and b = 2, x becomes 0x80 and then 0x03, which is
        // the product.
        for (unsigned a = 0; a < 128; ++a) {
            for (unsigned b = 0; b < 128; ++b) {
                unsigned r = 0, x = a;
                for (unsigned i = 0; i < 7; ++i) {
                    if ((b >> i) & 1) r ^= x;
                    x <<= 1;
                    if (x & 0x80) x ^= 0x83;
                }
                product[a][b] = uint8_t(r);
                if (r == 1) inverse[a] = uint8_t(b);
            }
        }
        inverse[0] = 0;
    }
};

const SmallField& smallField()
{
    static const SmallField field;
    return field;
}

// Level arithmetic on digit arrays of S bytes: S = 3 is GF(2^21), each doubling one
// quadratic level up. Results may alias operands.
template <size_t S>
struct Level {
    static constexpr size_t h = S / 2;
    using Half = Level<h>;

    static void addTo(uint8_t* r, const uint8_t* a)
    {
        for (size_t i = 0; i < S; ++i) r[i] ^= a[i];
    }

    // Multiplication by the constant c of this level's equation w^2 + c·w + 1 (an element of the half).
    static void multiplyByC(uint8_t* r, const uint8_t* a)
    {
        // The lowest quadratic level has c = 1; above it, c is the generator of the half below, w1
        // for S = 12 and w2 for S = 24.
        if constexpr (S == 6)
            std::memcpy(r, a, h);
        else
            Half::multiplyByGenerator(r, a);
    }

    // (X·w + Y)·w = (c·X + Y)·w + X.
    static void multiplyByGenerator(uint8_t* r, const uint8_t* a)
    {
        uint8_t t[S];
        multiplyByC(t, a);
        Half::addTo(t, a + h);
        std::memcpy(t + h, a, h);
        std::memcpy(r, t, S);
    }

    // Karatsuba: X·X', Y·Y' and (X + Y)(X' + Y') give both coefficients.
    static void multiply(uint8_t* r, const uint8_t* a, const uint8_t* b)
    {
        // Three half products instead of four, so one top-level product costs 27 in GF(2^21). All
        // are finished before r is written, which is what permits aliasing.
        uint8_t xx[h], yy[h], sa[h], sb[h], m[h];
        Half::multiply(xx, a, b);
        Half::multiply(yy, a + h, b + h);
        for (size_t i = 0; i < h; ++i) {
            sa[i] = a[i] ^ a[i + h];
            sb[i] = b[i] ^ b[i + h];
        }
        Half::multiply(m, sa, sb);
        multiplyByC(r, xx);
        for (size_t i = 0; i < h; ++i) {
            // m ^ xx ^ yy is X·Y' + X'·Y, and w^2 = c·w + 1 folds X·X' into both coefficients.
            r[i] ^= m[i] ^ xx[i] ^ yy[i];
            r[i + h] = xx[i] ^ yy[i];
        }
    }

    // (X·w + Y)^2 = c·X^2·w + X^2 + Y^2.
    static void square(uint8_t* r, const uint8_t* a)
    {
        uint8_t xx[h], yy[h];
        Half::square(xx, a);
        Half::square(yy, a + h);
        multiplyByC(r, xx);
        for (size_t i = 0; i < h; ++i) r[i + h] = xx[i] ^ yy[i];
    }

    // (X·w + Y)⁻¹ = (X·w + c·X + Y) / N with the norm N = X^2 + c·X·Y + Y^2.
    static void inverse(uint8_t* r, const uint8_t* a)
    {
        uint8_t n[h], t[h], cx[h];
        Half::square(n, a);
        Half::square(t, a + h);
        Half::addTo(n, t);
        multiplyByC(cx, a);
        Half::multiply(t, cx, a + h);
        Half::addTo(n, t);
        // Inverting the norm moves one level down, so the whole inversion needs just one in
        // GF(2^21). A zero element has norm 0 and ends as 0.
        Half::inverse(n, n);
        Half::addTo(cx, a + h);
        Half::multiply(r + h, cx, n);
        Half::multiply(r, a, n);
    }
};

// GF(2^21): polynomials in u of degree 2, reduced with u^3 = u + 1.
template <>
struct Level<3> {
    static void addTo(uint8_t* r, const uint8_t* a)
    {
        r[0] ^= a[0];
        r[1] ^= a[1];
        r[2] ^= a[2];
    }

    static void multiply(uint8_t* r, const uint8_t* a, const uint8_t* b)
    {
        const auto& p = smallField().product;
        // d0 to d4 are the coefficients of u^0 to u^4, digit 2 being the constant term. u^3 = u +
        // 1 sends d3 to r[1] and r[2]; u^4 = u^2 + u sends d4 to r[0] and r[1].
        uint8_t d0 = p[a[2]][b[2]];
        uint8_t d1 = p[a[2]][b[1]] ^ p[a[1]][b[2]];
        uint8_t d2 = p[a[2]][b[0]] ^ p[a[1]][b[1]] ^ p[a[0]][b[2]];
        uint8_t d3 = p[a[1]][b[0]] ^ p[a[0]][b[1]];
        uint8_t d4 = p[a[0]][b[0]];
        r[2] = d0 ^ d3;
        r[1] = d1 ^ d3 ^ d4;
        r[0] = d2 ^ d4;
    }

    static void square(uint8_t* r, const uint8_t* a)
    {
        const auto& p = smallField().product;
        uint8_t s2 = p[a[0]][a[0]], s1 = p[a[1]][a[1]], s0 = p[a[2]][a[2]];
        r[0] = s2 ^ s1;
        r[1] = s2;
        r[2] = s0;
    }

    // a^(2^21 - 2) by repeated square and multiply; a = 0 gives 0.
    static void inverse(uint8_t* r, const uint8_t* a)
    {
        // Starting from a itself, each pass turns a^(2^k - 1) into a^(2^(k+1) - 1), so 19 passes
        // give a^(2^20 - 1). The copy keeps a intact for the multiplications when r aliases it.
        uint8_t x[3] = {a[0], a[1], a[2]};
        for (int i = 0; i < 19; ++i) {
            square(x, x);
            multiply(x, x, a);
        }
        square(r, x);
    }
};

using Top = Level<24>;

Gf2LinearMap::Vector toBits(const Gf2Tower168::Element& a)
{
    Gf2LinearMap::Vector v{};
    // Bit b of digit j goes to position 7j + b. This is done bit by bit because digits can cross a
    // word: digit 9 occupies positions 63 to 69.
    for (size_t j = 0; j < 24; ++j)
        for (size_t b = 0; b < 7; ++b)
            if ((a.digit[j] >> b) & 1) v[(7 * j + b) / 64] |= uint64_t(1) << ((7 * j + b) % 64);
    return v;
}

Gf2Tower168::Element fromBits(const Gf2LinearMap::Vector& v)
{
    Gf2Tower168::Element a;
    for (size_t j = 0; j < 24; ++j)
        for (size_t b = 0; b < 7; ++b)
            if ((v[(7 * j + b) / 64] >> ((7 * j + b) % 64)) & 1) a.digit[j] |= uint8_t(1 << b);
    return a;
}

}  // namespace

Gf2Tower168::Element Gf2Tower168::multiply(const Element& a, const Element& b)
{
    Element r;
    Top::multiply(r.digit.data(), a.digit.data(), b.digit.data());
    return r;
}

Gf2Tower168::Element Gf2Tower168::square(const Element& a)
{
    Element r;
    Top::square(r.digit.data(), a.digit.data());
    return r;
}

Gf2Tower168::Element Gf2Tower168::inverse(const Element& a)
{
    Element r;
    Top::inverse(r.digit.data(), a.digit.data());
    return r;
}

Gf2Tower168::Element Gf2Tower168::sqrt(const Element& a)
{
    static const Gf2LinearMap root =
        Gf2LinearMap::solverFor([](const Gf2LinearMap::Vector& z) { return toBits(square(fromBits(z))); }, 168);
    return fromBits(root.apply(toBits(a)));
}

Gf2Tower168::Element Gf2Tower168::solveQuadratic(const Element& t)
{
    // The field's 1 is bit 161 in this packing and maps to 0, so the solver leaves that bit free
    // and the returned z has lowBit 0.
    static const Gf2LinearMap solver = Gf2LinearMap::solverFor(
        [](const Gf2LinearMap::Vector& z) {
            Element e = fromBits(z);
            return toBits(add(square(e), e));
        },
        168);
    return fromBits(solver.apply(toBits(t)));
}

void Gf2Tower168::encode(const Element& a, uint8_t out[encodedSize])
{
    for (size_t j = 0; j < encodedSize; ++j) {
        // For the field's 1, the set bit of digit 23 is carried by j = 20, so the encoding is
        // twenty zero bytes followed by 0x80.
        uint8_t spread = (a.digit[21 + j / 7] >> (6 - j % 7)) & 1;
        out[j] = uint8_t((a.digit[j] & 0x7F) | (spread << 7));
    }
}

Gf2Tower168::Element Gf2Tower168::decode(const uint8_t in[encodedSize])
{
    Element a;
    for (size_t j = 0; j < encodedSize; ++j) {
        a.digit[j] = in[j] & 0x7F;
        a.digit[21 + j / 7] |= uint8_t((in[j] >> 7) << (6 - j % 7));
    }
    return a;
}

}  // namespace tessaline
