/*
 * Tests EC167 from curve setup to signatures against reference multiples and secrets read from a
 * curve file. The fixture builds the parameter block, and tests that compute on the curve call
 * setUp before anything else. Failures are compared by the code that errorOf extracts from an
 * EcError. The last test needs no curve: it works on 21-byte field encodings through static
 * functions.
 */
#include "crypto/Ec167.h"

#include "crypto/EcError.h"
#include "crypto/RandomGenerator.h"
#include "crypto_ec_curvefile.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaline {

namespace {

using Bytes = EC167::Bytes;
using F = Gf2Poly167;

uint16_t errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EcError& e) {
        return e.libError;
    }
    return 0;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Ec167Test : public ::testing::Test {
protected:
    // An element has 167 bits, which leaves the top bit of its 21 bytes free. The flag for y goes
    // there, so a compressed point is as long as x alone.
    Bytes compressedG() const
    {
        Bytes g = data.gx;
        g[0] |= uint8_t(data.gBit << 7);
        return g;
    }
    // The order is a in one byte, b, r as 21 big-endian bytes, then the compressed point. No
    // cofactor is passed.
    Bytes parameters(const BigNumber& r, const Bytes& g) const
    {
        Bytes block = concat(Bytes{data.a}, data.b);
        return concat(concat(block, CurveFile::bigEndian(r, 21)), g);
    }
    Bytes parameters() const { return parameters(data.r, compressedG()); }
    EC167::Point point(const Bytes& x, const Bytes& y) const { return {F::decode(x.data()), F::decode(y.data())}; }
    void setUp(EC167& ec) const { ec.setCurve(parameters().data()); }

    CurveFile data{"ec167_curve.txt"};
};

TEST_F(Ec167Test, SetupAndScalarMultiplesAgreeWithPari)
{
    EC167 ec;
    ASSERT_NO_THROW(setUp(ec));
    EXPECT_EQ(ec.basePoint, point(data.gx, data.gy));
    EC167::Curve curve = ec.curve();
    for (const auto& m : data.multiplesOfG) EXPECT_EQ(curve.multiply(m.k, ec.basePoint), point(m.x, m.y));
    EC167::Point p = point(data.px, data.py);
    for (const auto& m : data.multiplesOfP) EXPECT_EQ(curve.multiply(m.k, p), point(m.x, m.y));
}

TEST_F(Ec167Test, SharedSecretMakesTheMultiplierEven)
{
    EC167 ec;
    setUp(ec);
    Bytes p = ec.compress(point(data.px, data.py));
    for (const auto& s : data.secretsWithP) EXPECT_EQ(ec.sharedSecret(CurveFile::bigEndian(s.k, 21), p), s.x);
    Bytes k1 = ec.derivePrivateKey(Bytes(30, 0x5A)), k2 = ec.derivePrivateKey(Bytes{1, 2, 3});
    // Each side combines its own private key with the other's public key, and the two results must
    // agree.
    EXPECT_EQ(ec.sharedSecret(k1, ec.publicKey(k2)), ec.sharedSecret(k2, ec.publicKey(k1)));
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(Bytes(21, 0), p); }), EC167::errZeroKey);
    // The point is one byte too long here; the key is valid, so the length of the point causes the
    // error.
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(k1, Bytes(22, 0)); }), EC167::errArgument);
}

TEST_F(Ec167Test, CompressionFlagIsTheTopBit)
{
    EC167 ec;
    setUp(ec);
    for (const auto& m : data.multiplesOfP) {
        EC167::Point q = point(m.x, m.y);
        if (q.isInfinity()) continue;
        Bytes bytes = ec.compress(q);
        EXPECT_EQ(ec.decompress(bytes.data()), q);
        // Flipping the flag keeps x and selects the other point with that x, which is the
        // negative.
        bytes[0] ^= 0x80;
        EXPECT_EQ(ec.decompress(bytes.data()), EC167::Curve::negate(q));
    }
}

TEST_F(Ec167Test, SetupRejectionsKeepTheStoredOrder)
{
    // Halving shortens r by one bit, and bit 0 is set again so that the parity check cannot be
    // what fails.
    BigNumber r166(data.r);
    r166.shiftRight(1);
    r166.setBit(0, true);
    BigNumber even(data.r);
    even.addValue(1);
    BigNumber farOff(data.r);
    BigNumber shift(1);
    // The Hasse interval reaches 2·sqrt(2^167) = 2^84.5 to either side, so a shift of 2^90 lands
    // well outside it while r stays odd.
    shift.shiftLeft(90);
    farOff.add(shift);
    BigNumber wrongOrder(data.r);
    wrongOrder.addValue(2);
    struct {
        const char* what;
        Bytes block;
        bool orderStored;
    } cases[] = {
        {"166-bit r", parameters(r166, compressedG()), false},
        {"even r", parameters(even, compressedG()), false},
        {"outside the Hasse bound", parameters(farOff, compressedG()), false},
        {"G not of order r", parameters(wrongOrder, compressedG()), true},
        {"G = O", parameters(data.r, Bytes(21, 0)), true},
    };
    for (const auto& c : cases) {
        EC167 ec;
        EXPECT_EQ(errorOf([&] { ec.setCurve(c.block.data()); }), EC167::errCurve) << c.what;
        // A block that fails the checks on r leaves no curve behind. One that fails later, at G,
        // leaves hasCurve true although setCurve threw, so hasCurve alone does not prove that
        // setup succeeded.
        EXPECT_EQ(ec.hasCurve(), c.orderStored) << c.what;
    }
}

