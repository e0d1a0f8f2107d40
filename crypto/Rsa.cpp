/*
 * Generates RSA keys and runs the raw public and private operations, taking and returning
 * big-endian byte strings and computing on BigNumber in between. A private key holds just p, q and
 * e, so the private operation derives its two half-size exponents anew on every call. generateKey
 * picks e so that those inverses exist; with a key that lacks them, the private operation throws
 * RsaError.
 */
#include "crypto/Rsa.h"

namespace tessaline {

namespace rsa {

Bytes toBytes(const BigNumber& x) { return toBytes(x, x.byteLength()); }

Bytes toBytes(const BigNumber& x, size_t length)
{
    Bytes out(length);
    x.toBigEndianBytes(out.data(), length);
    return out;
}

BigNumber fromBytes(const Bytes& bytes)
{
    BigNumber x;
    x.fromBigEndianBytes(bytes.data(), bytes.size());
    return x;
}

int primalityRounds(size_t bits)
{
    // Entry i is the smallest size for which i + 2 rounds are enough: 512 bits first reaches 480,
    // at index 6, and gets 8 rounds. Sizes under 160 get 50.
    static constexpr size_t sizes[] = {1854, 1233, 927, 747, 627, 543, 480, 431, 393, 361, 335,
                                       314,  295,  279, 265, 253, 242, 232, 223, 216, 209, 202,
                                       196,  191,  186, 182, 178, 174, 170, 167, 164, 161, 160};
    for (size_t i = 0; i < std::size(sizes); ++i)
        if (bits >= sizes[i]) return int(i) + 2;
    return 50;
}

bool isPrime(const Bytes& number, int rounds)
{
    if (rounds <= 0) throw RsaError(errArgument);
    return fromBytes(number).isProbablePrime(rounds);
}

namespace {

// Both top bits set, so that the product of two such primes has exactly their summed length.
BigNumber randomPrime(size_t bits)
{
    BigNumber x;
    int rounds = primalityRounds(bits);
    do {
        x.random(bits);
        // generateKey refuses moduli under 16 bits, so bits is at least 8 here and bits - 2 can't
        // wrap.
        x.setBit(bits - 2, true);
    } while (!x.isProbablePrime(rounds));
    return x;
}

BigNumber inverseOrFail(const BigNumber& x, const BigNumber& modulus)
{
    BigNumber r(x);
    if (!r.modInverse(modulus)) throw RsaError(errNoPrivateExponent);
    return r;
}

}  // namespace

PrivateKey generateKey(int bits, int exponentBits)
{
    if (bits <= 15 || bits > 4064) throw RsaError(errKeySize);
    if (exponentBits < 8 || exponentBits > 2032) throw RsaError(errArgument);
    // With an odd size q takes the extra bit: 17 splits into 8 and 9.
    BigNumber p = randomPrime(size_t(bits / 2));
    BigNumber q = randomPrime(size_t((bits + 1) / 2));
    // Equal primes (only likely for the smallest keys) leave no private operation.
    while (q.equals(p)) q = randomPrime(size_t((bits + 1) / 2));
    // phi = pq − p − q + 1 = (p − 1)(q − 1).
    BigNumber phi(p);
    phi.multiply(q);
    phi.subtract(p);
    phi.subtract(q);
    phi.addValue(1);
    BigNumber e, g;
    do {
        e.random(size_t(exponentBits));
        // phi is even, so an even e could never pass the gcd test below.
        e.setBit(0, true);
        g = e;
        g.gcd(phi);
    } while (!g.isValue(1));
    return {toBytes(p), toBytes(q), toBytes(e)};
}

Bytes modulus(const Bytes& p, const Bytes& q)
{
    BigNumber n = fromBytes(p);
    n.multiply(fromBytes(q));
    if (n.byteLength() > 254) throw RsaError(errKeySize);
    return toBytes(n);
}

Bytes publicOperation(const Bytes& x, const Bytes& n, const Bytes& e)
{
    BigNumber r = fromBytes(x);
    r.modPow(fromBytes(e), fromBytes(n));
    // Leading zero bytes are dropped here, so the result can be shorter than n.
    return toBytes(r);
}

BigNumber privateOperation(const BigNumber& x, const BigNumber& p, const BigNumber& q, const BigNumber& e)
{
    // Worked through with p = 5, q = 11, e = 3, x = 2: dp = 3, dq = 7, m1 = 3, m2 = 7. m1 is low,
    // so prime = 11 and other = 5, whose inverse is 9; 9·4 mod 11 = 3, and 3·5 + 3 = 18. Indeed
    // 18³ mod 55 = 2.
    BigNumber pMinus1(p), qMinus1(q);
    pMinus1.subtractValue(1);
    qMinus1.subtractValue(1);
    BigNumber dp = inverseOrFail(e, pMinus1);
    BigNumber dq = inverseOrFail(e, qMinus1);
    BigNumber m1(x), m2(x);
    m1.modPow(dp, p);
    m2.modPow(dq, q);
    // result = low + other·((h·(high − low)) mod prime), with h = other⁻¹ mod prime.
    bool m2Lower = m2.lessThan(m1);
    // Taking the smaller residue away from the larger keeps diff from going negative; prime and
    // other must swap along with them.
    const BigNumber& low = m2Lower ? m2 : m1;
    const BigNumber& high = m2Lower ? m1 : m2;
    const BigNumber& prime = m2Lower ? p : q;
    const BigNumber& other = m2Lower ? q : p;
    BigNumber t = inverseOrFail(other, prime);
    BigNumber diff(high);
    diff.subtract(low);
    t.multiply(diff);
    t.mod(prime);
    t.multiply(other);
    t.add(low);
    BigNumber n(p);
    n.multiply(q);
    t.mod(n);
    return t;
}

Bytes privateOperation(const Bytes& x, const PrivateKey& key)
{
    return toBytes(privateOperation(fromBytes(x), fromBytes(key.p), fromBytes(key.q), fromBytes(key.e)));
}

}  // namespace rsa

}  // namespace tessaline
