// Cipher block chaining with last-block stealing, in place. A field of L >= b bytes
// keeps its length: a short last piece is chained into one more block that is written
// over the last b bytes of the field. The chaining block carries over from call to
// call and always ends as the field's last b bytes.
//
// Cipher provides blockSize, EncryptBlock(uint8_t*) const and DecryptBlock(uint8_t*) const.
// The caller guarantees length >= Cipher::blockSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaline {

template <class Cipher>
void chainEncrypt(const Cipher& cipher, uint8_t* chainingBlock, uint8_t* data, size_t length)
{
    constexpr size_t b = Cipher::blockSize;
    const size_t full = length / b, rest = length % b;
    for (size_t i = 0; i < full; ++i) {
        uint8_t* block = data + i * b;
        for (size_t j = 0; j < b; ++j) chainingBlock[j] ^= block[j];
        cipher.EncryptBlock(chainingBlock);
        memcpy(block, chainingBlock, b);
    }
    if (rest != 0) {
        for (size_t j = 0; j < rest; ++j) chainingBlock[j] ^= data[full * b + j];
        cipher.EncryptBlock(chainingBlock);
        memcpy(data + length - b, chainingBlock, b);
    }
}

template <class Cipher>
void chainDecrypt(const Cipher& cipher, uint8_t* chainingBlock, uint8_t* data, size_t length)
{
    constexpr size_t b = Cipher::blockSize;
    const size_t full = length / b, rest = length % b;
    uint8_t next[b];
    memcpy(next, data + length - b, b);
    if (rest != 0) {
        // The stolen block decrypts to the last full ciphertext block with the tail
        // XORed into its first bytes, which are still stored just before it.
        uint8_t z[b];
        memcpy(z, data + length - b, b);
        cipher.DecryptBlock(z);
        uint8_t* previous = data + (full - 1) * b;
        for (size_t j = 0; j < rest; ++j) {
            data[full * b + j] = z[j] ^ previous[j];
            z[j] = previous[j];
        }
        memcpy(previous, z, b);
    }
    for (size_t i = full; i-- > 0;) {
        uint8_t* block = data + i * b;
        const uint8_t* before = i > 0 ? block - b : chainingBlock;
        uint8_t plain[b];
        memcpy(plain, block, b);
        cipher.DecryptBlock(plain);
        for (size_t j = 0; j < b; ++j) block[j] = plain[j] ^ before[j];
    }
    memcpy(chainingBlock, next, b);
}

}  // namespace tessaline
