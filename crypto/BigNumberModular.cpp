/*
 * Raises, inverts and reduces big numbers in place: each operation takes the object as an operand
 * and leaves its answer there. Exponentiation reduces the base first, then uses Montgomery
 * arithmetic for an odd modulus other than 1 and plain square-and-multiply otherwise. Inversion
 * and gcd both run on Euclid's alternating remainders.
 */
#include "crypto/BigNumber.h"

#include "crypto/BigNumberMontgomery.h"

namespace tessaline {

void BigNumber::modPow(const BigNumber& exponent, const BigNumber& modulus)
{
    BigNumber base(*this);
    base.mod(modulus);
    if (exponent.isZero()) {
        assignValue(1);
        return;
    }
    if (modulus.isOdd() && !modulus.isValue(1)) {
        Montgomery mont(modulus);
        *this = mont.power(base, exponent);
        return;
    }
    plainModPow(std::move(base), exponent, modulus);
}

// Right-to-left square and multiply with full reductions; serves even moduli.
void BigNumber::plainModPow(BigNumber base, const BigNumber& exponent, const BigNumber& modulus)
{
    BigNumber result(1);
    size_t bits = exponent.bitLength();
    for (size_t i = 0; i < bits; ++i) {
        if (exponent.testBit(i)) {
            result.multiply(base);
            result.mod(modulus);
        }
        // No higher bit would use a square made after the last one.
        if (i + 1 < bits) {
            base.square();
            base.mod(modulus);
        }
    }
    *this = std::move(result);
}

// Extended Euclid that keeps both coefficients non-negative: s and q track the
// multiples of the original value in a and b, with alternating signs.
int BigNumber::modInverse(const BigNumber& modulus)
{
    BigNumber m(modulus);
    BigNumber a(*this);
    a.mod(m);
    BigNumber b(m), s(1), q(0), t;
    // A return of 0 leaves the common divisor in the object, which is m itself here.
    if (a.isZero()) {
        *this = m;
        return 0;
    }
    if (a.isValue(1)) {
        assignValue(1);
        return 1;
    }
    for (;;) {
        // The remainder stays in b, the quotient goes to t. For 3 modulo 7, 7 / 3 leaves b = 1 and
        // q = 2, so the inverse is 7 - 2 = 5: 3 * 5 = 15 = 2 * 7 + 1.
        b.divide(a, &t);
        if (b.isZero()) {
            *this = a;
            return 0;
        }
        t.multiply(s);
        q.add(t);
        if (b.isValue(1)) {
            m.subtract(q);
            *this = m;
            return 1;
        }
        a.divide(b, &t);
        if (a.isZero()) {
            *this = b;
            return 0;
        }
        t.multiply(q);
        s.add(t);
        if (a.isValue(1)) {
            *this = s;
            return 1;
        }
    }
}

void BigNumber::gcd(const BigNumber& other)
{
    if (other.isZero()) {
        limbs.clear();
        return;
    }
    BigNumber b(other);
    for (;;) {
        b.mod(*this);
        if (b.isZero()) return;
        mod(b);
        if (isZero()) {
            *this = b;
            return;
        }
    }
}

}  // namespace tessaline
