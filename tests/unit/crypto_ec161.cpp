/*
 * Drives EC161 through curve setup, scalar multiples, point compression, shared secrets, key
 * derivation and signatures, with expected numbers read from a curve file. The fixture assembles
 * the parameter block for setCurve, and positive tests run setUp first because key, secret and
 * signature calls throw errNoCurve without it. Bad input goes through errorOf, which turns a
 * thrown EcError into its code for comparison. Rejected blocks differ from the working curve in
 * one parameter at a time.
 */
#include "crypto/Ec161.h"

#include "crypto/EcError.h"
#include "crypto/EcSignature.h"
#include "crypto_ec_curvefile.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaline {

namespace {

using Bytes = EC161::Bytes;
using F = Gf2Tower168;

// Returns 0 when nothing is thrown, so a call that wrongly succeeds shows up as a mismatch with a
// nonzero code. Exceptions of other types pass through and fail the test.
uint16_t errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EcError& e) {
        return e.libError;
    }
    return 0;
}

// The result is not reduced: x can exceed r, so callers take it, or a sum containing it, mod r.
BigNumber xIntegerOf(const EC161& ec, const BigNumber& k) { return xInteger<F>(ec.curve().multiply(k, ec.basePoint)); }

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Ec161Test : public ::testing::Test {
protected:
    // The block holds a in one byte, b, r as 21 big-endian bytes, c in one byte and finally the
    // compressed point. Taking r, c and g as arguments lets a test spoil one of them while the
    // rest stays valid.
    Bytes parameters(const BigNumber& r, uint8_t c, Bytes g) const
    {
        Bytes block{data.a};
        block = concat(block, data.b);
        block = concat(block, CurveFile::bigEndian(r, 21));
        block.push_back(c);
        return concat(block, g);
    }
    Bytes parameters() const { return parameters(data.r, data.c, compressedG()); }
    Bytes compressedG() const { return concat(data.gx, {data.gBit}); }
    EC161::Point point(const Bytes& x, const Bytes& y) const { return {F::decode(x.data()), F::decode(y.data())}; }
    // The block is a temporary that ends with this statement, so setCurve has to take what it
    // needs before it returns.
    void setUp(EC161& ec) const { ec.setCurve(parameters().data()); }

    CurveFile data{"ec161_curve.txt"};
};

TEST_F(Ec161Test, SetupAcceptsTheTestCurve)
{
    EC161 ec;
    ASSERT_NO_THROW(setUp(ec));
    EXPECT_EQ(ec.cofactor, data.c);
    EXPECT_EQ(ec.basePoint, point(data.gx, data.gy));
    EXPECT_TRUE(ec.curve().contains(point(data.px, data.py)));
    // c = 198 and r mod c: d·(r mod c) = 1 (mod c) for the smallest odd d.
    uint32_t d = uint32_t(data.c - ec.cofactorAdjust);
    EXPECT_EQ(d % 2, 1u);
    EXPECT_EQ(d * data.r.modValue(data.c) % data.c, 1u);
}

TEST_F(Ec161Test, ScalarMultiplesAgreeWithPari)
{
    EC161 ec;
    setUp(ec);
    EC161::Curve curve = ec.curve();
    for (const auto& m : data.multiplesOfG) EXPECT_EQ(curve.multiply(m.k, ec.basePoint), point(m.x, m.y));
    EC161::Point p = point(data.px, data.py);
    for (const auto& m : data.multiplesOfP) EXPECT_EQ(curve.multiply(m.k, p), point(m.x, m.y));
    for (const auto& m : data.multiplesOfG) {
        // Longer multipliers do not fit the 21-byte key encoding, so they are covered by the
        // curve.multiply loop above alone.
        if (m.k.bitLength() <= 168) {
            EXPECT_EQ(ec.publicPoint(CurveFile::bigEndian(m.k, 21)), concat(m.x, m.y)) << "k mod r";
        }
    }
}

TEST_F(Ec161Test, SharedSecretClearsTheCofactor)
{
    EC161 ec;
    setUp(ec);
    Bytes p = ec.compress(point(data.px, data.py));
    for (const auto& s : data.secretsWithP) EXPECT_EQ(ec.sharedSecret(CurveFile::bigEndian(s.k, 21), p), s.x);

    Bytes k1 = ec.derivePrivateKey(Bytes(30, 0x5A)), k2 = ec.derivePrivateKey(Bytes{1, 2, 3});
    // Both sides reach the same multiple of the base point, k1 times k2, whichever key is applied
    // first.
    EXPECT_EQ(ec.sharedSecret(k1, ec.publicKey(k2)), ec.sharedSecret(k2, ec.publicKey(k1)));

    // The length is right here, so the zero value itself is reported; the next two calls have a
    // key and a point that are one byte short.
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(Bytes(21, 0), p); }), EC161::errZeroKey);
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(Bytes(20, 1), p); }), EC161::errArgument);
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(k1, Bytes(21, 1)); }), EC161::errArgument);
}

