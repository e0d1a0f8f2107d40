// Points of y^2 + x·y = x^3 + A·x^2 + b over a binary field F, in affine coordinates with
// the point at infinity stored as (0, 0). F is Gf2Tower168 or Gf2Poly167.
#pragma once

#include "crypto/BigNumber.h"

#include <optional>

namespace tessaline {

template <class F>
class EcCurve {
public:
    using Element = typename F::Element;

    struct Point {
        Element x, y;
        bool isInfinity() const { return F::isZero(x) && F::isZero(y); }
        bool operator==(const Point&) const = default;
    };

    Element a;  // the coefficient A
    Element b;

private:
    struct Projective {
        Element x, y, z;
    };

    // The affine doubling formulas over the common denominators D = X·Z and N = X^2 + Y:
    // Z3 = D^2, X3 = N^2 + N·D + A·Z3, Y3 = X^4·Z3 + X3·(N·D + Z3).
    Projective twice(const Projective& p) const
    {
        Element x2 = F::square(p.x);
        Element d = F::multiply(p.x, p.z);
        Element n = F::add(x2, p.y);
        Element z3 = F::square(d);
        Element nd = F::multiply(n, d);
        Element x3 = F::add(F::add(F::square(n), nd), F::multiply(a, z3));
        Element y3 = F::add(F::multiply(F::square(x2), z3), F::multiply(x3, F::add(nd, z3)));
        return {x3, y3, z3};
    }

    // p + q for an affine q, with A' = Y1 + y2·Z1^2, B' = X1 + x2·Z1 and C = Z1·B':
    // Z3 = C^2, X3 = A'(A' + C) + C(B'^2 + A·C), Y3 = (A'·C + Z3)(X3 + x2·Z3) + (x2 + y2)·Z3^2.
    Projective addAffine(const Projective& p, const Point& q) const
    {
        if (F::isZero(p.z)) return {q.x, q.y, F::one()};
        Element a1 = F::add(p.y, F::multiply(q.y, F::square(p.z)));
        Element b1 = F::add(p.x, F::multiply(q.x, p.z));
        if (F::isZero(b1)) {
            if (F::isZero(a1)) return twice(Projective{q.x, q.y, F::one()});
            return {F::one(), F::zero(), F::zero()};
        }
        Element c = F::multiply(p.z, b1);
        Element z3 = F::square(c);
        Element x3 = F::add(F::multiply(a1, F::add(a1, c)), F::multiply(c, F::add(F::square(b1), F::multiply(a, c))));
        Element ac = F::multiply(a1, c);
        Element y3 = F::add(F::multiply(F::add(ac, z3), F::add(x3, F::multiply(q.x, z3))),
                            F::multiply(F::add(q.x, q.y), F::square(z3)));
        return {x3, y3, z3};
    }

public:
    bool contains(const Point& p) const
    {
        if (p.isInfinity()) return true;
        Element x2 = F::square(p.x);
        Element left = F::add(F::square(p.y), F::multiply(p.x, p.y));
        Element right = F::add(F::multiply(x2, F::add(p.x, a)), b);
        return left == right;
    }

    static Point negate(const Point& p) { return p.isInfinity() ? p : Point{p.x, F::add(p.x, p.y)}; }

    Point twice(const Point& p) const
    {
        if (F::isZero(p.x)) return Point{};  // O, or the point of order 2
        Element lambda = F::add(p.x, F::multiply(p.y, F::inverse(p.x)));
        Element x3 = F::add(F::add(F::square(lambda), lambda), a);
        Element y3 = F::add(F::square(p.x), F::multiply(F::add(lambda, F::one()), x3));
        return {x3, y3};
    }

    Point add(const Point& p, const Point& q) const
    {
        if (p.isInfinity()) return q;
        if (q.isInfinity()) return p;
        Element dx = F::add(p.x, q.x);
        if (F::isZero(dx)) return p.y == q.y ? twice(p) : Point{};
        Element lambda = F::multiply(F::add(p.y, q.y), F::inverse(dx));
        Element x3 = F::add(F::add(F::add(F::square(lambda), lambda), dx), a);
        Element y3 = F::add(F::add(F::multiply(lambda, F::add(q.x, x3)), x3), q.y);
        return {x3, y3};
    }

    // k·p by doubling and adding from the top bit of k; valid for any point. The running
    // point is kept in López-Dahab coordinates (x = X/Z, y = Y/Z^2, Z = 0 for O), so that
    // only the final conversion needs an inversion.
    Point multiply(const BigNumber& k, const Point& p) const
    {
        if (p.isInfinity()) return p;
        Projective r{F::one(), F::zero(), F::zero()};
        for (size_t i = k.bitLength(); i-- > 0;) {
            r = twice(r);
            if (k.testBit(i)) r = addAffine(r, p);
        }
        if (F::isZero(r.z)) return Point{};
        Element zInverse = F::inverse(r.z);
        return {F::multiply(r.x, zInverse), F::multiply(r.y, F::square(zInverse))};
    }

    // The bit that compression keeps: the low bit of y/x (0 for x = 0).
    static bool compressionBit(const Point& p)
    {
        if (F::isZero(p.x)) return false;
        return F::lowBit(F::multiply(p.y, F::inverse(p.x)));
    }

    // x = 0 gives (0, √b); otherwise y = z·x with z^2 + z = x + A + b/x^2 and low bit of z = bit.
    std::optional<Point> decompress(const Element& x, bool bit) const
    {
        if (F::isZero(x)) return Point{x, F::sqrt(b)};
        Element t = F::add(F::add(x, a), F::multiply(b, F::square(F::inverse(x))));
        if (F::trace(t)) return std::nullopt;
        Element z = F::solveQuadratic(t);
        if (F::lowBit(z) != bit) z = F::add(z, F::one());
        return Point{x, F::multiply(z, x)};
    }
};

}  // namespace tessaline
