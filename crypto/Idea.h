// IDEA (Lai and Massey): 128-bit key, 64-bit block, 8.5 rounds; blocks and keys are
// big-endian 16-bit words.
#pragma once

#include <cstdint>

namespace tessaline {

class Idea {
public:
    explicit Idea(const uint8_t key[16]);
    void EncryptBlock(uint8_t block[8]) const;
    void DecryptBlock(uint8_t block[8]) const;

private:
    uint16_t encryptionKeys[52];
    uint16_t decryptionKeys[52];
};

}  // namespace tessaline
