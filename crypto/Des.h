// DES (FIPS 46-3) and two-key triple DES on single 8-byte blocks; the first byte of a
// block holds its most significant bits. Key parity bits are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

class DES {
public:
    void SetKey(const uint8_t key[8]);
    void EncryptBlock(uint8_t block[8]) const;
    void DecryptBlock(uint8_t block[8]) const;

    // The sixteen rounds on the two halves of a block that has been through the initial
    // permutation; the halves come back swapped, ready for the final permutation or
    // for the next cipher of a triple.
    void EncryptRounds(uint32_t& left, uint32_t& right) const;
    void DecryptRounds(uint32_t& left, uint32_t& right) const;

    static void InitialPermutation(const uint8_t block[8], uint32_t& left, uint32_t& right);
    static void FinalPermutation(uint32_t left, uint32_t right, uint8_t block[8]);

private:
    // Each round key's eight 6-bit groups, arranged in two words so that the round can
    // pick them with shifts of 0, 8, 16 and 24 (see the round function).
    uint32_t roundKeys[16][2];
};

// Single DES under an 8-byte key or two-key triple DES (E K1, D K2, E K1) under a
// 16-byte key; the schedules are made once for the object's life.
class DesCipher {
public:
    DesCipher() = default;
    DesCipher(const uint8_t* key, size_t keyLength) { SetKey(key, keyLength); }
    // keyLength is 8 or 16.
    void SetKey(const uint8_t* key, size_t keyLength);

    static constexpr size_t blockSize = 8;
    void EncryptBlock(uint8_t block[8]) const;
    void DecryptBlock(uint8_t block[8]) const;

private:
    DES k1, k2;
    bool triple = false;
};

}  // namespace tessaline
