/*
 * Multiplies, squares and exponentiates modulo an odd N without dividing in the inner loops. A
 * product is built at double size in the scratch buffer by a row kernel picked at construction,
 * and reduce then folds it back to n limbs. Exponentiation converts the base on entry, works on
 * Montgomery forms throughout and converts the result once at the end. Because multiply, square
 * and leave all overwrite the one scratch buffer, a context serves one computation at a time.
 */
#include "crypto/BigNumberMontgomery.h"
#include "crypto/CpuFeatures.h"

#include "crypto/BigNumberLimbs.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

using limbs::Wide;

namespace {

using Limb = Montgomery::Limb;
using Row = Limb (*)(Limb* r, const Limb* a, size_t n, Limb m);

#if defined(__x86_64__)
// r[0..n) += a[0..n)·m with the multiply that leaves the flags alone and two independent
// carry chains: CF adds each low half to the previous high half, OF adds the sum into r.
// The loops count with lea and jrcxz, which keep both flags.
__attribute__((target("bmi2,adx"))) Limb multiplyAddRow(Limb* r, const Limb* a, size_t n, Limb m)
{
    Limb hi = 0, lo, next;
    const Limb zero = 0;
    const size_t blocks = n / 4, rest = n % 4;
    // The opening xor clears CF and OF, so both chains start without a carry. mulx takes its
    // second factor from rdx, hence the "d" constraint on m. In a block, next and hi take turns
    // holding the previous high half, and after four limbs hi holds it again, as the loop top
    // expects; the one-limb tail needs a mov for that. The last adcx and adox collect both pending
    // carries into hi, which cannot overflow because a * m + r fits in n + 1 limbs.
    asm volatile(
        "xor %[lo], %[lo]\n\t"
        "mov %[blocks], %%rcx\n\t"
        "1:\n\t"
        "jrcxz 2f\n\t"
        "mulx (%[a]), %[lo], %[next]\n\t"
        "adcx %[hi], %[lo]\n\t"
        "adox (%[r]), %[lo]\n\t"
        "mov %[lo], (%[r])\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[next], %[lo]\n\t"
        "adox 8(%[r]), %[lo]\n\t"
        "mov %[lo], 8(%[r])\n\t"
        "mulx 16(%[a]), %[lo], %[next]\n\t"
        "adcx %[hi], %[lo]\n\t"
        "adox 16(%[r]), %[lo]\n\t"
        "mov %[lo], 16(%[r])\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[next], %[lo]\n\t"
        "adox 24(%[r]), %[lo]\n\t"
        "mov %[lo], 24(%[r])\n\t"
        "lea 32(%[a]), %[a]\n\t"
        "lea 32(%[r]), %[r]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "mov %[rest], %%rcx\n\t"
        "3:\n\t"
        "jrcxz 4f\n\t"
        "mulx (%[a]), %[lo], %[next]\n\t"
        "adcx %[hi], %[lo]\n\t"
        "adox (%[r]), %[lo]\n\t"
        "mov %[lo], (%[r])\n\t"
        "mov %[next], %[hi]\n\t"
        "lea 8(%[a]), %[a]\n\t"
        "lea 8(%[r]), %[r]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jmp 3b\n\t"
        "4:\n\t"
        "adcx %[zero], %[hi]\n\t"
        "adox %[zero], %[hi]\n\t"
        : [hi] "+&r"(hi), [lo] "=&r"(lo), [next] "=&r"(next), [a] "+&r"(a), [r] "+&r"(r)
        : "d"(m), [zero] "r"(zero), [blocks] "r"(blocks), [rest] "r"(rest)
        : "rcx", "cc", "memory");
    return hi;
}
#endif

bool instructionsAllowed = true;

// The processor is asked once, but the switch is read on each call, so changing it affects only
// contexts built afterwards.
Row rowKernel()
{
#if defined(__x86_64__)
    static const bool available = cpu::hasWideMultiply();
    if (available && instructionsAllowed) return multiplyAddRow;
#endif
    return limbs::mulAdd;
}

}  // namespace

void Montgomery::setInstructionsAllowed(bool allowed) { instructionsAllowed = allowed; }

// n is declared first in the class, so it is already set when it sizes scratch. The modulus must
// be odd, or its low limb has no inverse modulo 2^64.
Montgomery::Montgomery(const BigNumber& oddModulus)
    : n(oddModulus.limbCount()),
      modulus(oddModulus),
      m(oddModulus.limbData(), oddModulus.limbData() + oddModulus.limbCount()),
      scratch(2 * n + 1),
      row(rowKernel())
{
    // Newton iteration doubles the correct low bits of N⁻¹ each step.
    Limb x = m[0];
    // An odd number is its own inverse modulo 8, so x starts with 3 correct bits and passes 64
    // after five steps: 6, 12, 24, 48, 96.
    for (int i = 0; i < 6; ++i) x *= 2 - m[0] * x;
    inverse = Limb(0) - x;
}

