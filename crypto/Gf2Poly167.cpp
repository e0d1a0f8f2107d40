/*
 * Multiplication and squaring both build an unreduced product in six 64-bit words and hand it to
 * reduce, which brings it back below degree 167. Inversion is a chain of those two operations,
 * while square roots and quadratic solutions come from linear maps that are derived from square on
 * first use and then kept. An Element's bits above 166 must stay clear, because equality compares
 * whole words.
 */
#include "crypto/Gf2Poly167.h"
#include "crypto/CpuFeatures.h"

#include "crypto/Gf2LinearMap.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessaline {

namespace {

using Wide = unsigned __int128;
constexpr uint64_t topMask = (uint64_t(1) << 39) - 1;  // bits 128..166 live in word 2

// Carry-less products of 64-bit words into 128 bits: the processor's instruction where
// there is one, else four bits of b at a time from a table of the multiples of a.
struct WordMultiples {
    // Entry i is a times the polynomial whose coefficients are the bits of i: table[6] is table[3]
    // shifted once, and table[7] adds a to that. Entries reach 67 bits, so they must be Wide.
    explicit WordMultiples(uint64_t a)
    {
        table[0] = 0;
        table[1] = a;
        for (unsigned i = 2; i < 16; i += 2) {
            table[i] = table[i / 2] << 1;
            table[i + 1] = table[i] ^ a;
        }
    }
    Wide times(uint64_t b) const
    {
        Wide r = 0;
        // Horner's scheme from the top four bits down; the full product has at most 127 bits, so
        // the shifts lose nothing.
        for (int shift = 60; shift >= 0; shift -= 4) r = (r << 4) ^ table[(b >> shift) & 15];
        return r;
    }
    Wide table[16];
};

// Adds into c, so the caller must pass six zeroed words.
void multiplyPortable(const uint64_t* a, const uint64_t* b, uint64_t* c)
{
    for (size_t i = 0; i < 3; ++i) {
        WordMultiples multiples(a[i]);
        for (size_t j = 0; j < 3; ++j) {
            Wide p = multiples.times(b[j]);
            c[i + j] ^= uint64_t(p);
            c[i + j + 1] ^= uint64_t(p >> 64);
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse2"))) void multiplyInstructions(const uint64_t* a, const uint64_t* b, uint64_t* c)
{
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a[i])), _mm_cvtsi64_si128(int64_t(b[j])), 0);
            c[i + j] ^= uint64_t(_mm_cvtsi128_si64(p));
            c[i + j + 1] ^= uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p)));
        }
    }
}
#endif

bool instructionsAllowed = true;

bool useInstructions()
{
#if defined(__x86_64__)
    // The processor is asked once, but the switch is read on every call, so setInstructionsAllowed
    // takes effect at the next multiply.
    static const bool available = cpu::hasCarrylessMultiply();
    return available && instructionsAllowed;
#else
    return false;
#endif
}

void xorShifted(uint64_t* c, uint64_t t, unsigned shift)
{
    c[shift / 64] ^= t << (shift % 64);
    if (shift % 64) c[shift / 64 + 1] ^= t >> (64 - shift % 64);
}

// Folds a product of up to 6 words with x^167 = x^6 + 1, i.e. bit p ≥ 167 moves to p - 167 and p - 161.
Gf2Poly167::Element reduce(uint64_t* c)
{
    // From the top down, because folding word 5 by 153 and 159 bits spills into word 3, which must
    // still be folded afterwards.
    for (unsigned k = 5; k >= 3; --k) {
        uint64_t t = c[k];
        c[k] = 0;
        xorShifted(c, t, 64 * k - 167);
        xorShifted(c, t, 64 * k - 161);
    }
    // Word 2 still holds degrees 167 to 191. These 25 bits land at 0 and 6, below bit 31, so no
    // second pass is needed.
    uint64_t t = c[2] >> 39;
    c[2] &= topMask;
    c[0] ^= t ^ (t << 6);
    return {{c[0], c[1], c[2]}};
}

// Inserts a zero bit above each bit of the low 32 bits of x.
uint64_t spread(uint32_t x)
{
    uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    v = (v | (v << 1)) & 0x5555555555555555ull;
    return v;
}

