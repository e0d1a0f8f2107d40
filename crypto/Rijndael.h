// AES (FIPS-197) with 128-, 192- and 256-bit keys on single 16-byte blocks. Uses the
// processor's AES instructions when it has them, table-driven rounds otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

class Rijndael {
public:
    // words = 4, 6 or 8 (AES-128, -192, -256; 10, 12, 14 rounds).
    void SetKey(const uint8_t* key, int words);
    void EncryptBlock(uint8_t block[16]) const;
    void DecryptBlock(uint8_t block[16]) const;

    static constexpr size_t blockSize = 16;

private:
    int rounds = 0;
    int keyLength = 0;
    bool useAesInstructions = false;
    // Round keys in FIPS-197 byte order, and those of the equivalent inverse cipher
    // (in reverse order, the inner ones through InvMixColumns).
    alignas(16) uint8_t expandedKey[15 * 16];
    alignas(16) uint8_t decryptionKey[15 * 16];
};

// Chaining with last-block stealing (crypto/ChainingMode.h); length >= 16.
void AesChainEncrypt(const Rijndael& cipher, uint8_t chainingBlock[16], uint8_t* data, size_t length);
void AesChainDecrypt(const Rijndael& cipher, uint8_t chainingBlock[16], uint8_t* data, size_t length);

}  // namespace tessaline
