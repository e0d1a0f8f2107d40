// Montgomery arithmetic modulo an odd number, the fast path of modular exponentiation.
// Values are limb arrays of exactly `size` limbs, in Montgomery form (x·R mod N, R = 2^(64·size)).
#pragma once

#include "crypto/BigNumber.h"

#include <vector>

namespace tessaline {

class Montgomery {
public:
    using Limb = BigNumber::Limb;

    explicit Montgomery(const BigNumber& oddModulus);

    size_t size() const { return n; }
    // r = a·b·R⁻¹ mod N; r may alias a or b.
    void multiply(Limb* r, const Limb* a, const Limb* b);
    void square(Limb* r, const Limb* a);
    // Montgomery form of x (any size) and back.
    std::vector<Limb> enter(const BigNumber& x) const;
    BigNumber leave(const Limb* a);

    // base^exponent mod N for a base already reduced below N.
    BigNumber power(const BigNumber& base, const BigNumber& exponent);

    // false keeps new contexts on the portable limb code even where the processor has the
    // flag-preserving multiply-add instructions, so that tests and benchmarks can compare both.
    static void setInstructionsAllowed(bool allowed);

private:
    void reduce(Limb* r);

    size_t n;
    BigNumber modulus;
    std::vector<Limb> m;
    Limb inverse;  // −N⁻¹ mod 2^64
    std::vector<Limb> scratch;  // 2n + 1 limbs
    Limb (*row)(Limb* r, const Limb* a, size_t n, Limb m);  // r[0..n) += a·m, returns the carry limb
};

}  // namespace tessaline
