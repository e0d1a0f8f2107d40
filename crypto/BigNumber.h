// Non-negative multi-precision integers for the public-key libraries (RSA and the
// binary-field elliptic curves). Values are held in 64-bit limbs, least significant
// first, always normalised (no zero top limb; zero has no limbs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline {

// 0 = division by zero, 1 = a subtraction whose result would be negative.
class BigNumberException {
public:
    static constexpr uint8_t divisionByZero = 0;
    static constexpr uint8_t negativeResult = 1;
    explicit BigNumberException(uint8_t code) : code(code) {}
    uint8_t code;
};

class BigNumber {
public:
    using Limb = uint64_t;

    explicit BigNumber(uint32_t value = 0, int capacity = 0);
    BigNumber(const BigNumber& other) = default;
    BigNumber(BigNumber&& other) noexcept = default;
    BigNumber& operator=(const BigNumber& other) = default;
    BigNumber& operator=(BigNumber&& other) noexcept = default;

    void fromLittleEndianBytes(const uint8_t* bytes, size_t n);
    void fromBigEndianBytes(const uint8_t* bytes, size_t n);
    void fromWords(const uint32_t* words, size_t n);
    void fromLimbs(const Limb* source, size_t n);
    // Exactly n bytes, zero-padded on the left; only the n low bytes when the value is longer.
    void toBigEndianBytes(uint8_t* out, size_t n) const;
    void toLittleEndianBytes(uint8_t* out, size_t n) const;

    bool isZero() const { return limbs.empty(); }
    bool isValue(uint32_t v) const;
    bool isOdd() const { return !limbs.empty() && (limbs[0] & 1); }
    bool lessThan(const BigNumber& other) const { return compare(other) < 0; }
    bool lessThanValue(uint32_t v) const;
    bool equals(const BigNumber& other) const { return limbs == other.limbs; }
    int compare(const BigNumber& other) const;
    size_t byteLength() const { return (bitLength() + 7) / 8; }
    size_t bitLength() const;
    bool testBit(size_t i) const;

    void assign(const BigNumber& other) { limbs = other.limbs; }
    void assignValue(uint32_t v);
    void add(const BigNumber& other);
    void addValue(uint32_t v);
    void subtract(const BigNumber& other);
    void subtractValue(uint32_t v);
    void multiply(const BigNumber& other);
    void multiplyValue(uint32_t v);
    void square();
    void shiftLeft(size_t bits);
    void shiftRight(size_t bits);
    void setBit(size_t i, bool on);
    // Self becomes self mod divisor; quotient (when given) receives self div divisor.
    void divide(const BigNumber& divisor, BigNumber* quotient);
    void mod(const BigNumber& divisor) { divide(divisor, nullptr); }
    uint32_t modValue(uint32_t v) const;
    void modPow(const BigNumber& exponent, const BigNumber& modulus);
    // 1: self became its inverse modulo modulus; 0: none, self became gcd(self mod modulus, modulus).
    int modInverse(const BigNumber& modulus);
    void gcd(const BigNumber& other);
    void random(size_t bits);
    bool isProbablePrime(int rounds) const;

    size_t limbCount() const { return limbs.size(); }
    const Limb* limbData() const { return limbs.data(); }

private:
    void normalise();
    void plainModPow(BigNumber base, const BigNumber& exponent, const BigNumber& modulus);

    std::vector<Limb> limbs;
};

}  // namespace tessaline
