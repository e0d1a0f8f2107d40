/*
 * Checks big-number arithmetic against hand-worked edge cases and against OpenSSL on pseudo-random
 * operands. Values cross between the two libraries as big-endian bytes. The arithmetic calls
 * overwrite the number they are called on, so the comparisons work on copies and keep the operands
 * for the next operation. The modular test also flips a switch shared by all Montgomery code and
 * has to set it back before it ends.
 */
#include "crypto/BigNumber.h"
#include "crypto/BigNumberMontgomery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

namespace tessaline {

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The spare byte keeps the buffer non-empty even for a zero byteLength. It becomes a leading zero,
// which BN_bin2bn ignores.
Bn toOpenSsl(const BigNumber& x)
{
    std::vector<uint8_t> bytes(x.byteLength() + 1);
    x.toBigEndianBytes(bytes.data(), bytes.size());
    return Bn(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr), BN_free);
}

// Zero has no bytes in OpenSSL, so fromBigEndianBytes is then called with length 0 and a pointer
// that may be null.
BigNumber fromOpenSsl(const BIGNUM* x)
{
    std::vector<uint8_t> bytes(size_t(BN_num_bytes(x)));
    BN_bn2bin(x, bytes.data());
    BigNumber r;
    r.fromBigEndianBytes(bytes.data(), bytes.size());
    return r;
}

// BN_hex2bn allocates the number because the pointer starts as null, so it is freed here once
// copied. The parse result is not looked at, so the text must be valid hex.
BigNumber hex(const char* text)
{
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, text);
    BigNumber r = fromOpenSsl(b);
    BN_free(b);
    return r;
}

// Random values with a bias towards the shapes that break long division: runs of
// all-one and all-zero limbs next to random ones.
class Values {
public:
    // The drawn size is an upper limit: leading bits may be zero, and the whole value can be zero,
    // which callers have to allow for.
    BigNumber next(size_t maxBits)
    {
        size_t bits = 1 + rng() % maxBits;
        std::vector<uint8_t> bytes((bits + 7) / 8);
        int shape = int(rng() % 4);
        // Shape 1 makes every byte 0xFF, shape 2 clears about half of the bytes, and shapes 0 and
        // 3 are plain random.
        for (auto& b : bytes) b = shape == 1 ? 0xFF : shape == 2 && rng() % 2 ? 0 : uint8_t(rng());
        // Trims the top byte to the drawn size. For 13 bits there are two bytes and the shift is
        // 3, so the mask 0x1F keeps 5 + 8 bits. The outer % 8 turns the shift of 8 for whole bytes
        // into 0.
        bytes[0] &= uint8_t(0xFF >> ((8 - bits % 8) % 8));
        BigNumber r;
        r.fromBigEndianBytes(bytes.data(), bytes.size());
        return r;
    }
    // The fixed seed makes each run draw the same values, so a failing pass can be repeated.
    std::mt19937_64 rng{20261216};
};

struct Ctx {
    BN_CTX* ctx = BN_CTX_new();
    ~Ctx() { BN_CTX_free(ctx); }
};

void expectSame(const BigNumber& ours, const BIGNUM* theirs, const char* what)
{
    auto o = toOpenSsl(ours);
    EXPECT_EQ(BN_cmp(o.get(), theirs), 0) << what << ": ours " << BN_bn2hex(o.get()) << " theirs " << BN_bn2hex(theirs);
}

TEST(BigNumber, ByteConversions)
{
    BigNumber x(0x0102);
    uint8_t out[4];
    x.toBigEndianBytes(out, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 1, 2}));
    // A buffer shorter than the number receives its low bytes.
    x.toBigEndianBytes(out, 1);
    EXPECT_EQ(out[0], 2);

    // The two zero bytes at the top do not count, which leaves 9 bytes. The highest, 0x99, has its
    // top bit set, hence 72 bits.
    const uint8_t le[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x00};
    BigNumber y;
    y.fromLittleEndianBytes(le, sizeof le);
    EXPECT_TRUE(y.equals(hex("998877665544332211")));
    EXPECT_EQ(y.byteLength(), 9u);
    EXPECT_EQ(y.bitLength(), 72u);
    // Words run from least to most significant, so these spell the same number as the bytes above.
    const uint32_t words[] = {0x44332211, 0x88776655, 0x99, 0};
    BigNumber z;
    z.fromWords(words, 4);
    EXPECT_TRUE(z.equals(y));
    EXPECT_TRUE(z.testBit(71) && !z.testBit(72) && !z.testBit(1000));
}

TEST(BigNumber, SmallValueQueriesAndBits)
{
    BigNumber zero;
    EXPECT_TRUE(zero.isZero() && zero.isValue(0) && zero.lessThanValue(1) && !zero.lessThanValue(0));
    EXPECT_EQ(zero.bitLength(), 0u);
    BigNumber x;
    // Setting a bit above the top extends the number, and clearing it shrinks the length again.
    // Clearing a bit beyond the end changes nothing.
    x.setBit(130, true);
    EXPECT_EQ(x.bitLength(), 131u);
    x.setBit(130, false);
    EXPECT_TRUE(x.isZero());
    x.setBit(500, false);
    EXPECT_TRUE(x.isZero());
    BigNumber y(7);
    EXPECT_EQ(y.modValue(4), 3u);
    EXPECT_EQ(zero.modValue(9), 0u);
    EXPECT_THROW(y.modValue(0), BigNumberException);
}

