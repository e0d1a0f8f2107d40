/*
 * Checks the RSA operations against OpenSSL. ReferenceKey makes a key with OpenSSL's big numbers,
 * and its power method applies either exponent, so a block built by one side can be opened by the
 * other. The padding tests do this in both directions. Wrong arguments surface as RsaError, which
 * errorOf turns into a number, while a ciphertext with bad padding gives an empty result without
 * an exception.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the raw padding functions serve as an oracle here
#include "crypto/Rsa.h"

#include "crypto/RandomGenerator.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <memory>

namespace tessaline {

namespace {

using rsa::Bytes;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_free); }

// Writes the number most significant byte first. With length 0 it takes as few bytes as possible,
// so zero becomes an empty vector; otherwise zeros are added in front. The given length must be
// large enough for the number.
Bytes bytes(const BIGNUM* x, size_t length = 0)
{
    Bytes out(length ? length : size_t(BN_num_bytes(x)));
    BN_bn2binpad(x, out.data(), int(out.size()));
    return out;
}

// A key made by OpenSSL, with its private exponent, as the reference for our operations.
struct ReferenceKey {
    // Builds a key from two fresh primes. The modulus has exactly the asked number of bits because
    // OpenSSL sets the two top bits of each prime here; tests that count bytes, such as 368 bits
    // giving k = 46, depend on that.
    explicit ReferenceKey(int bits, unsigned long exponent = 65537)
    {
        BN_CTX* ctx = BN_CTX_new();
        Bn p(BN_new(), BN_free), q(BN_new(), BN_free), e(BN_new(), BN_free), n(BN_new(), BN_free),
            phi(BN_new(), BN_free), d(BN_new(), BN_free), t(BN_new(), BN_free);
        BN_set_word(e.get(), exponent);
        do {
            BN_generate_prime_ex(p.get(), bits / 2, 0, nullptr, nullptr, nullptr);
            BN_generate_prime_ex(q.get(), bits - bits / 2, 0, nullptr, nullptr, nullptr);
            BN_mul(n.get(), p.get(), q.get(), ctx);
            // n - p - q + 1 equals (p - 1)(q - 1), so no further multiplication is needed.
            BN_sub(phi.get(), n.get(), p.get());
            BN_sub(phi.get(), phi.get(), q.get());
            BN_add_word(phi.get(), 1);
        } while (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx));
        // The key given to the code under test holds only the primes and the public exponent, so
        // it has to find the private exponent itself. The reference value is kept apart in d.
        key = {bytes(p.get()), bytes(q.get()), bytes(e.get())};
        // The locals n and d hide the members of the same name, hence the explicit this.
        this->n = bytes(n.get());
        this->d = bytes(d.get());
        BN_CTX_free(ctx);
    }

    // x^y mod n through OpenSSL, k bytes.
    Bytes power(const Bytes& x, const Bytes& y) const
    {
        BN_CTX* ctx = BN_CTX_new();
        Bn r(BN_new(), BN_free);
        BN_mod_exp(r.get(), bn(x).get(), bn(y).get(), bn(n).get(), ctx);
        BN_CTX_free(ctx);
        // Padding to the modulus length keeps leading zeros, which the block comparisons and
        // padding checks rely on.
        return bytes(r.get(), n.size());
    }

    rsa::PrivateKey key;
    Bytes n, d;
};

uint16_t errorOf(const std::function<void()>& f)
{
    // Only RsaError is turned into a number. Another exception passes through and fails the test,
    // and 0 means the call returned.
    try {
        f();
    } catch (const rsa::RsaError& e) {
        return e.libError;
    }
    return 0;
}

// Repeatable test bytes: with start 1 they run 1, 38, 75 and so on, modulo 256. Equal arguments
// give equal bytes, so tests call it again for the expected value.
Bytes sample(size_t length, uint8_t start = 1)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(start + 37 * i);
    return b;
}

TEST(Rsa, RawOperationsAgreeWithOpenSsl)
{
    for (int bits : {512, 1024, 2048}) {
        ReferenceKey ref(bits);
        for (int i = 0; i < 4; ++i) {
            // One byte shorter than the modulus, so the number is below n and can be recovered. In
            // the first round the leading byte is 0.
            Bytes x = sample(ref.n.size() - 1, uint8_t(i * 11));
            Bytes expected = ref.power(x, ref.d);
            // privateOperation drops leading zeros while power keeps them, so the result is padded
            // to the modulus length first. The line below does the reverse and strips x, because
            // publicOperation returns the short form too.
            EXPECT_EQ(rsa::toBytes(rsa::fromBytes(rsa::privateOperation(x, ref.key)), ref.n.size()), expected) << bits;
            EXPECT_EQ(rsa::publicOperation(expected, ref.n, ref.key.e), rsa::toBytes(rsa::fromBytes(x))) << bits;
        }
    }
}

TEST(Rsa, ResultsHaveMinimalLength)
{
    ReferenceKey ref(512);
    EXPECT_EQ(rsa::publicOperation(Bytes{0, 0, 1}, ref.n, ref.key.e), Bytes{1});
    // Empty input counts as the number 0, and the result 0 again has no bytes.
    EXPECT_EQ(rsa::publicOperation(Bytes{}, ref.n, ref.key.e), Bytes{});
    EXPECT_EQ(rsa::modulus(ref.key.p, ref.key.q), ref.n);
    // Two 128-byte factors are refused. Two of 127 bytes are accepted and give a product of 254
    // bytes.
    Bytes big(128, 0xFF);
    EXPECT_EQ(errorOf([&] { rsa::modulus(big, big); }), rsa::errKeySize);
    EXPECT_EQ(rsa::modulus(Bytes(127, 0xFF), Bytes(127, 0xFF)).size(), 254u);
}

TEST(Rsa, PrivateOperationWithoutExponentFails)
{
    // e = 3 shares a factor with p - 1 = 6.
    rsa::PrivateKey key{{7}, {11}, {3}};
    EXPECT_EQ(errorOf([&] { rsa::privateOperation(Bytes{2}, key); }), rsa::errNoPrivateExponent);
    // Here the exponent is not the obstacle: 3 · 7 = 21 leaves 1 modulo 10, so it can be inverted.
    // The refusal comes from the equal primes.
    rsa::PrivateKey equalPrimes{{11}, {11}, {3}};
    EXPECT_EQ(errorOf([&] { rsa::privateOperation(Bytes{2}, equalPrimes); }), rsa::errNoPrivateExponent);
}

TEST(Rsa, PrimalityCallChecksRounds)
{
    // 7 is prime, so the error can only come from asking for zero rounds.
    EXPECT_EQ(errorOf([] { rsa::isPrime({7}, 0); }), rsa::errArgument);
    // 255 is 3 · 5 · 17. The next value takes two bytes, most significant first: 01 01 is 257, a
    // prime.
    EXPECT_FALSE(rsa::isPrime({255}, 1));
    EXPECT_TRUE(rsa::isPrime({0x01, 0x01}, 1));
}

TEST(Rsa, RoundsTable)
{
    struct {
        size_t bits;
        int rounds;
    } rows[] = {{4064, 2}, {1854, 2}, {1853, 3}, {1233, 3}, {1024, 4}, {512, 8}, {160, 34}, {159, 50}, {8, 50}};
    // The rows stand on both sides of several steps, as with 1854 and 1853 bits or 160 and 159.
    // Shorter candidates need more rounds.
    for (auto r : rows) EXPECT_EQ(rsa::primalityRounds(r.bits), r.rounds) << r.bits;
}

TEST(Rsa, SmallestKeyGeneration)
{
    // Keys are random, so the properties are checked on twenty of them.
    for (int i = 0; i < 20; ++i) {
        rsa::PrivateKey key = rsa::generateKey(16, 8);
        ASSERT_EQ(key.p.size(), 1u);
        ASSERT_EQ(key.q.size(), 1u);
        ASSERT_EQ(key.e.size(), 1u);
        // With both top bits set a prime is at least 192, and 192 · 192 = 36864 already needs 16
        // bits, so the modulus cannot come out short.
        EXPECT_EQ(key.p[0] & 0xC0, 0xC0);
        EXPECT_EQ(key.q[0] & 0xC0, 0xC0);
        // The top bit makes the exponent exactly 8 bits long, and the low bit makes it odd. An
        // even one would share the factor 2 with phi.
        EXPECT_EQ(key.e[0] & 0x81, 0x81);
        EXPECT_NE(key.p, key.q);
        // Euclid's algorithm: a ends as the greatest common divisor of the exponent and phi. It
        // must be 1, or no private exponent exists.
        unsigned phi = (key.p[0] - 1u) * (key.q[0] - 1u), a = key.e[0], b = phi;
        while (b) {
            unsigned t = a % b;
            a = b;
            b = t;
        }
        EXPECT_EQ(a, 1u);
        // 0x1234 is 4660, below the smallest possible modulus, and its first byte is not 0, so the
        // round trip gives back the same two bytes.
        Bytes x{0x12, 0x34};
        Bytes n = rsa::modulus(key.p, key.q);
        EXPECT_EQ(rsa::publicOperation(rsa::privateOperation(x, key), n, key.e), x);
    }
}

TEST(Rsa, KeyGenerationLimitsAndSize)
{
    EXPECT_EQ(errorOf([] { rsa::generateKey(15, 8); }), rsa::errKeySize);
    EXPECT_EQ(errorOf([] { rsa::generateKey(4065, 8); }), rsa::errKeySize);
    EXPECT_EQ(errorOf([] { rsa::generateKey(512, 7); }), rsa::errArgument);
    EXPECT_EQ(errorOf([] { rsa::generateKey(512, 2033); }), rsa::errArgument);
    EXPECT_EQ(errorOf([] { rsa::generateKey(10, 2033); }), rsa::errKeySize) << "size is checked first";
    // An odd size cannot be split evenly between the primes, yet the modulus must have exactly 513
    // bits.
    rsa::PrivateKey key = rsa::generateKey(513, 17);
    Bytes n = rsa::modulus(key.p, key.q);
    EXPECT_EQ(rsa::fromBytes(n).bitLength(), 513u);
    EXPECT_EQ(rsa::fromBytes(key.e).bitLength(), 17u);
    Bytes x = sample(60);
    EXPECT_EQ(rsa::publicOperation(rsa::privateOperation(x, key), n, key.e), x);
}

TEST(Rsa, SeededGeneratorRepeatsKeys)
{
    const uint8_t seed[] = {1, 2, 3};
    // generateKey draws from this shared generator, so putting it back to the same seed must
    // produce the same key.
    randomGenerator().seedRandom(seed, sizeof seed);
    rsa::PrivateKey first = rsa::generateKey(256, 16);
    randomGenerator().seedRandom(seed, sizeof seed);
    rsa::PrivateKey second = rsa::generateKey(256, 16);
    EXPECT_EQ(first.p, second.p);
    EXPECT_EQ(first.e, second.e);
}

TEST(Rsa, SignatureBlockAndVerification)
{
    ReferenceKey ref(512);
    Bytes hash = sample(20);
    Bytes signature = rsa::sign(hash, ref.key);
    ASSERT_EQ(signature.size(), 64u);
    // Raising the signature to the public exponent with OpenSSL uncovers the padded block, still
    // with its leading 00.
    Bytes block = ref.power(signature, ref.key.e);
    Bytes expected{0x00, 0x01};
    // 39 bytes are fixed: 00 01 in front, 17 of header and 20 of hash. The rest is FF, here 64 -
    // 39 = 25 bytes.
    expected.insert(expected.end(), 64 - 39, 0xFF);
    expected.insert(expected.end(), std::begin(rsa::signatureHashHeader), std::end(rsa::signatureHashHeader));
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(block, expected);
    EXPECT_TRUE(rsa::verify(hash, ref.n, ref.key.e, signature));
    Bytes otherHash = hash;
    otherHash[19] ^= 1;
    EXPECT_FALSE(rsa::verify(otherHash, ref.n, ref.key.e, signature));
    Bytes forged = signature;
    forged[10] ^= 0x40;
    EXPECT_FALSE(rsa::verify(hash, ref.n, ref.key.e, forged));

    // A hash or signature of the wrong length throws, whereas a well-formed signature that does
    // not match gives false.
    EXPECT_EQ(errorOf([&] { rsa::verify(sample(19), ref.n, ref.key.e, signature); }), rsa::errArgument);
    EXPECT_EQ(errorOf([&] { rsa::verify(hash, ref.n, ref.key.e, sample(63)); }), rsa::errArgument);
    EXPECT_EQ(errorOf([&] { rsa::sign(sample(21), ref.key); }), rsa::errArgument);
}

TEST(Rsa, SigningNeedsRoomForTheBlock)
{
    // 46 - 39 leaves 7 bytes of FF, one fewer than the 8 required; the next key, one byte longer,
    // just fits.
    ReferenceKey small(368);  // k = 46
    EXPECT_EQ(errorOf([&] { rsa::sign(sample(20), small.key); }), rsa::errModulusTooShort);
    ReferenceKey enough(376);  // k = 47: eight bytes FF
    Bytes signature = rsa::sign(sample(20), enough.key);
    EXPECT_EQ(signature.size(), 47u);
    EXPECT_TRUE(rsa::verify(sample(20), enough.n, enough.key.e, signature));
}

TEST(Rsa, Pkcs1EncryptionAgainstOpenSslPadding)
{
    ReferenceKey ref(1024);
    size_t k = ref.n.size();
    // The longest message that fits: 00 02, at least 8 random bytes and a closing 00 take 11
    // bytes, which leaves 117 of 128.
    Bytes message = sample(k - 11);
    Bytes cipher = rsa::encryptPkcs1(message, ref.n, ref.key.e);
    ASSERT_EQ(cipher.size(), k);
    Bytes block = ref.power(cipher, ref.d);
    Bytes recovered(k);
    // OpenSSL's check is handed the block without its leading 00. It returns the message length,
    // or -1 if the padding is bad.
    int length = RSA_padding_check_PKCS1_type_2(recovered.data(), int(k), block.data() + 1, int(k - 1), int(k));
    ASSERT_EQ(length, int(message.size()));
    recovered.resize(size_t(length));
    EXPECT_EQ(recovered, message);
    EXPECT_EQ(rsa::decryptPkcs1(cipher, ref.key), message);

    Bytes theirs(k);
    // The opposite direction: OpenSSL pads and encrypts, and our code must open it.
    RSA_padding_add_PKCS1_type_2(theirs.data(), int(k), sample(5).data(), 5);
    EXPECT_EQ(rsa::decryptPkcs1(ref.power(theirs, ref.key.e), ref.key), sample(5));

    EXPECT_EQ(errorOf([&] { rsa::encryptPkcs1(sample(k - 10), ref.n, ref.key.e); }), rsa::errArgument);
    EXPECT_EQ(errorOf([&] { rsa::decryptPkcs1(sample(k - 1), ref.key); }), rsa::errArgument);
}

TEST(Rsa, Pkcs1DecryptionRejectsBadPadding)
{
    ReferenceKey ref(512);
    size_t k = ref.n.size();
    // Encrypts a hand-made block with OpenSSL, so decryptPkcs1 meets exactly the padding chosen
    // here. The filler 55 is never 0, so the byte at position zero is the only separator; passing
    // k leaves the block without one.
    auto blockWithZeroAt = [&](size_t zero, uint8_t type) {
        Bytes block(k, 0x55);
        block[0] = 0;
        block[1] = type;
        if (zero < k) block[zero] = 0;
        return ref.power(block, ref.key.e);
    };
    // Bytes 2 to 9 are the 8 padding bytes, so a separator at 10 is the earliest allowed and
    // leaves k - 11 = 53 bytes of message.
    EXPECT_EQ(rsa::decryptPkcs1(blockWithZeroAt(10, 2), ref.key), Bytes(k - 11, 0x55));
    // A separator in the last byte is valid and means an empty message, which is not the same as
    // the empty result of a refusal.
    EXPECT_EQ(rsa::decryptPkcs1(blockWithZeroAt(k - 1, 2), ref.key), Bytes{});
    EXPECT_FALSE(rsa::decryptPkcs1(blockWithZeroAt(9, 2), ref.key)) << "seven padding bytes";
    EXPECT_FALSE(rsa::decryptPkcs1(blockWithZeroAt(k, 2), ref.key)) << "no end of padding";
    EXPECT_FALSE(rsa::decryptPkcs1(blockWithZeroAt(20, 1), ref.key)) << "block type 1";
}

TEST(Rsa, OaepAgainstOpenSslPadding)
{
    ReferenceKey ref(512);  // k = 64: messages up to 22 bytes
    size_t k = ref.n.size();
    Bytes label = sample(7, 9);
    // The limit is k - 2 · 20 - 2 = 22 bytes, with 20 the SHA-1 digest size, so 23 is one too
    // many.
    EXPECT_EQ(errorOf([&] { rsa::encryptOaep(sample(23), label, ref.n, ref.key.e); }), rsa::errArgument);
    for (size_t length : {0u, 1u, 22u}) {
        Bytes message = sample(length);
        Bytes cipher = rsa::encryptOaep(message, label, ref.n, ref.key.e);
        ASSERT_EQ(cipher.size(), k);
        Bytes block = ref.power(cipher, ref.d);
        Bytes recovered(k);
        int n = RSA_padding_check_PKCS1_OAEP(recovered.data(), int(k), block.data(), int(k), int(k), label.data(),
                                             int(label.size()));
        ASSERT_EQ(n, int(length));
        recovered.resize(length);
        EXPECT_EQ(recovered, message);
        EXPECT_EQ(rsa::decryptOaep(cipher, label, ref.key), message);
        // A label of equal length but other bytes must not open the message, and it gives an empty
        // result, not an error.
        EXPECT_FALSE(rsa::decryptOaep(cipher, sample(7, 10), ref.key)) << "other label";
    }
    Bytes theirs(k);
    RSA_padding_add_PKCS1_OAEP(theirs.data(), int(k), sample(9).data(), 9, label.data(), int(label.size()));
    EXPECT_EQ(rsa::decryptOaep(ref.power(theirs, ref.key.e), label, ref.key), sample(9));
    EXPECT_EQ(rsa::decryptOaep(rsa::encryptOaep(sample(3), {}, ref.n, ref.key.e), {}, ref.key), sample(3))
        << "empty label";
    // A ciphertext that does not have k bytes is an argument error and throws.
    EXPECT_EQ(errorOf([&] { rsa::decryptOaep(sample(k + 1), label, ref.key); }), rsa::errArgument);
}

}  // namespace

}  // namespace tessaline
