/*
 * Arithmetic on non-negative integers of arbitrary length, where the object is the left operand
 * and is overwritten by the result. Carries are taken from the upper half of a double-width Wide.
 * Comparison, the zero test and bit length trust the top limb to be nonzero, so operations that
 * may leave zero limbs on top end with normalise. Several loops rewrite the limbs while still
 * reading them, which fixes their direction.
 */
#include "crypto/BigNumber.h"

#include "crypto/BigNumberLimbs.h"

#include <algorithm>

namespace tessaline {

using limbs::Limb;
using limbs::Wide;

BigNumber::BigNumber(uint32_t value, int capacity)
{
    // The capacity only reserves memory; the value zero still has no limbs.
    limbs.reserve(std::max(capacity, value ? 1 : 0));
    if (value) limbs.push_back(value);
}

void BigNumber::normalise()
{
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

void BigNumber::fromLittleEndianBytes(const uint8_t* bytes, size_t n)
{
    limbs.assign((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) limbs[i / 8] |= Limb(bytes[i]) << (8 * (i % 8));
    normalise();
}

void BigNumber::fromBigEndianBytes(const uint8_t* bytes, size_t n)
{
    // The last byte is the least significant, so it goes to the bottom of limb 0. With 9 bytes
    // there are two limbs, and bytes[0] becomes the low byte of limb 1.
    limbs.assign((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) limbs[i / 8] |= Limb(bytes[n - 1 - i]) << (8 * (i % 8));
    normalise();
}

void BigNumber::fromWords(const uint32_t* words, size_t n)
{
    // Two words fill one limb, the earlier word in the lower half; an odd count leaves the last
    // upper half zero.
    limbs.assign((n + 1) / 2, 0);
    for (size_t i = 0; i < n; ++i) limbs[i / 2] |= Limb(words[i]) << (32 * (i % 2));
    normalise();
}

void BigNumber::fromLimbs(const Limb* source, size_t n)
{
    limbs.assign(source, source + n);
    normalise();
}

void BigNumber::toLittleEndianBytes(uint8_t* out, size_t n) const
{
    for (size_t i = 0; i < n; ++i) out[i] = i / 8 < limbs.size() ? uint8_t(limbs[i / 8] >> (8 * (i % 8))) : 0;
}

void BigNumber::toBigEndianBytes(uint8_t* out, size_t n) const
{
    for (size_t i = 0; i < n; ++i) out[n - 1 - i] = i / 8 < limbs.size() ? uint8_t(limbs[i / 8] >> (8 * (i % 8))) : 0;
}

bool BigNumber::isValue(uint32_t v) const { return v == 0 ? limbs.empty() : limbs.size() == 1 && limbs[0] == v; }

bool BigNumber::lessThanValue(uint32_t v) const { return limbs.empty() ? v != 0 : limbs.size() == 1 && limbs[0] < v; }

int BigNumber::compare(const BigNumber& other) const
{
    // With no zero limbs on top, the number with more limbs is the larger one. Equal sizes are
    // decided by the highest limb that differs.
    if (limbs.size() != other.limbs.size()) return limbs.size() < other.limbs.size() ? -1 : 1;
    for (size_t i = limbs.size(); i-- > 0;) {
        if (limbs[i] != other.limbs[i]) return limbs[i] < other.limbs[i] ? -1 : 1;
    }
    return 0;
}

size_t BigNumber::bitLength() const
{
    if (limbs.empty()) return 0;
    // The count of leading zeros is undefined for 0, so this depends on the top limb being
    // nonzero. For the value 5 it gives 64 - 61 = 3.
    return 64 * limbs.size() - size_t(__builtin_clzll(limbs.back()));
}

bool BigNumber::testBit(size_t i) const { return i / 64 < limbs.size() && ((limbs[i / 64] >> (i % 64)) & 1); }

void BigNumber::assignValue(uint32_t v)
{
    limbs.clear();
    if (v) limbs.push_back(v);
}

void BigNumber::add(const BigNumber& other)
{
    size_t n = std::max(limbs.size(), other.limbs.size());
    // The extra limb takes the final carry. Adding a number to itself works, since both operands
    // at index i are read before that limb is written.
    limbs.resize(n + 1, 0);
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide s = Wide(limbs[i]) + (i < other.limbs.size() ? other.limbs[i] : 0) + carry;
        limbs[i] = Limb(s);
        carry = Limb(s >> 64);
    }
    limbs[n] = carry;
    normalise();
}

void BigNumber::addValue(uint32_t v) { add(BigNumber(v)); }

void BigNumber::subtract(const BigNumber& other)
{
    // Checked before anything is changed, so the value is intact when this throws.
    if (lessThan(other)) throw BigNumberException(BigNumberException::negativeResult);
    Limb borrow = 0;
    for (size_t i = 0; i < limbs.size(); ++i) {
        Limb b = i < other.limbs.size() ? other.limbs[i] : 0;
        // Past the end of the other number with no borrow left, the remaining limbs stay as they
        // are.
        if (b == 0 && borrow == 0 && i >= other.limbs.size()) break;
        Limb d = limbs[i] - b;
        // A borrow arises either from taking away b or from then taking away the earlier borrow.
        Limb nb = (limbs[i] < b) | (d < borrow);
        limbs[i] = d - borrow;
        borrow = nb;
    }
    normalise();
}

void BigNumber::subtractValue(uint32_t v) { subtract(BigNumber(v)); }

void BigNumber::multiply(const BigNumber& other)
{
    if (&other == this) {
        square();
        return;
    }
    if (limbs.empty() || other.limbs.empty()) {
        limbs.clear();
        return;
    }
    // The product never needs more limbs than both operands together, but may need one fewer,
    // which normalise drops.
    std::vector<Limb> r(limbs.size() + other.limbs.size());
    limbs::mul(r.data(), limbs.data(), limbs.size(), other.limbs.data(), other.limbs.size());
    limbs.swap(r);
    normalise();
}

void BigNumber::multiplyValue(uint32_t v)
{
    if (v == 0 || limbs.empty()) {
        limbs.clear();
        return;
    }
    Limb carry = 0;
    for (Limb& l : limbs) {
        Wide t = Wide(l) * v + carry;
        l = Limb(t);
        carry = Limb(t >> 64);
    }
    // No normalise is needed: both factors are nonzero, so if the top limb's low half becomes 0
    // its carry is nonzero and is appended here.
    if (carry) limbs.push_back(carry);
}

void BigNumber::square()
{
    if (limbs.empty()) return;
    std::vector<Limb> r(2 * limbs.size());
    limbs::sqr(r.data(), limbs.data(), limbs.size());
    limbs.swap(r);
    normalise();
}

void BigNumber::shiftLeft(size_t bits)
{
    if (limbs.empty() || bits == 0) return;
    size_t whole = bits / 64;
    unsigned part = bits % 64;
    size_t n = limbs.size();
    limbs.resize(n + whole + 1, 0);
    // Runs from the top down so that the lower source limbs are read before they are overwritten.
    // Shifting one limb x by 70 gives whole 1 and part 6: limb 2 gets x >> 58, limb 1 gets x << 6
    // and limb 0 gets 0.
    for (size_t i = n + whole + 1; i-- > 0;) {
        Limb hi = i >= whole && i - whole < n ? limbs[i - whole] : 0;
        Limb lo = i >= whole + 1 && i - whole - 1 < n ? limbs[i - whole - 1] : 0;
        // A part of 0 is handled apart because shifting a 64-bit limb by 64 is undefined.
        limbs[i] = part ? (hi << part) | (lo >> (64 - part)) : hi;
    }
    normalise();
}

void BigNumber::shiftRight(size_t bits)
{
    size_t whole = bits / 64;
    unsigned part = bits % 64;
    if (whole >= limbs.size()) {
        limbs.clear();
        return;
    }
    size_t n = limbs.size() - whole;
    // Runs upwards, the reverse of shiftLeft, because each limb is built from itself or higher
    // ones.
    for (size_t i = 0; i < n; ++i) {
        Limb lo = limbs[i + whole];
        Limb hi = i + whole + 1 < limbs.size() ? limbs[i + whole + 1] : 0;
        limbs[i] = part ? (lo >> part) | (hi << (64 - part)) : lo;
    }
    limbs.resize(n);
    normalise();
}

void BigNumber::setBit(size_t i, bool on)
{
    if (i / 64 >= limbs.size()) {
        // Bits above the top limb are already zero, so clearing one changes nothing.
        if (!on) return;
        limbs.resize(i / 64 + 1, 0);
    }
    if (on)
        limbs[i / 64] |= Limb(1) << (i % 64);
    else
        limbs[i / 64] &= ~(Limb(1) << (i % 64));
    normalise();
}

uint32_t BigNumber::modValue(uint32_t v) const
{
    if (v == 0) throw BigNumberException(BigNumberException::divisionByZero);
    Limb r = 0;
    // The remainder stays below v, hence below 2^32, so moving it up by one limb fits in Wide.
    for (size_t i = limbs.size(); i-- > 0;) r = Limb(((Wide(r) << 64) | limbs[i]) % v);
    return uint32_t(r);
}

// Long division on limbs: each quotient limb is estimated from the top two limbs of the
// running remainder and the top limb of the normalised divisor, corrected with the next
// divisor limb, and the rare remaining overshoot is undone by adding the divisor back.
void BigNumber::divide(const BigNumber& divisor, BigNumber* quotient)
{
    if (divisor.isZero()) throw BigNumberException(BigNumberException::divisionByZero);
    // The value is smaller than the divisor, so it already is the remainder.
    if (lessThan(divisor)) {
        if (quotient) quotient->limbs.clear();
        return;
    }
    size_t n = divisor.limbs.size();
    size_t m = limbs.size();
    std::vector<Limb> q(m - n + 1, 0);
    if (n == 1) {
        Limb d = divisor.limbs[0];
        Limb r = 0;
        for (size_t i = m; i-- > 0;) {
            Wide num = (Wide(r) << 64) | limbs[i];
            q[i] = Limb(num / d);
            r = Limb(num % d);
        }
        limbs.assign(1, r);
    } else {
        // Shifting both numbers left by s sets the divisor's top bit, which keeps the estimates
        // close. The quotient is unaffected and the remainder is shifted back at the end.
        unsigned s = unsigned(__builtin_clzll(divisor.limbs.back()));
        std::vector<Limb> v(n), u(m + 1);
        for (size_t i = n; i-- > 0;) v[i] = (divisor.limbs[i] << s) | (s && i ? divisor.limbs[i - 1] >> (64 - s) : 0);
        // The dividend gets an extra limb for the bits shifted out of its top.
        u[m] = s ? limbs[m - 1] >> (64 - s) : 0;
        for (size_t i = m; i-- > 0;) u[i] = (limbs[i] << s) | (s && i ? limbs[i - 1] >> (64 - s) : 0);
        Limb vTop = v[n - 1], vNext = v[n - 2];
        for (size_t j = m - n + 1; j-- > 0;) {
            Wide num = (Wide(u[j + n]) << 64) | u[j + n - 1];
            Wide qhat = num / vTop;
            Wide rhat = num - qhat * vTop;
            // The estimate can only be too large, so it is lowered until it fits one limb and
            // passes the test with vNext. Once rhat exceeds a limb the test can no longer fail,
            // and the shift of rhat would overflow.
            while ((qhat >> 64) || qhat * vNext > ((rhat << 64) | u[j + n - 2])) {
                --qhat;
                rhat += vTop;
                if (rhat >> 64) break;
            }
            Limb borrow = limbs::mulSub(u.data() + j, v.data(), n, Limb(qhat));
            // A borrow larger than the top limb means the estimate was still one too high; the
            // carry from adding the divisor back cancels the wrapped top limb.
            bool negative = u[j + n] < borrow;
            u[j + n] -= borrow;
            if (negative) {
                --qhat;
                u[j + n] += limbs::addN(u.data() + j, u.data() + j, v.data(), n);
            }
            q[j] = Limb(qhat);
        }
        // The remainder is in the low n limbs of u, still shifted by s. Both numbers were copied,
        // so the divisor may be this same object.
        limbs.assign(n, 0);
        for (size_t i = 0; i < n; ++i) limbs[i] = (u[i] >> s) | (s ? u[i + 1] << (64 - s) : 0);
    }
    normalise();
    if (quotient) {
        quotient->limbs.swap(q);
        quotient->normalise();
    }
}

}  // namespace tessaline