TEST(BigNumber, NegativeDifferenceThrowsAndKeepsValue)
{
    BigNumber x(5);
    // The exception's code is checked as well as its type, so EXPECT_THROW is not enough. The
    // value must survive the failed subtraction.
    try {
        x.subtract(BigNumber(6));
        FAIL();
    } catch (const BigNumberException& e) {
        EXPECT_EQ(e.code, BigNumberException::negativeResult);
    }
    EXPECT_TRUE(x.isValue(5));
    BigNumber zero;
    EXPECT_THROW(zero.subtractValue(1), BigNumberException);
    try {
        x.mod(zero);
        FAIL();
    } catch (const BigNumberException& e) {
        EXPECT_EQ(e.code, BigNumberException::divisionByZero);
    }
}

TEST(BigNumber, InverseAndGcdCases)
{
    struct Case {
        uint32_t value, modulus;
        int flag;
        // With flag 1 the value becomes the inverse: 3 * 5 = 15 = 2 * 7 + 1. With flag 0 it
        // becomes the greatest common divisor, 3 for 6 and 9, or the modulus itself for 0. Values
        // above the modulus are reduced first, so 10 acts as 3.
        uint32_t result;
    } cases[] = {{6, 9, 0, 3}, {3, 7, 1, 5}, {0, 7, 0, 7}, {8, 7, 1, 1}, {10, 7, 1, 5}, {4, 6, 0, 2}};
    for (const Case& c : cases) {
        BigNumber x(c.value);
        EXPECT_EQ(x.modInverse(BigNumber(c.modulus)), c.flag) << c.value << " mod " << c.modulus;
        EXPECT_TRUE(x.isValue(c.result)) << c.value << " mod " << c.modulus;
    }
    BigNumber g(12);
    // A zero argument gives 0 here, where OpenSSL would give 12.
    g.gcd(BigNumber(0));
    EXPECT_TRUE(g.isZero());
    g.assignValue(12);
    g.gcd(BigNumber(18));
    EXPECT_TRUE(g.isValue(6));
}

TEST(BigNumber, ModPowEdgeCases)
{
    BigNumber x(5);
    // Exponent zero gives 1 even for modulus 1, while the cube below is reduced to 0.
    x.modPow(BigNumber(0), BigNumber(1));
    EXPECT_TRUE(x.isValue(1));
    x.assignValue(5);
    x.modPow(BigNumber(3), BigNumber(1));
    EXPECT_TRUE(x.isZero());
    x.assignValue(5);
    EXPECT_THROW(x.modPow(BigNumber(3), BigNumber(0)), BigNumberException);
    x.assignValue(3);
    x.modPow(x, BigNumber(100));  // exponent aliasing the base
    EXPECT_TRUE(x.isValue(27));
}

TEST(BigNumber, ArithmeticAgreesWithOpenSsl)
{
    Values v;
    Ctx c;
    Bn r(BN_new(), BN_free), q(BN_new(), BN_free);
    for (int i = 0; i < 3000; ++i) {
        // Every third pass uses a second operand of at most 64 bits, so short divisors are covered
        // along with long ones.
        BigNumber a = v.next(1200), b = v.next(i % 3 ? 700 : 64);
        auto oa = toOpenSsl(a), ob = toOpenSsl(b);

        BigNumber sum(a);
        sum.add(b);
        BN_add(r.get(), oa.get(), ob.get());
        expectSame(sum, r.get(), "add");

        BigNumber prod(a);
        prod.multiply(b);
        BN_mul(r.get(), oa.get(), ob.get(), c.ctx);
        expectSame(prod, r.get(), "multiply");

        BigNumber sq(a);
        sq.square();
        BN_sqr(r.get(), oa.get(), c.ctx);
        expectSame(sq, r.get(), "square");

        if (!b.isZero()) {
            // divide leaves the remainder in the number itself and hands the quotient out through
            // the pointer.
            BigNumber rem(a), quot;
            rem.divide(b, &quot);
            BN_div(q.get(), r.get(), oa.get(), ob.get(), c.ctx);
            expectSame(rem, r.get(), "remainder");
            expectSame(quot, q.get(), "quotient");
        }

        // A negative difference throws, so only pairs with a not below b are subtracted.
        if (!a.lessThan(b)) {
            BigNumber diff(a);
            diff.subtract(b);
            BN_sub(r.get(), oa.get(), ob.get());
            expectSame(diff, r.get(), "subtract");
        }

        size_t shift = size_t(v.rng() % 200);
        BigNumber left(a), right(a);
        left.shiftLeft(shift);
        right.shiftRight(shift);
        BN_lshift(r.get(), oa.get(), int(shift));
        expectSame(left, r.get(), "shiftLeft");
        BN_rshift(r.get(), oa.get(), int(shift));
        expectSame(right, r.get(), "shiftRight");
        // Stops at the first bad pass, as the passes after it would mostly repeat the same
        // message.
        if (HasFailure()) return;
    }
}