TEST_F(Ec161Test, CompressionRoundTripAndNegation)
{
    EC161 ec;
    setUp(ec);
    EC161::Curve curve = ec.curve();
    for (const auto& m : data.multiplesOfP) {
        EC161::Point q = point(m.x, m.y);
        // Infinity is its own negative, so flipping the flag could not lead to a different point.
        if (q.isInfinity()) continue;
        Bytes bytes = ec.compress(q);
        ASSERT_EQ(bytes.size(), 22u);
        EXPECT_EQ(ec.decompress(bytes.data()), q);
        // Byte 21 follows the 21 bytes of x and selects between the two points that share this x.
        bytes[21] ^= 1;
        EXPECT_EQ(ec.decompress(bytes.data()), EC161::Curve::negate(q));
        EXPECT_TRUE(curve.add(q, EC161::Curve::negate(q)).isInfinity());
    }
    // An x whose t = x + A + b/x^2 has trace 1 has no point.
    int rejected = 0;
    // About half of the field has trace 1, so roughly 19 of these 39 values should be rejected.
    // The bound of 5 leaves wide room while still catching a decompress that accepts everything.
    for (uint8_t v = 1; v < 40; ++v) {
        Bytes x(22, 0);
        x[20] = v;
        rejected += !ec.decompress(x.data());
    }
    EXPECT_GT(rejected, 5);
}

TEST_F(Ec161Test, SetupRejections)
{
    // The shift drops one bit of length, and setting bit 0 keeps the number odd, so the length is
    // what gets rejected rather than the parity.
    BigNumber r160(data.r);
    r160.shiftRight(1);
    r160.setBit(0, true);
    BigNumber even(data.r);
    even.addValue(1);
    // Adding 2 keeps r odd and of nearly the same size. The value passes the cheap checks and
    // fails when G is multiplied by it.
    BigNumber wrongOrder(data.r);
    wrongOrder.addValue(2);
    Bytes badG = compressedG();
    badG[5] ^= 0x10;
    struct {
        const char* what;
        Bytes block;
    } cases[] = {
        {"160-bit r", parameters(r160, data.c, compressedG())},
        {"even r", parameters(even, data.c, compressedG())},
        {"c = 4", parameters(data.r, 4, compressedG())},
        {"c = 196", parameters(data.r, 196, compressedG())},
        {"n outside the Hasse interval", parameters(data.r, 254, compressedG())},
        {"G not of order r", parameters(wrongOrder, data.c, compressedG())},
        {"G = O", parameters(data.r, data.c, Bytes(22, 0))},
    };
    // A fresh object per case keeps values stored by one rejected block from influencing the next.
    for (const auto& c : cases) {
        EC161 ec;
        EXPECT_EQ(errorOf([&] { ec.setCurve(c.block.data()); }), EC161::errCurve) << c.what;
    }
    // The decompression case depends on the flipped bit leaving no point or a point off the subgroup.
    EC161 ec;
    EXPECT_EQ(errorOf([&] { ec.setCurve(parameters(data.r, data.c, badG).data()); }), EC161::errCurve);

    EC161 half;
    // This failure comes at the check of G, after the numbers were stored. A caller that catches
    // the error therefore holds an object with the rejected order in it.
    EXPECT_EQ(errorOf([&] { half.setCurve(parameters(wrongOrder, data.c, compressedG()).data()); }), EC161::errCurve);
    EXPECT_EQ(half.cofactor, data.c) << "a, b, r and c stay stored after a late failure";
    EXPECT_TRUE(half.order.equals(wrongOrder));
}

TEST_F(Ec161Test, EveryFunctionNeedsACurve)
{
    EC161 ec;
    // These lengths are the ones the functions accept, so a missing curve is the reason for the
    // error and not a malformed argument.
    Bytes k(21, 1), h(20, 2), p(22, 0);
    EXPECT_EQ(errorOf([&] { ec.derivePrivateKey(k); }), EC161::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.publicKey(k); }), EC161::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.sharedSecret(k, p); }), EC161::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.sign(h, k, h); }), EC161::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.verify(Bytes(42, 1), h, p); }), EC161::errNoCurve);
    EXPECT_EQ(errorOf([&] { ec.publicPoint(k); }), EC161::errNoCurve);
}