// scratch (2n limbs plus a spare) holds a double-size product; r receives it·R⁻¹ mod N.
void Montgomery::reduce(Limb* r)
{
    Limb* t = scratch.data();
    t[2 * n] = 0;
    Limb extra = 0;
    for (size_t i = 0; i < n; ++i) {
        // The multiplier is chosen so that adding its multiple of N turns t[i] into zero. With
        // 4-bit limbs and N = 11, inverse is 13: for t = 5 the multiplier is 65 mod 16 = 1, and 5
        // + 11 = 16 ends in a zero limb.
        Limb c = row(t + i, m.data(), n, t[i] * inverse);
        Wide s = Wide(t[i + n]) + c + extra;
        t[i + n] = Limb(s);
        // This carry belongs to t[i + n + 1], which the next pass handles; after the last pass it
        // is the bit above the upper half.
        extra = Limb(s >> 64);
    }
    Limb* hi = t + n;
    // For a product below N * R the upper half, with extra on top, is below 2N, so one subtraction
    // is enough. If extra is set, the borrow out of that subtraction cancels it.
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
    Limb* t = scratch.data();
    std::fill(t, t + 2 * n, 0);
    // Row j has not touched t[j + n] yet, so the carry can be stored rather than added. Since r is
    // written only in reduce, it may be one of the operands.
    for (size_t j = 0; j < n; ++j) t[j + n] = row(t + j, a, n, b[j]);
    reduce(r);
}

// Each cross product once, doubled, then the squares of the limbs added.
void Montgomery::square(Limb* r, const Limb* a)
{
    Limb* t = scratch.data();
    std::fill(t, t + 2 * n, 0);
    // Row j multiplies a[j] by the limbs below it only, so its carry lands at 2j. With two limbs,
    // a[0] * a[1] fills t[1] and t[2].
    for (size_t j = 1; j < n; ++j) t[2 * j] = row(t + j, a, j, a[j]);
    Limb top = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        Limb v = t[i];
        t[i] = (v << 1) | top;
        top = v >> 63;
    }
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide sq = Wide(a[i]) * a[i];
        Wide lo = Wide(t[2 * i]) + Limb(sq) + carry;
        t[2 * i] = Limb(lo);
        Wide hi = Wide(t[2 * i + 1]) + Limb(sq >> 64) + Limb(lo >> 64);
        t[2 * i + 1] = Limb(hi);
        carry = Limb(hi >> 64);
    }
    reduce(r);
}

std::vector<Montgomery::Limb> Montgomery::enter(const BigNumber& x) const
{
    BigNumber t(x);
    t.shiftLeft(64 * n);
    t.mod(modulus);
    // The remainder may have fewer than n limbs; the zero fill pads it to the fixed width.
    std::vector<Limb> out(n, 0);
    std::copy(t.limbData(), t.limbData() + t.limbCount(), out.begin());
    return out;
}

BigNumber Montgomery::leave(const Limb* a)
{
    // Reducing the bare value, with a zero upper half, divides it by R and so undoes enter.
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
        // Entry i holds base^(2i + 1), each one the previous entry times the square of the base.
        for (size_t i = 1; i < (size_t(1) << (window - 1)); ++i)
            multiply(&table[i * n], &table[(i - 1) * n], g2.data());
    }
    // This Montgomery form of 1 is the answer when the exponent is zero.
    std::vector<Limb> acc = enter(BigNumber(1));
    bool started = false;
    size_t i = bits;
    while (i > 0) {
        if (!exponent.testBit(i - 1)) {
            if (started) square(acc.data(), acc.data());
            --i;
            continue;
        }
        size_t low = i >= window ? i - window : 0;
        while (!exponent.testBit(low)) ++low;
        // Moving low up to a set bit makes value odd, so value >> 1 indexes the table. With window
        // 3, leading bits 1011 give 101 = 5, entry 2, and the final 1 opens the next window.
        unsigned value = 0;
        for (size_t b = i; b-- > low;) value = (value << 1) | unsigned(exponent.testBit(b));
        if (started) {
            for (size_t b = low; b < i; ++b) square(acc.data(), acc.data());
            multiply(acc.data(), acc.data(), &table[(value >> 1) * n]);
        } else {
            // Copying the first entry saves squaring ones.
            std::memcpy(acc.data(), &table[(value >> 1) * n], n * sizeof(Limb));
            started = true;
        }
        i = low;
    }
    return leave(acc.data());
}

}  // namespace tessaline