TEST_F(Ec167Test, CurveFunctionsNeedACurve)
{
    EC167 ec;
    // k serves both as a 21-byte key and as a compressed point, since the two have the same
    // length.
    Bytes k(21, 1), h(20, 2);
    EXPECT_EQ(errorOf([&] { ec.derivePrivateKey(k); }), EC167::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(k, k); }), EC167::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.sign(h, k); }), EC167::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.verify(Bytes(42, 1), h, k); }), EC167::errNoCurve);
}

TEST_F(Ec167Test, SignAndVerify)
{
    EC167 ec;
    setUp(ec);
    Bytes key = ec.derivePrivateKey(Bytes(25, 0xC3));
    Bytes pub = ec.publicKey(key);
    ASSERT_EQ(pub.size(), 21u);
    Bytes hash(20, 0x42);
    Bytes signature = ec.sign(hash, key);
    ASSERT_EQ(signature.size(), 42u);
    EXPECT_TRUE(ec.verify(signature, hash, pub));
    // The changed hash stays in use below; it is still 20 bytes long, so the later calls fail for
    // their other arguments.
    hash[3] ^= 4;
    EXPECT_FALSE(ec.verify(signature, hash, pub));
    EXPECT_EQ(errorOf([&] { ec.sign(Bytes(21, 1), key); }), EC167::errArgument);
    EXPECT_EQ(errorOf([&] { ec.sign(hash, Bytes(21, 0)); }), EC167::errZeroKey);
    EXPECT_EQ(errorOf([&] { ec.verify(signature, hash, Bytes(20, 1)); }), EC167::errArgument);

    // The ephemeral value is 20 generator bytes read least significant first.
    const uint8_t seed[] = {4};
    randomGenerator().seedRandom(seed, 1);
    Bytes fromGenerator = ec.sign(hash, key);
    // Signing has consumed generator output. Seeding again with the same byte replays the stream,
    // so the 20 bytes drawn here are those sign used, and signWith must give the identical
    // signature.
    randomGenerator().seedRandom(seed, 1);
    Bytes random(20);
    randomGenerator().randomBytes(random.data(), 20);
    EXPECT_EQ(fromGenerator, ec.signWith(hash, key, random));
}

TEST(Ec167Field, FunctionsOnEncodings)
{
    // Encodings are big-endian: byte 20 holds the lowest coefficients, so 0x40 there is x^6.
    Bytes one(21, 0), x6(21, 0), zero(21, 0);
    one[20] = 1;
    x6[20] = 0x40;
    // The trace of 1 is the sum of 167 ones, an odd count, hence 1. That is also why z^2 + z = 1
    // has no solution and is refused below.
    EXPECT_TRUE(EC167::fieldTrace(one));
    EXPECT_FALSE(EC167::fieldTrace(x6));
    EXPECT_EQ(errorOf([&] { EC167::fieldDivide(x6, zero); }), EC167::errArgument);
    EXPECT_EQ(errorOf([&] { EC167::fieldAdd(x6, Bytes(20, 0)); }), EC167::errArgument);
    EXPECT_EQ(errorOf([&] { EC167::fieldSolveQuadratic(one); }), EC167::errArgument);
    for (int i = 0; i < 10; ++i) {
        Bytes x = EC167::fieldRandom(), y = EC167::fieldRandom();
        EXPECT_EQ(x[0] & 0x80, 0);
        EXPECT_EQ(EC167::fieldMultiply(EC167::fieldDivide(x, y), y), x);
        EXPECT_EQ(EC167::fieldSquare(EC167::fieldSqrt(x)), x);
        EXPECT_EQ(EC167::fieldAdd(EC167::fieldAdd(x, y), y), x);
        if (!EC167::fieldTrace(x)) {
            Bytes z = EC167::fieldSolveQuadratic(x);
            // If z solves the equation, so does z + 1. The solver returns the one whose lowest bit
            // is clear, which makes the result unique.
            EXPECT_EQ(z[20] & 1, 0);
            EXPECT_EQ(EC167::fieldAdd(EC167::fieldSquare(z), z), x);
        }
    }
}

}  // namespace

}  // namespace tessaline