Gf2LinearMap::Vector toBits(const Gf2Poly167::Element& a) { return {a.word[0], a.word[1], a.word[2]}; }

Gf2Poly167::Element fromBits(const Gf2LinearMap::Vector& v) { return {{v[0], v[1], v[2] & topMask}}; }

}  // namespace

void Gf2Poly167::setInstructionsAllowed(bool allowed) { instructionsAllowed = allowed; }

Gf2Poly167::Element Gf2Poly167::multiply(const Element& a, const Element& b)
{
    uint64_t c[6] = {};
#if defined(__x86_64__)
    if (useInstructions()) {
        multiplyInstructions(a.word.data(), b.word.data(), c);
        return reduce(c);
    }
#endif
    multiplyPortable(a.word.data(), b.word.data(), c);
    return reduce(c);
}

Gf2Poly167::Element Gf2Poly167::square(const Element& a)
{
    // Cross terms cancel in characteristic 2, so squaring only spaces the bits out. All six words
    // are assigned below, so c needs no clearing.
    uint64_t c[6];
    for (size_t i = 0; i < 3; ++i) {
        c[2 * i] = spread(uint32_t(a.word[i]));
        c[2 * i + 1] = spread(uint32_t(a.word[i] >> 32));
    }
    return reduce(c);
}

// Itoh-Tsujii: a⁻¹ = (a^(2^166 - 1))^2, with a^(2^k - 1) built along the chain
// 1, 2, 4, 5, 10, 20, 40, 41, 82, 83, 166.
Gf2Poly167::Element Gf2Poly167::inverse(const Element& a)
{
    // raise(x, n) gives x^(2^n), which makes room for the next factor's exponent: for b5, 15
    // doubled plus 1 is 31 = 2^5 - 1.
    auto raise = [](Element x, int squarings) {
        for (int i = 0; i < squarings; ++i) x = square(x);
        return x;
    };
    Element b1 = a;
    Element b2 = multiply(raise(b1, 1), b1);
    Element b4 = multiply(raise(b2, 2), b2);
    Element b5 = multiply(raise(b4, 1), b1);
    Element b10 = multiply(raise(b5, 5), b5);
    Element b20 = multiply(raise(b10, 10), b10);
    Element b40 = multiply(raise(b20, 20), b20);
    Element b41 = multiply(raise(b40, 1), b1);
    Element b82 = multiply(raise(b41, 41), b41);
    Element b83 = multiply(raise(b82, 1), b1);
    Element b166 = multiply(raise(b83, 83), b83);
    return square(b166);
}

Gf2Poly167::Element Gf2Poly167::sqrt(const Element& a)
{
    static const Gf2LinearMap root =
        Gf2LinearMap::solverFor([](const Gf2LinearMap::Vector& z) { return toBits(square(fromBits(z))); }, 167);
    return fromBits(root.apply(toBits(a)));
}

Gf2Poly167::Element Gf2Poly167::solveQuadratic(const Element& t)
{
    // The map sends 1 to 0, so bit 0 is a free variable and the returned z has lowBit 0. For a t
    // outside the image a value still comes back, but it does not solve the equation.
    static const Gf2LinearMap solver = Gf2LinearMap::solverFor(
        [](const Gf2LinearMap::Vector& z) {
            Element e = fromBits(z);
            return toBits(add(square(e), e));
        },
        167);
    return fromBits(solver.apply(toBits(t)));
}

void Gf2Poly167::encode(const Element& a, uint8_t out[encodedSize])
{
    for (size_t i = 0; i < encodedSize; ++i) {
        size_t bit = 8 * (encodedSize - 1 - i);
        out[i] = uint8_t(a.word[bit / 64] >> (bit % 64));
    }
}

Gf2Poly167::Element Gf2Poly167::decode(const uint8_t in[encodedSize])
{
    Element a;
    for (size_t i = 0; i < encodedSize; ++i) {
        size_t bit = 8 * (encodedSize - 1 - i);
        a.word[bit / 64] |= uint64_t(in[i]) << (bit % 64);
    }
    // Clears bit 167, so that inputs differing only in the spare bit decode to equal elements.
    a.word[2] &= topMask;
    return a;
}

}  // namespace tessaline