TEST_F(Ec161Test, PrivateKeyDerivation)
{
    EC161 ec;
    setUp(ec);
    Bytes r = CurveFile::bigEndian(data.r, 21);
    // The input is reduced mod r, so r itself gives 0, which is refused as a private key.
    EXPECT_EQ(errorOf([&] { ec.derivePrivateKey(r); }), EC161::errArgument);
    // r + 5 leaves 5 after reduction. It is passed as 30 bytes to show that the input may be
    // longer than the 21-byte key that comes out.
    BigNumber r5(data.r);
    r5.addValue(5);
    Bytes five(21, 0);
    five[20] = 5;
    EXPECT_EQ(ec.derivePrivateKey(CurveFile::bigEndian(r5, 30)), five);
    Bytes pub = ec.publicKey(five);
    EXPECT_EQ(pub, ec.compress(ec.curve().multiply(BigNumber(5), ec.basePoint)));
}

TEST_F(Ec161Test, SignAndVerify)
{
    EC161 ec;
    setUp(ec);
    Bytes key = ec.derivePrivateKey(Bytes(25, 0xC3));
    Bytes pub = ec.publicKey(key);
    Bytes hash(20), random(20);
    for (int i = 0; i < 20; ++i) {
        hash[size_t(i)] = uint8_t(i * 7 + 1);
        random[size_t(i)] = uint8_t(255 - i * 3);
    }
    Bytes signature = ec.sign(hash, key, random);
    ASSERT_EQ(signature.size(), 42u);
    EXPECT_TRUE(ec.verify(signature, hash, pub));
    // The first and last hash bytes are both tried, so a verify that ignores one end of the hash
    // would be noticed.
    for (size_t i : {0u, 19u}) {
        Bytes other = hash;
        other[i] ^= 0x01;
        EXPECT_FALSE(ec.verify(signature, other, pub));
    }
    Bytes tampered = signature;
    // Byte 41 is the last one of the second 21-byte half, while zeroC below clears the first half.
    tampered[41] ^= 1;
    EXPECT_FALSE(ec.verify(tampered, hash, pub));
    Bytes zeroC = signature;
    std::fill(zeroC.begin(), zeroC.begin() + 21, 0);
    EXPECT_FALSE(ec.verify(zeroC, hash, pub));
    EXPECT_FALSE(ec.verify(signature, hash, ec.publicKey(Bytes{7})));

    EXPECT_EQ(errorOf([&] { ec.sign(Bytes(19, 1), key, random); }), EC161::errArgument);
    EXPECT_EQ(errorOf([&] { ec.sign(hash, Bytes(20, 1), random); }), EC161::errArgument);
    EXPECT_EQ(errorOf([&] { ec.sign(hash, key, Bytes(21, 1)); }), EC161::errArgument);
    EXPECT_EQ(errorOf([&] { ec.sign(hash, Bytes(21, 0), random); }), EC161::errZeroKey);
    EXPECT_EQ(errorOf([&] { ec.verify(Bytes(41, 1), hash, pub); }), EC161::errArgument);
    EXPECT_EQ(errorOf([&] { ec.verify(signature, hash, Bytes(21, 1)); }), EC161::errArgument);
}

// With e = r - (x(k·G) mod r) the first c would be 0, so the signature is made with k + 1.
TEST_F(Ec161Test, SignatureSkipsAZeroC)
{
    EC161 ec;
    setUp(ec);
    Bytes key = ec.derivePrivateKey(Bytes{9, 9, 9});
    // The loop ends at the first seed whose e fits the 20-byte hash; e is below the 161-bit r and
    // can be one bit too long.
    for (uint8_t seed = 1;; ++seed) {
        Bytes random(20, seed);
        BigNumber k;
        // The random bytes are read least significant first, as sign must do for the two sides to
        // work with the same k.
        k.fromLittleEndianBytes(random.data(), random.size());
        BigNumber e(data.r), x = xIntegerOf(ec, k);
        x.mod(data.r);
        e.subtract(x);
        if (e.bitLength() > 160) continue;
        Bytes hash = CurveFile::bigEndian(e, 20);
        Bytes signature = ec.sign(hash, key, random);
        // With k, x + e equals r, or 0 mod r. The expected first half is therefore x((k + 1)·G) +
        // e mod r, and the signature must still verify.
        k.addValue(1);
        BigNumber c = xIntegerOf(ec, k);
        c.add(e);
        c.mod(data.r);
        EXPECT_EQ(Bytes(signature.begin(), signature.begin() + 21), CurveFile::bigEndian(c, 21));
        EXPECT_TRUE(ec.verify(signature, hash, ec.publicKey(key)));
        break;
    }
}

}  // namespace

}  // namespace tessaline
