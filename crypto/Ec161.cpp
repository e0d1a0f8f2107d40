/*
 * Provides key derivation, key agreement and Nyberg-Rueppel signatures on one configurable curve
 * over GF(2^168). setCurve checks and stores the domain parameters, and the key, secret and
 * signature operations refuse to run while cofactor is 0. They turn byte strings into integers and
 * points, compute on a Curve rebuilt from a and b for the call, and return strings of fixed size.
 */
#include "crypto/Ec161.h"

#include "crypto/EcBytes.h"
#include "crypto/EcError.h"
#include "crypto/EcSignature.h"

#include <algorithm>

namespace tessaline {

namespace {

using Bytes = EC161::Bytes;

using ecbytes::bytesOf;
using ecbytes::integerOf;

Bytes encoded(const Gf2Tower168::Element& e)
{
    Bytes out(Gf2Tower168::encodedSize);
    Gf2Tower168::encode(e, out.data());
    return out;
}

// The Hasse interval around 2^168 + 1, in the bit-length form the setup uses.
bool orderInHasseInterval(const BigNumber& n)
{
    // Accepts exactly the values within 2^85 of 2^168 + 1. Below 2^168 the shifted value must be
    // 2^83 - 1, which the added 1 lifts to 84 bits; from 2^168 up it may be at most 2^83, which
    // the subtracted 1 brings down to 83 bits.
    BigNumber t(n);
    if (n.bitLength() == 168) {
        t.subtractValue(1);
        t.shiftRight(85);
        t.addValue(1);
        return t.bitLength() == 84;
    }
    if (n.bitLength() == 169) {
        t.subtractValue(2);
        t.shiftRight(85);
        t.subtractValue(1);
        return t.bitLength() == 83;
    }
    return false;
}

}  // namespace

void EC161::requireCurve() const
{
    if (cofactor == 0) throw EcError(errNoCurve);
}

EC161::Curve EC161::curve() const
{
    Curve c;
    c.a.digit[11] = a & 0x7F;
    c.b = b;
    return c;
}

EC161::Bytes EC161::compress(const Point& p) const
{
    Bytes out = encoded(p.x);
    out.push_back(Curve::compressionBit(p) ? 1 : 0);
    return out;
}

std::optional<EC161::Point> EC161::decompress(const uint8_t bytes[compressedSize]) const
{
    return curve().decompress(F::decode(bytes), bytes[21] & 1);
}

void EC161::setCurve(const uint8_t parameters[parameterSize])
{
    BigNumber r = integerOf(parameters + 22, 21);
    uint8_t c = parameters[43];
    if (r.bitLength() != 161 || !r.isOdd() || c % 4 != 2) throw EcError(errCurve);
    BigNumber n(r);
    n.multiplyValue(c);
    if (!orderInHasseInterval(n)) throw EcError(errCurve);

    // Stored before the base point is tested, because decompress and curve() read a and b from the
    // object.
    a = parameters[0];
    b = F::decode(parameters + 1);
    order = r;
    cofactor = c;
    std::optional<Point> g = decompress(parameters + 44);
    // decompress yields infinity only when x and b are both zero. It needs its own test, since any
    // multiple of infinity is infinity and would pass the order check.
    if (!g || g->isInfinity() || !curve().multiply(order, *g).isInfinity()) throw EcError(errCurve);
    // d·(r mod c) ≡ 1 (mod c) with d odd and below c.
    uint32_t rModC = r.modValue(c);
    // c is even, so an inverse modulo c must be odd and the search can step by 2; there is none if
    // r and c share a factor. With c = 130 and r mod c = 7, d is 93 (651 = 5·130 + 1) and
    // cofactorAdjust 37.
    uint16_t d = 1;
    while (d < c && (d * rModC) % c != 1) d += 2;
    if (d >= c) throw EcError(errCurve);
    basePoint = *g;
    cofactorAdjust = uint16_t(c - d);
}

EC161::Bytes EC161::derivePrivateKey(const Bytes& bytes) const
{
    requireCurve();
    BigNumber k = integerOf(bytes);
    k.mod(order);
    if (k.isZero()) throw EcError(errArgument);
    return bytesOf(k, keySize);
}

EC161::Bytes EC161::publicKey(const Bytes& privateKey) const
{
    requireCurve();
    return compress(curve().multiply(integerOf(privateKey), basePoint));
}

EC161::Bytes EC161::publicPoint(const Bytes& privateKey) const
{
    requireCurve();
    BigNumber k = integerOf(privateKey);
    // Does not change the resulting point, because order times basePoint is infinity.
    k.mod(order);
    Point p = curve().multiply(k, basePoint);
    Bytes out = encoded(p.x);
    Bytes y = encoded(p.y);
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

// s = k + r·(((k mod c)·cofactorAdjust) mod c) is k modulo r and 0 modulo c, so s·P lies in
// the subgroup of order r whatever P is.
EC161::Bytes EC161::sharedSecret(const Bytes& privateKey, const Bytes& point) const
{
    requireCurve();
    if (privateKey.size() != keySize || point.size() != compressedSize) throw EcError(errArgument);
    BigNumber k = integerOf(privateKey);
    if (k.isZero()) throw EcError(errZeroKey);
    std::optional<Point> p = decompress(point.data());
    if (!p) throw EcError(errArgument);
    BigNumber s(order);
    // With cofactor 130, order mod 130 = 7, cofactorAdjust 37 and k mod 130 = 5, the factor is 185
    // mod 130 = 55, and 5 + 55·7 = 390 = 3·130.
    s.multiplyValue((k.modValue(cofactor) * cofactorAdjust) % cofactor);
    s.add(k);
    return encoded(curve().multiply(s, *p).x);
}

EC161::Bytes EC161::sign(const Bytes& hash, const Bytes& privateKey, const Bytes& random) const
{
    requireCurve();
    if (hash.size() != 20 || privateKey.size() != keySize || random.size() != 20) throw EcError(errArgument);
    BigNumber x = integerOf(privateKey);
    if (x.isZero()) throw EcError(errZeroKey);
    BigNumber k;
    // random is read low byte first, unlike the hash and the keys. Its 160 bits stay below the
    // 161-bit order.
    k.fromLittleEndianBytes(random.data(), random.size());
    auto [c, d] = nybergRueppelSign<F>(curve(), basePoint, order, x, integerOf(hash), k);
    Bytes out = bytesOf(c, keySize);
    Bytes dBytes = bytesOf(d, keySize);
    out.insert(out.end(), dBytes.begin(), dBytes.end());
    return out;
}

bool EC161::verify(const Bytes& signature, const Bytes& hash, const Bytes& publicKey) const
{
    requireCurve();
    if (signature.size() != 2 * keySize || hash.size() != 20 || publicKey.size() != compressedSize)
        throw EcError(errArgument);
    std::optional<Point> w = decompress(publicKey.data());
    if (!w) throw EcError(errArgument);
    // A 20-byte hash is below order, so it can equal a value reduced modulo order. Malformed input
    // has thrown by now; a well-formed signature that does not match gives false.
    return nybergRueppelVerify<F>(curve(), basePoint, order, *w, integerOf(signature.data(), keySize),
                                  integerOf(signature.data() + keySize, keySize), integerOf(hash));
}

}  // namespace tessaline
