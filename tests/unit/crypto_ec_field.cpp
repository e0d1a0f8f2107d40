/*
 * Checks the arithmetic of both binary fields on random elements and on a few fixed ones. One
 * template tests the field laws for the two types through their shared static interface. Separate
 * tests pin down what those laws cannot see: the defining equations, the byte encodings and, for
 * Gf2Poly167, agreement with OpenSSL's results.
 */
#include "crypto/Gf2Poly167.h"
#include "crypto/Gf2Tower168.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>

namespace tessaline {

namespace {

// The seed is fixed, so runs repeat, but the tests share this state: which elements a test sees
// depends on the tests that ran before it.
std::mt19937_64 rng(168);

Gf2Tower168::Element randomTower()
{
    Gf2Tower168::Element e;
    // A digit carries 7 bits, and 24 digits make up the 168 bits of an element.
    for (auto& d : e.digit) d = uint8_t(rng() & 0x7F);
    return e;
}

// Two full words and 39 bits give 64 + 64 + 39 = 167; the mask keeps the unused high bits of the
// last word clear.
Gf2Poly167::Element randomPoly() { return {{rng(), rng(), rng() & ((uint64_t(1) << 39) - 1)}}; }

// Properties every field must have, checked on random elements: the ring laws, inverses,
// square roots, the quadratic solver and that `trace` is the absolute trace sum a^(2^i).
template <class F>
void checkFieldLaws(typename F::Element (*random)(), size_t degree)
{
    for (int i = 0; i < 40; ++i) {
        auto a = random(), b = random(), c = random();
        EXPECT_EQ(F::multiply(F::multiply(a, b), c), F::multiply(a, F::multiply(b, c)));
        EXPECT_EQ(F::multiply(a, F::add(b, c)), F::add(F::multiply(a, b), F::multiply(a, c)));
        EXPECT_EQ(F::multiply(a, b), F::multiply(b, a));
        EXPECT_EQ(F::square(a), F::multiply(a, a));
        EXPECT_EQ(F::multiply(a, F::one()), a);
        if (!F::isZero(a)) {
            EXPECT_EQ(F::multiply(a, F::inverse(a)), F::one());
        }
        EXPECT_EQ(F::square(F::sqrt(a)), a);

        // power runs through a, a^2, a^4 and so on while sum collects them, which takes degree - 1
        // squarings. One more squaring has to lead back to a.
        auto sum = a, power = a;
        for (size_t k = 1; k < degree; ++k) {
            power = F::square(power);
            sum = F::add(sum, power);
        }
        EXPECT_EQ(F::square(power), a) << "a^(2^m) = a";
        EXPECT_TRUE(sum == F::zero() || sum == F::one());
        EXPECT_EQ(F::trace(a), sum == F::one());
        // z^2 + z = a can be solved exactly when the trace of a is 0, so the solver is called
        // under that condition.
        if (!F::trace(a)) {
            auto z = F::solveQuadratic(a);
            EXPECT_EQ(F::add(F::square(z), z), a);
        }
        // One broken law would repeat in the remaining rounds, so the first failing round ends the
        // check.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(Gf2Tower168, FieldLaws) { checkFieldLaws<Gf2Tower168>(randomTower, 168); }

TEST(Gf2Poly167, FieldLaws) { checkFieldLaws<Gf2Poly167>(randomPoly, 167); }

TEST(Gf2Tower168, TowerEquations)
{
    using F = Gf2Tower168;
    // Relies on a default-constructed element being zero in its other digits.
    auto digitElement = [](size_t digit, uint8_t value) {
        F::Element e;
        e.digit[digit] = value;
        return e;
    };
    F::Element t = digitElement(23, 2), u = digitElement(22, 1), w1 = digitElement(20, 1), w2 = digitElement(17, 1),
               w3 = digitElement(11, 1);
    auto pow = [](F::Element x, int n) {
        F::Element r = F::one();
        while (n--) r = F::multiply(r, x);
        return r;
    };
    // Addition is XOR, so a sum of zero means that t^7 = t + 1. The five equations have degrees 7,
    // 3, 2, 2 and 2, whose product is 168.
    EXPECT_EQ(F::add(pow(t, 7), F::add(t, F::one())), F::zero());
    EXPECT_EQ(F::add(pow(u, 3), F::add(u, F::one())), F::zero());
    EXPECT_EQ(F::add(F::square(w1), F::add(w1, F::one())), F::zero());
    EXPECT_EQ(F::add(F::square(w2), F::add(F::multiply(w1, w2), F::one())), F::zero());
    EXPECT_EQ(F::add(F::square(w3), F::add(F::multiply(w2, w3), F::one())), F::zero());
}

TEST(Gf2Tower168, ExternalEncoding)
{
    using F = Gf2Tower168;
    F::Element e;
    e.digit[0] = 0x55;
    e.digit[21] = 0x40;  // bit 6 of digit 21 goes to bit 7 of byte 0
    e.digit[22] = 0x01;  // bit 0 of digit 22 goes to bit 7 of byte 13
    e.digit[23] = 0x03;  // bits 0 and 1 of digit 23 go to bytes 20 and 19
    uint8_t out[21];
    F::encode(e, out);
    // Digit 0 supplies 0x55 and digit 21 adds 0x80 to the same byte, giving 0xD5.
    uint8_t expected[21] = {0xD5};
    expected[13] = 0x80;
    expected[19] = 0x80;
    expected[20] = 0x80;
    EXPECT_EQ(std::vector<uint8_t>(out, out + 21), std::vector<uint8_t>(expected, expected + 21));
    for (int i = 0; i < 20; ++i) {
        F::Element r = randomTower();
        F::encode(r, out);
        EXPECT_EQ(F::decode(out), r);
    }
}

TEST(Gf2Poly167, AgreesWithOpenSslBinaryFieldArithmetic)
{
    using F = Gf2Poly167;
    BN_CTX* ctx = BN_CTX_new();
    // OpenSSL takes the modulus as falling exponents ended by -1, here x^167 + x^6 + 1.
    const int modulus[] = {167, 6, 0, -1};
    auto toBn = [](const F::Element& e) {
        uint8_t bytes[21];
        F::encode(e, bytes);
        return BN_bin2bn(bytes, 21, nullptr);
    };
    auto fromBn = [](const BIGNUM* b) {
        uint8_t bytes[21];
        // Padding to 21 bytes keeps leading zeros, which decode needs because it reads a fixed
        // length.
        BN_bn2binpad(b, bytes, 21);
        return F::decode(bytes);
    };
    BIGNUM* r = BN_new();
    for (int i = 0; i < 200; ++i) {
        F::setInstructionsAllowed(i % 2 == 0);  // the processor's carry-less multiply and the portable code
        F::Element a = randomPoly(), b = randomPoly();
        BIGNUM *oa = toBn(a), *ob = toBn(b);
        BN_GF2m_mod_mul_arr(r, oa, ob, modulus, ctx);
        EXPECT_EQ(F::multiply(a, b), fromBn(r));
        BN_GF2m_mod_inv_arr(r, oa, modulus, ctx);
        EXPECT_EQ(F::inverse(a), fromBn(r));
        BN_GF2m_mod_sqrt_arr(r, oa, modulus, ctx);
        EXPECT_EQ(F::sqrt(a), fromBn(r));
        BN_free(oa);
        BN_free(ob);
    }
    // The switch is static and outlives this test, so it is turned on again for whatever runs
    // next.
    F::setInstructionsAllowed(true);
    BN_free(r);
    BN_CTX_free(ctx);
}

TEST(Gf2Poly167, TraceOfSmallElements)
{
    using F = Gf2Poly167;
    F::Element x6;
    x6.word[0] = 64;
    EXPECT_TRUE(F::trace(F::one()));
    EXPECT_FALSE(F::trace(x6));
    uint8_t bytes[21];
    F::Element top;
    // Bit 38 of the third word is the coefficient of x^166, since 128 + 38 = 166. It is the
    // highest one and lands in bit 6 of byte 0, next to the free top bit.
    top.word[2] = uint64_t(1) << 38;
    F::encode(top, bytes);
    EXPECT_EQ(bytes[0], 0x40);
    bytes[0] |= 0x80;
    EXPECT_EQ(F::decode(bytes), top) << "the flag bit is not part of the element";
}

}  // namespace

}  // namespace tessaline
