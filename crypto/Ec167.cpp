/*
 * Offers key derivation, key agreement and Nyberg-Rueppel signatures on one configurable curve
 * over GF(2^167), together with plain field arithmetic on byte strings. The curve operations rely
 * on the parameters that setCurve stores and rebuild a Curve from them for the call. The field
 * functions are static, need no curve and pass their arguments through one length check. Integers
 * and field elements take 21 bytes, high byte first.
 */
#include "crypto/Ec167.h"

#include "crypto/EcBytes.h"
#include "crypto/EcError.h"
#include "crypto/EcSignature.h"
#include "crypto/RandomGenerator.h"

namespace tessaline {

namespace {

using Bytes = EC167::Bytes;
using F = Gf2Poly167;

using ecbytes::bytesOf;
using ecbytes::integerOf;

Bytes encoded(const F::Element& e)
{
    Bytes out(F::encodedSize);
    F::encode(e, out.data());
    return out;
}

F::Element element(const Bytes& bytes)
{
    // decode gets a bare pointer, so the length has to be checked here, before the size is lost.
    if (bytes.size() != F::encodedSize) throw EcError(EC167::errArgument);
    return F::decode(bytes.data());
}

}  // namespace

void EC167::requireCurve() const
{
    if (!hasCurve()) throw EcError(errNoCurve);
}

EC167::Curve EC167::curve() const
{
    Curve c;
    c.a.word[0] = a;
    c.b = b;
    return c;
}

EC167::Bytes EC167::compress(const Point& p) const
{
    Bytes out = encoded(p.x);
    // A 167-bit element leaves the top bit of its 21 bytes free, so the bit that selects y fits
    // there and a compressed point is no longer than x alone.
    if (Curve::compressionBit(p)) out[0] |= 0x80;
    return out;
}

std::optional<EC167::Point> EC167::decompress(const uint8_t bytes[elementSize]) const
{
    return curve().decompress(F::decode(bytes), bytes[0] >> 7);
}

void EC167::setCurve(const uint8_t parameters[parameterSize])
{
    BigNumber r = integerOf(parameters + 22, 21);
    if (r.bitLength() != 167 || !r.isOdd()) throw EcError(errCurve);
    // (2r - (2^167 + 1))^2 within 168 bits: the Hasse bound for cofactor 2.
    BigNumber twiceR(r), middle;
    twiceR.shiftLeft(1);
    middle.setBit(167, true);
    middle.addValue(1);
    // The smaller value is taken from the larger, so the subtraction cannot go below zero;
    // squaring makes the sign irrelevant anyway.
    BigNumber distance = twiceR.lessThan(middle) ? middle : twiceR;
    distance.subtract(twiceR.lessThan(middle) ? twiceR : middle);
    distance.square();
    if (distance.bitLength() > 168) throw EcError(errCurve);

    a = parameters[0];
    b = F::decode(parameters + 1);
    order = r;
    // decompress works on the members a and b, so they must already hold the new values here.
    std::optional<Point> g = decompress(parameters + 43);
    if (!g || g->isInfinity() || !curve().multiply(order, *g).isInfinity()) throw EcError(errCurve);
    basePoint = *g;
}

EC167::Bytes EC167::derivePrivateKey(const Bytes& bytes) const
{
    requireCurve();
    BigNumber k = integerOf(bytes);
    k.mod(order);
    if (k.isZero()) throw EcError(errArgument);
    return bytesOf(k, elementSize);
}

EC167::Bytes EC167::publicKey(const Bytes& privateKey) const
{
    requireCurve();
    return compress(curve().multiply(integerOf(privateKey), basePoint));
}

// An even multiplier congruent to k modulo r clears the cofactor 2.
EC167::Bytes EC167::sharedSecret(const Bytes& privateKey, const Bytes& point) const
{
    requireCurve();
    BigNumber k = integerOf(privateKey);
    // The key is tested before the point, so a zero key reports errZeroKey even when the point is
    // malformed as well.
    if (k.isZero()) throw EcError(errZeroKey);
    if (point.size() != elementSize) throw EcError(errArgument);
    std::optional<Point> p = decompress(point.data());
    if (!p) throw EcError(errArgument);
    // order is odd, so adding it makes an odd k even and keeps it the same modulo order; in small
    // numbers, order 7 turns 5 into 12. The curve has 2·order points, so an even multiple lies in
    // the subgroup of that order.
    if (k.isOdd()) k.add(order);
    return encoded(curve().multiply(k, *p).x);
}

EC167::Bytes EC167::sign(const Bytes& hash, const Bytes& privateKey) const
{
    requireCurve();
    if (hash.size() != 20) throw EcError(errArgument);
    if (integerOf(privateKey).isZero()) throw EcError(errZeroKey);
    Bytes random(20);
    randomGenerator().randomBytes(random.data(), random.size());
    return signWith(hash, privateKey, random);
}

// Makes no checks of its own: the caller provides a set curve, a nonzero key and a 20-byte hash,
// as sign does. The same random bytes give the same signature, c followed by d in 21 bytes each.
EC167::Bytes EC167::signWith(const Bytes& hash, const Bytes& privateKey, const Bytes& random) const
{
    BigNumber k;
    // Low byte first, whereas hash and key are read high byte first.
    k.fromLittleEndianBytes(random.data(), random.size());
    auto [c, d] = nybergRueppelSign<F>(curve(), basePoint, order, integerOf(privateKey), integerOf(hash), k);
    Bytes out = bytesOf(c, elementSize);
    Bytes dBytes = bytesOf(d, elementSize);
    out.insert(out.end(), dBytes.begin(), dBytes.end());
    return out;
}

bool EC167::verify(const Bytes& signature, const Bytes& hash, const Bytes& publicKey) const
{
    requireCurve();
    if (signature.size() != 2 * elementSize || hash.size() != 20 || publicKey.size() != elementSize)
        throw EcError(errArgument);
    // The halves of the signature are plain integers, but the public key must be the x of a curve
    // point; if it is not, this throws instead of returning false.
    std::optional<Point> w = decompress(publicKey.data());
    if (!w) throw EcError(errArgument);
    return nybergRueppelVerify<F>(curve(), basePoint, order, *w, integerOf(signature.data(), elementSize),
                                  integerOf(signature.data() + elementSize, elementSize), integerOf(hash));
}

EC167::Bytes EC167::fieldRandom()
{
    Bytes out(F::encodedSize);
    randomGenerator().randomBytes(out.data(), out.size());
    // Clears the one bit beyond the 167 of a field element, the same bit that compress uses for y.
    out[0] &= 0x7F;
    return out;
}

EC167::Bytes EC167::fieldAdd(const Bytes& x, const Bytes& y) { return encoded(F::add(element(x), element(y))); }

EC167::Bytes EC167::fieldMultiply(const Bytes& x, const Bytes& y)
{
    return encoded(F::multiply(element(x), element(y)));
}

EC167::Bytes EC167::fieldDivide(const Bytes& x, const Bytes& y)
{
    F::Element divisor = element(y);
    F::Element dividend = element(x);
    // Zero has no inverse, so it is refused before the division is carried out as a multiplication
    // by the inverse.
    if (F::isZero(divisor)) throw EcError(errArgument);
    return encoded(F::multiply(dividend, F::inverse(divisor)));
}

EC167::Bytes EC167::fieldSquare(const Bytes& x) { return encoded(F::square(element(x))); }

// Squaring is one-to-one in a binary field, so each element has exactly one root and only a wrong
// length can fail.
EC167::Bytes EC167::fieldSqrt(const Bytes& x) { return encoded(F::sqrt(element(x))); }

EC167::Bytes EC167::fieldSolveQuadratic(const Bytes& x)
{
    F::Element t = element(x);
    // z^2 + z = t is solvable only when t has trace 0. The solutions are then z and z + 1, which
    // differ in the low bit, so choosing the one with that bit clear makes the result unique.
    if (F::trace(t)) throw EcError(errArgument);
    F::Element z = F::solveQuadratic(t);
    return encoded(F::lowBit(z) ? F::add(z, F::one()) : z);
}

bool EC167::fieldTrace(const Bytes& x) { return F::trace(element(x)); }

}  // namespace tessaline
