// The reference results come from OpenSSL's legacy single-block calls (tests only).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/CpuFeatures.h"
#include "crypto/Des.h"
#include "crypto/Idea.h"
#include "crypto/Rijndael.h"
#include "crypto_vectors.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/des.h>

namespace tessaline {

namespace {

struct Known {
    Bytes key, plain, cipher;
};

// Turns the hex fields of a vector file into bytes. Key lengths differ between records, and the
// tests choose the variant from them.
std::vector<Known> known(const char* file)
{
    std::vector<Known> out;
    for (const auto& v : readVectors(file))
        out.push_back({fromHex(v.at("key")), fromHex(v.at("plain")), fromHex(v.at("cipher"))});
    return out;
}

TEST(Des, PublishedVectorsBothWays)
{
    for (const auto& v : known("des.vec")) {
        const DesCipher cipher(v.key.data(), v.key.size());
        // One block is worked on in place. Decrypting brings back the plain text, which the
        // single-key class below then starts from.
        Bytes block = v.plain;
        cipher.EncryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.cipher)) << toHex(v.key);
        cipher.DecryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.plain)) << toHex(v.key);
        // An 8-byte key means single DES, which the DES class must compute exactly as DesCipher
        // does.
        if (v.key.size() == 8) {
            DES des;
            des.SetKey(v.key.data());
            des.EncryptBlock(block.data());
            EXPECT_EQ(toHex(block), toHex(v.cipher));
            des.DecryptBlock(block.data());
            EXPECT_EQ(toHex(block), toHex(v.plain));
        }
    }
}

TEST(Des, RandomKeysAndBlocksMatchReference)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        const Bytes key = randomBytes(rng, 16);
        Bytes block = randomBytes(rng, 8);
        // DES_cblock is an array type whose address the reference calls take, so the bytes are
        // copied in.
        DES_cblock k1, k2, in, single, triple;
        memcpy(k1, key.data(), 8);
        memcpy(k2, key.data() + 8, 8);
        memcpy(in, block.data(), 8);
        DES_key_schedule s1, s2;
        // Random keys mostly lack the odd parity that the checking call demands, so the unchecked
        // one is used.
        DES_set_key_unchecked(&k1, &s1);
        DES_set_key_unchecked(&k2, &s2);
        DES_ecb_encrypt(&in, &single, &s1, DES_ENCRYPT);
        // Two-key triple DES encrypts with the first half, decrypts with the second and encrypts
        // with the first again. DesCipher selects it for a 16-byte key.
        DES_ecb2_encrypt(&in, &triple, &s1, &s2, DES_ENCRYPT);

        Bytes a = block, b = block;
        DesCipher(key.data(), 8).EncryptBlock(a.data());
        DesCipher(key.data(), 16).EncryptBlock(b.data());
        ASSERT_EQ(toHex(a), toHex(single, 8));
        ASSERT_EQ(toHex(b), toHex(triple, 8));
    }
}

// Runs every AES test once with processor extensions forbidden and once with them allowed. The
// switch is global, so TearDown allows them again for the tests that follow.
class AesBothPaths : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu::setExtensionsAllowed(GetParam()); }
    void TearDown() override { cpu::setExtensionsAllowed(true); }
};

INSTANTIATE_TEST_SUITE_P(ProcessorExtensions, AesBothPaths, testing::Bool());

TEST_P(AesBothPaths, PublishedVectorsBothWays)
{
    for (const auto& v : known("aes.vec")) {
        Rijndael aes;
        // SetKey counts the key in 32-bit words, so a 16-byte key is passed as 4.
        aes.SetKey(v.key.data(), int(v.key.size() / 4));
        Bytes block = v.plain;
        aes.EncryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.cipher)) << v.key.size();
        aes.DecryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.plain)) << v.key.size();
    }
}

TEST_P(AesBothPaths, RandomKeysAndBlocksMatchReference)
{
    std::mt19937 rng(4);
    for (int i = 0; i < 1500; ++i) {
        // Cycles through 4, 6 and 8 words, which are keys of 128, 192 and 256 bits; OpenSSL wants
        // the bits, 32 * words.
        const int words = 4 + 2 * (i % 3);
        const Bytes key = randomBytes(rng, size_t(4 * words));
        const Bytes block = randomBytes(rng, 16);
        AES_KEY reference;
        AES_set_encrypt_key(key.data(), 32 * words, &reference);
        uint8_t expected[16];
        AES_encrypt(block.data(), expected, &reference);

        Rijndael aes;
        aes.SetKey(key.data(), words);
        Bytes b = block;
        aes.EncryptBlock(b.data());
        ASSERT_EQ(toHex(b), toHex(expected, 16));
        aes.DecryptBlock(b.data());
        ASSERT_EQ(toHex(b), toHex(block));
    }
}

TEST(Idea, PublishedVectorAndRoundTrips)
{
    for (const auto& v : known("idea.vec")) {
        const Idea idea(v.key.data());
        Bytes block = v.plain;
        idea.EncryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.cipher));
        idea.DecryptBlock(block.data());
        EXPECT_EQ(toHex(block), toHex(v.plain));
    }
    // Keys and blocks full of the words 0 and 1 take the multiplication's special cases.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        Bytes key = randomBytes(rng, 16), block = randomBytes(rng, 8);
        // Odd passes zero about a third of the key bytes and set each 16-bit block word to 0x0000
        // or 0xFFFF. IDEA multiplies modulo 65537 with 0 standing for 65536, so zero words need
        // separate handling.
        if (i % 2) {
            for (auto& b : key) b = (rng() % 3 == 0) ? 0 : b;
            for (size_t j = 0; j < block.size(); j += 2) block[j] = block[j + 1] = uint8_t(rng() % 2 ? 0 : 0xFF);
        }
        const Idea idea(key.data());
        Bytes b = block;
        idea.EncryptBlock(b.data());
        // No reference result is at hand for these keys, so the check is that decryption undoes
        // encryption.
        idea.DecryptBlock(b.data());
        ASSERT_EQ(toHex(b), toHex(block));
    }
}

}  // namespace

}  // namespace tessaline
