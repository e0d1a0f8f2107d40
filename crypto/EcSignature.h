// Nyberg-Rueppel signatures (as in IEEE 1363) on a binary curve, shared by the EC-161 and
// EC-167 libraries. The integer of a point is its x-coordinate's 21-byte encoding read big-endian.
#pragma once

#include "crypto/BigNumber.h"
#include "crypto/EcCurve.h"

#include <array>

namespace tessaline {

template <class F>
BigNumber xInteger(const typename EcCurve<F>::Point& p)
{
    uint8_t bytes[F::encodedSize];
    F::encode(p.x, bytes);
    BigNumber x;
    x.fromBigEndianBytes(bytes, sizeof bytes);
    return x;
}

// (c, d) for private key x, hash integer e and ephemeral k; k grows by 1 while c would be 0.
template <class F>
std::array<BigNumber, 2> nybergRueppelSign(const EcCurve<F>& curve, const typename EcCurve<F>::Point& g,
                                           const BigNumber& r, const BigNumber& x, const BigNumber& e, BigNumber k)
{
    BigNumber c;
    for (;;) {
        c = xInteger<F>(curve.multiply(k, g));
        c.add(e);
        c.mod(r);
        if (!c.isZero()) break;
        k.addValue(1);
    }
    BigNumber xc(x);
    xc.multiply(c);
    xc.mod(r);
    BigNumber d(k);
    d.mod(r);
    d.add(r);
    d.subtract(xc);
    d.mod(r);
    return {c, d};
}

// Valid when c is not 0 and (c - x(d·G + c·W)) mod r equals e.
template <class F>
bool nybergRueppelVerify(const EcCurve<F>& curve, const typename EcCurve<F>::Point& g, const BigNumber& r,
                         const typename EcCurve<F>::Point& w, const BigNumber& c, const BigNumber& d,
                         const BigNumber& e)
{
    if (c.isZero()) return false;
    BigNumber v = xInteger<F>(curve.add(curve.multiply(d, g), curve.multiply(c, w)));
    v.mod(r);
    BigNumber t(c);
    t.mod(r);
    t.add(r);
    t.subtract(v);
    t.mod(r);
    return t.equals(e);
}

}  // namespace tessaline