TEST(BigNumber, ModularOperationsAgreeWithOpenSsl)
{
    Values v;
    Ctx c;
    Bn r(BN_new(), BN_free), one(BN_new(), BN_free);
    BN_one(one.get());
    for (int i = 0; i < 400; ++i) {
        BigNumber base = v.next(1100), exponent = v.next(i % 4 ? 600 : 40), modulus = v.next(1100);
        if (i % 2) modulus.setBit(0, true);  // both the Montgomery and the plain path
        // Only passes 1, 5, 9 and so on use portable code. Their modulus is odd, and so is that of
        // passes 3, 7, 11, which run with the instructions allowed.
        Montgomery::setInstructionsAllowed(i % 4 != 1);  // Montgomery rows in portable code too
        if (modulus.isZero()) continue;
        auto ob = toOpenSsl(base), oe = toOpenSsl(exponent), om = toOpenSsl(modulus);

        BigNumber p(base);
        p.modPow(exponent, modulus);
        BN_mod_exp(r.get(), ob.get(), oe.get(), om.get(), c.ctx);
        // OpenSSL gives 0 for exponent zero and modulus 1, but modPow gives 1, so the reference is
        // set to 1.
        if (exponent.isZero()) BN_one(r.get());
        expectSame(p, r.get(), "modPow");

        BigNumber g(base);
        if (!base.isZero()) {
            g.gcd(modulus);
            BN_gcd(r.get(), ob.get(), om.get(), c.ctx);
            expectSame(g, r.get(), "gcd");
        }

        BigNumber inv(base);
        int flag = inv.modInverse(modulus);
        // When there is no inverse, r still holds the greatest common divisor, which is what
        // modInverse is expected to leave. Modulus 1 counts as not invertible although the divisor
        // is 1.
        BN_mod(r.get(), ob.get(), om.get(), c.ctx);
        BN_gcd(r.get(), r.get(), om.get(), c.ctx);
        bool invertible = BN_is_one(r.get()) && !BN_is_one(om.get());
        EXPECT_EQ(flag, invertible ? 1 : 0);
        if (invertible) BN_mod_inverse(r.get(), ob.get(), om.get(), c.ctx);
        expectSame(inv, r.get(), "modInverse");
        // Leaves the loop rather than the test, so the switch below is restored after a failure
        // too.
        if (HasFailure()) break;
    }
    Montgomery::setInstructionsAllowed(true);
}

TEST(BigNumber, RandomHasExactBitLength)
{
    BigNumber x;
    x.random(33);
    EXPECT_EQ(x.bitLength(), 33u);
    // The top bit is set in a number of exactly 33 bits, so dropping the lower 32 leaves 1.
    x.shiftRight(32);
    EXPECT_TRUE(x.isValue(1));
    x.random(0);
    EXPECT_TRUE(x.isZero());
    for (size_t bits : {1u, 8u, 63u, 64u, 65u, 1024u}) {
        x.random(bits);
        EXPECT_EQ(x.bitLength(), bits);
    }
}

TEST(BigNumber, SmallPrimesNeedNoRounds)
{
    int primes = 0;
    for (uint32_t n = 0; n < 256; ++n) {
        bool isPrime = n >= 2;
        // Plain trial division up to the square root is the reference; 0 and 1 start out as not
        // prime.
        for (uint32_t d = 2; d * d <= n; ++d) isPrime = isPrime && n % d;
        EXPECT_EQ(BigNumber(n).isProbablePrime(0), isPrime) << n;
        primes += isPrime;
    }
    EXPECT_EQ(primes, 54);
}

TEST(BigNumber, PrimalityAgreesWithOpenSsl)
{
    EXPECT_TRUE(BigNumber(257).isProbablePrime(5));
    // Both factors are above 256, so division by small primes cannot reject this product; the
    // rounds must.
    EXPECT_FALSE(BigNumber(257 * 263).isProbablePrime(1));
    // A Carmichael number with no factor below 256 (271 * 541 * 811) passes a Fermat test
    // for every base but not Miller-Rabin.
    EXPECT_FALSE(BigNumber(118901521).isProbablePrime(10));
    Values v;
    Ctx c;
    int seenPrime = 0;
    for (int i = 0; i < 600; ++i) {
        BigNumber x = v.next(300);
        // Even numbers would nearly all fall at the first division, so they are made odd.
        x.setBit(0, true);
        auto ox = toOpenSsl(x);
        bool expected = BN_check_prime(ox.get(), c.ctx, nullptr) == 1;
        EXPECT_EQ(x.isProbablePrime(8), expected) << BN_bn2hex(ox.get());
        seenPrime += expected;
    }
    // Guards against a run that saw hardly any primes and so tested little but rejection.
    EXPECT_GT(seenPrime, 5);
}

}  // namespace

}  // namespace tessaline
