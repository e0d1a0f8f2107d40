// Limb-array kernels shared by the big-number operations. Arrays are least significant
// limb first; callers size the results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

namespace limbs {

using Limb = uint64_t;
using Wide = unsigned __int128;

// r = a + b over n limbs; returns the carry out.
inline Limb addN(Limb* r, const Limb* a, const Limb* b, size_t n)
{
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide s = Wide(a[i]) + b[i] + carry;
        r[i] = Limb(s);
        carry = Limb(s >> 64);
    }
    return carry;
}

// r = a - b over n limbs; returns the borrow out.
inline Limb subN(Limb* r, const Limb* a, const Limb* b, size_t n)
{
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        Limb d = a[i] - b[i];
        Limb nb = (a[i] < b[i]) | (d < borrow);
        r[i] = d - borrow;
        borrow = nb;
    }
    return borrow;
}

// r[0..n) += a[0..n) * m; returns the carry limb.
inline Limb mulAdd(Limb* r, const Limb* a, size_t n, Limb m)
{
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide t = Wide(a[i]) * m + r[i] + carry;
        r[i] = Limb(t);
        carry = Limb(t >> 64);
    }
    return carry;
}

// r[0..n) -= a[0..n) * m; returns the borrow limb.
inline Limb mulSub(Limb* r, const Limb* a, size_t n, Limb m)
{
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide t = Wide(a[i]) * m + borrow;
        Limb lo = Limb(t);
        borrow = Limb(t >> 64) + (r[i] < lo);
        r[i] -= lo;
    }
    return borrow;
}

// r (na + nb limbs) = a * b; r must not overlap a or b.
inline void mul(Limb* r, const Limb* a, size_t na, const Limb* b, size_t nb)
{
    for (size_t i = 0; i < na + nb; ++i) r[i] = 0;
    for (size_t j = 0; j < nb; ++j) r[j + na] = mulAdd(r + j, a, na, b[j]);
}

// r (2n limbs) = a * a: each cross product once, doubled, then the squares of the limbs added.
inline void sqr(Limb* r, const Limb* a, size_t n)
{
    for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
    for (size_t j = 1; j < n; ++j) r[2 * j] = mulAdd(r + j, a, j, a[j]);
    Limb top = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        Limb v = r[i];
        r[i] = (v << 1) | top;
        top = v >> 63;
    }
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide sq = Wide(a[i]) * a[i];
        Wide lo = Wide(r[2 * i]) + Limb(sq) + carry;
        r[2 * i] = Limb(lo);
        Wide hi = Wide(r[2 * i + 1]) + Limb(sq >> 64) + Limb(lo >> 64);
        r[2 * i + 1] = Limb(hi);
        carry = Limb(hi >> 64);
    }
}

}  // namespace limbs

}  // namespace tessaline
