#include "crypto/BigNumberMontgomery.h"

#include "crypto/BigNumberLimbs.h"

#include <algorithm>
#include <cstring>

using limbs::Wide;

Montgomery::Montgomery(const BigNumber& oddModulus)
    : n(oddModulus.limbCount()), modulus(oddModulus),
      m(oddModulus.limbData(), oddModulus.limbData() + oddModulus.limbCount()), scratch(2 * n + 1)
{
    // Newton iteration doubles the correct low bits of N⁻¹ each step.
    Limb x = m[0];
    for (int i = 0; i < 6; ++i)
        x *= 2 - m[0] * x;
    inverse = Limb(0) - x;
}

// scratch (2n limbs plus a spare) holds a double-size product; r receives it·R⁻¹ mod N.
void Montgomery::reduce(Limb* r)
{
    Limb* t = scratch.data();
    t[2 * n] = 0;
    Limb extra = 0;
    for (size_t i = 0; i < n; ++i) {
        Limb c = limbs::mulAdd(t + i, m.data(), n, t[i] * inverse);
        Wide s = Wide(t[i + n]) + c + extra;
        t[i + n] = Limb(s);
        extra = Limb(s >> 64);
    }
    Limb* hi = t + n;
    bool geq = extra != 0;
    if (!geq) {
        geq = true;
        for (size_t i = n; i-- > 0;) {
            if (hi[i] != m[i]) {
                geq = hi[i] > m[i];
                break;
            }
        }
    }
    if (geq)
        limbs::subN(r, hi, m.data(), n);
    else
        std::memcpy(r, hi, n * sizeof(Limb));
}

void Montgomery::multiply(Limb* r, const Limb* a, const Limb* b)
{
    limbs::mul(scratch.data(), a, n, b, n);
    reduce(r);
}

void Montgomery::square(Limb* r, const Limb* a)
{
    limbs::sqr(scratch.data(), a, n);
    reduce(r);
}

std::vector<Montgomery::Limb> Montgomery::enter(const BigNumber& x) const
{
    BigNumber t(x);
    t.shiftLeft(64 * n);
    t.mod(modulus);
    std::vector<Limb> out(n, 0);
    std::copy(t.limbData(), t.limbData() + t.limbCount(), out.begin());
    return out;
}

BigNumber Montgomery::leave(const Limb* a)
{
    std::memset(scratch.data(), 0, scratch.size() * sizeof(Limb));
    std::memcpy(scratch.data(), a, n * sizeof(Limb));
    std::vector<Limb> r(n);
    reduce(r.data());
    BigNumber out;
    out.fromLimbs(r.data(), n);
    return out;
}

// Left-to-right sliding window over a table of odd powers.
BigNumber Montgomery::power(const BigNumber& base, const BigNumber& exponent)
{
    size_t bits = exponent.bitLength();
    unsigned window = bits > 768 ? 6 : bits > 256 ? 5 : bits > 64 ? 4 : bits > 16 ? 3 : 1;
    std::vector<Limb> table((size_t(1) << (window - 1)) * n);
    std::vector<Limb> g = enter(base);
    std::memcpy(table.data(), g.data(), n * sizeof(Limb));
    if (window > 1) {
        std::vector<Limb> g2(n);
        square(g2.data(), g.data());
        for (size_t i = 1; i < (size_t(1) << (window - 1)); ++i)
            multiply(&table[i * n], &table[(i - 1) * n], g2.data());
    }
    std::vector<Limb> acc = enter(BigNumber(1));
    bool started = false;
    size_t i = bits;
    while (i > 0) {
        if (!exponent.testBit(i - 1)) {
            if (started)
                square(acc.data(), acc.data());
            --i;
            continue;
        }
        size_t low = i >= window ? i - window : 0;
        while (!exponent.testBit(low))
            ++low;
        unsigned value = 0;
        for (size_t b = i; b-- > low;)
            value = (value << 1) | unsigned(exponent.testBit(b));
        if (started) {
            for (size_t b = low; b < i; ++b)
                square(acc.data(), acc.data());
            multiply(acc.data(), acc.data(), &table[(value >> 1) * n]);
        } else {
            std::memcpy(acc.data(), &table[(value >> 1) * n], n * sizeof(Limb));
            started = true;
        }
        i = low;
    }
    return leave(acc.data());
}
