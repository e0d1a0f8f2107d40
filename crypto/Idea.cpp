#include "crypto/Idea.h"

namespace tessaline {

namespace {

// Multiplication modulo 2^16 + 1, where the word 0 stands for 2^16.
inline uint16_t multiply(uint16_t a, uint16_t b)
{
    if (a == 0) return uint16_t(0x10001 - b);
    if (b == 0) return uint16_t(0x10001 - a);
    const uint32_t p = uint32_t(a) * b;
    const uint16_t low = uint16_t(p), high = uint16_t(p >> 16);
    return uint16_t(low - high + (low < high ? 1 : 0));
}

// x^(2^16 - 1) is the inverse of x in the group of order 2^16 (0 and 1 are their own).
uint16_t inverse(uint16_t x)
{
    uint16_t result = 1, power = x;
    for (unsigned e = 0xFFFF; e != 0; e >>= 1) {
        if (e & 1) result = multiply(result, power);
        power = multiply(power, power);
    }
    return result;
}

void crypt(const uint16_t k[52], uint8_t block[8])
{
    uint16_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = uint16_t(block[2 * i] << 8 | block[2 * i + 1]);
    for (int round = 0; round < 8; ++round, k += 6) {
        x[0] = multiply(x[0], k[0]);
        x[1] = uint16_t(x[1] + k[1]);
        x[2] = uint16_t(x[2] + k[2]);
        x[3] = multiply(x[3], k[3]);
        const uint16_t t0 = multiply(x[0] ^ x[2], k[4]);
        const uint16_t t1 = multiply(uint16_t(t0 + (x[1] ^ x[3])), k[5]);
        const uint16_t t2 = uint16_t(t0 + t1);
        x[0] ^= t1;
        x[3] ^= t2;
        const uint16_t a = x[1] ^ t2;
        x[1] = x[2] ^ t1;
        x[2] = a;
    }
    // The output transformation undoes the last round's exchange of the middle words.
    const uint16_t y[4] = {multiply(x[0], k[0]), uint16_t(x[2] + k[1]), uint16_t(x[1] + k[2]), multiply(x[3], k[3])};
    for (int i = 0; i < 4; ++i) {
        block[2 * i] = uint8_t(y[i] >> 8);
        block[2 * i + 1] = uint8_t(y[i]);
    }
}

}  // namespace

Idea::Idea(const uint8_t key[16])
{
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | key[i];
        low = low << 8 | key[i + 8];
    }
    for (int i = 0; i < 52; ++i) {
        if (i > 0 && i % 8 == 0) {
            const uint64_t h = high << 25 | low >> 39;
            low = low << 25 | high >> 39;
            high = h;
        }
        const int w = i % 8;
        encryptionKeys[i] = uint16_t((w < 4 ? high >> (48 - 16 * w) : low >> (48 - 16 * (w - 4))) & 0xFFFF);
    }

    // Decryption runs the rounds backwards with inverted keys; the additive keys of the
    // inner rounds trade places because of the exchange of the middle words.
    const uint16_t* e = encryptionKeys;
    uint16_t* d = decryptionKeys;
    for (int round = 0; round <= 8; ++round) {
        const int from = 48 - 6 * round;
        const bool outer = round == 0 || round == 8;
        d[6 * round] = inverse(e[from]);
        d[6 * round + 1] = uint16_t(-e[from + (outer ? 1 : 2)]);
        d[6 * round + 2] = uint16_t(-e[from + (outer ? 2 : 1)]);
        d[6 * round + 3] = inverse(e[from + 3]);
        if (round < 8) {
            d[6 * round + 4] = e[from - 2];
            d[6 * round + 5] = e[from - 1];
        }
    }
}

void Idea::EncryptBlock(uint8_t block[8]) const { crypt(encryptionKeys, block); }
void Idea::DecryptBlock(uint8_t block[8]) const { crypt(decryptionKeys, block); }

}  // namespace tessaline
