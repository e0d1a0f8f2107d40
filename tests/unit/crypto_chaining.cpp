// Plain CBC references come from OpenSSL's legacy calls (tests only).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/DesChain.h"
#include "crypto/Rijndael.h"
#include "crypto_vectors.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/des.h>

namespace tessaline {

namespace {

Bytes referenceDesCbc(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    DES_cblock k1, k2, ivBlock;
    memcpy(k1, key.data(), 8);
    memcpy(k2, key.data() + (key.size() == 16 ? 8 : 0), 8);
    memcpy(ivBlock, iv.data(), 8);
    DES_key_schedule s1, s2;
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    Bytes out(data.size());
    if (key.size() == 16)
        DES_ede2_cbc_encrypt(data.data(), out.data(), long(data.size()), &s1, &s2, &ivBlock, DES_ENCRYPT);
    else
        DES_ncbc_encrypt(data.data(), out.data(), long(data.size()), &s1, &ivBlock, DES_ENCRYPT);
    return out;
}

Bytes referenceAesCbc(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    AES_KEY k;
    AES_set_encrypt_key(key.data(), 128, &k);
    Bytes ivCopy = iv, out(data.size());
    AES_cbc_encrypt(data.data(), out.data(), data.size(), &k, ivCopy.data(), AES_ENCRYPT);
    return out;
}

// Fields of length b, b + 1, 2b - 1, 2b, 2b + 1 and more: whole blocks are plain CBC,
// a short tail is chained into one more block over the field's last b bytes; the
// chaining block ends as the field's last b bytes and decryption restores everything.
template <size_t B, class Encrypt, class Decrypt, class Reference>
void checkChaining(const Bytes& key, Encrypt encrypt, Decrypt decrypt, Reference reference)
{
    std::mt19937 rng(6);
    for (size_t length : {B, B + 1, 2 * B - 1, 2 * B, 2 * B + 1, 5 * B + 3, 255 - B}) {
        const Bytes iv = randomBytes(rng, B), plain = randomBytes(rng, length);
        Bytes field = plain, chaining = iv;
        encrypt(chaining.data(), field.data(), length);

        const size_t whole = length / B * B;
        Bytes padded(plain.begin(), plain.begin() + whole);
        if (length % B) padded.insert(padded.end(), plain.begin() + whole, plain.end()), padded.resize(whole + B, 0);
        const Bytes cbc = reference(key, iv, padded);
        EXPECT_EQ(toHex(field.data(), length - B), toHex(cbc.data(), length - B)) << length;
        EXPECT_EQ(toHex(field.data() + length - B, B), toHex(cbc.data() + cbc.size() - B, B)) << length;
        EXPECT_EQ(toHex(chaining), toHex(field.data() + length - B, B)) << length;

        Bytes receiverChaining = iv;
        decrypt(receiverChaining.data(), field.data(), length);
        EXPECT_EQ(toHex(field), toHex(plain)) << length;
        EXPECT_EQ(toHex(receiverChaining), toHex(chaining)) << length;
    }
}

TEST(Chaining, SingleDes)
{
    const Bytes key = fromHex("133457799BBCDFF1");
    checkChaining<8>(
        key, [&](uint8_t* c, uint8_t* d, size_t n) { DesChainEncrypt(key.data(), 8, c, d, n); },
        [&](uint8_t* c, uint8_t* d, size_t n) { DesChainDecrypt(key.data(), 8, c, d, n); }, referenceDesCbc);
}

TEST(Chaining, TripleDes)
{
    const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    checkChaining<8>(
        key, [&](uint8_t* c, uint8_t* d, size_t n) { DesChainEncrypt(key.data(), 16, c, d, n); },
        [&](uint8_t* c, uint8_t* d, size_t n) { DesChainDecrypt(key.data(), 16, c, d, n); }, referenceDesCbc);
}

TEST(Chaining, Aes128)
{
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    Rijndael aes;
    aes.SetKey(key.data(), 4);
    checkChaining<16>(
        key, [&](uint8_t* c, uint8_t* d, size_t n) { AesChainEncrypt(aes, c, d, n); },
        [&](uint8_t* c, uint8_t* d, size_t n) { AesChainDecrypt(aes, c, d, n); }, referenceAesCbc);
}

// Commands and responses chain into each other: a second field continues from the
// chaining block the first one left.
TEST(Chaining, SuccessiveFieldsContinueTheChain)
{
    const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    std::mt19937 rng(7);
    const Bytes iv = randomBytes(rng, 8), first = randomBytes(rng, 13), second = randomBytes(rng, 16);
    Bytes sender = iv, receiver = iv, a = first, b = second;
    DesChainEncrypt(key.data(), 16, sender.data(), a.data(), a.size());
    DesChainEncrypt(key.data(), 16, sender.data(), b.data(), b.size());
    EXPECT_EQ(toHex(referenceDesCbc(key, Bytes(a.end() - 8, a.end()), second)), toHex(b));
    DesChainDecrypt(key.data(), 16, receiver.data(), a.data(), a.size());
    DesChainDecrypt(key.data(), 16, receiver.data(), b.data(), b.size());
    EXPECT_EQ(toHex(a), toHex(first));
    EXPECT_EQ(toHex(b), toHex(second));
    EXPECT_EQ(toHex(receiver), toHex(sender));
}

// ISO/IEC 9797-1 algorithm 1 with padding method 2 is the last block of a zero-IV CBC
// over the data followed by 80 and zeros up to a whole block.
TEST(DesChainMac, IsCbcOfPaddedData)
{
    std::mt19937 rng(8);
    for (size_t keyLength : {8u, 16u})
        for (size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 254u}) {
            const Bytes key = randomBytes(rng, keyLength), data = randomBytes(rng, length);
            Bytes padded = data;
            padded.push_back(0x80);
            while (padded.size() % 8) padded.push_back(0);
            const Bytes cbc = referenceDesCbc(key, Bytes(8, 0), padded);
            uint8_t mac[8];
            DesChainMac(key.data(), keyLength, data.data(), length, mac);
            EXPECT_EQ(toHex(mac, 8), toHex(cbc.data() + cbc.size() - 8, 8)) << keyLength << " " << length;
        }
}

}  // namespace

}  // namespace tessaline
