/*
 * Encrypts and decrypts 8-byte blocks with DES, or with two-key triple DES when the key is long
 * enough. Bit permutations and S-boxes are expanded at compile time into lookup tables, so a block
 * costs table reads, shifts and XORs. A block passes through the initial permutation, one or three
 * sets of sixteen rounds on two 32-bit halves, and the final permutation. The round keys must be
 * set first, and their packing has to match the order in which the round function takes its 6-bit
 * windows.
 */
#include "crypto/Des.h"

#include <array>

namespace tessaline {

namespace {

// Entry i names the input bit that becomes output bit i + 1, counting from 1 at the most
// significant end: output bit 1 is input bit 58. The final permutation is derived from this same
// table.
constexpr uint8_t initialPermutationTable[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                                 62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                                 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                                 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t permutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Each box is four rows of sixteen 4-bit outputs, stored row after row.
constexpr uint8_t sBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// The first 28 entries fill C and the last 28 fill D. Multiples of 8 don't occur, so the lowest
// bit of each key byte has no effect.
constexpr uint8_t permutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t permutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The rotations add up to 28, a full turn of each half.
constexpr uint8_t keyRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit n (1-based, 1 = most significant) of a value of the given width.
constexpr uint64_t bit(int n, int width) { return uint64_t(1) << (width - n); }

// The substitution of box i followed by P, for every 6-bit input of that box.
using SpTables = std::array<std::array<uint32_t, 64>, 8>;
constexpr SpTables makeSpTables()
{
    SpTables t{};
    for (int box = 0; box < 8; ++box)
        for (int in = 0; in < 64; ++in) {
            // The outer two bits of the input choose the row and the inner four the column. Input
            // 011011 gives row 1, column 13, which in box 0 is entry 29, value 5.
            const int row = (in >> 4 & 2) | (in & 1);
            const int column = in >> 1 & 15;
            // Box 0 feeds the top four bits, box 7 the lowest four, as P expects its input.
            const uint32_t s = uint32_t(sBoxes[box][row * 16 + column]) << (28 - 4 * box);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                if (s & bit(permutationP[i], 32)) out |= uint32_t(bit(i + 1, 32));
            // P sends each box's four bits to places of their own, so the entries of different
            // boxes never overlap and can be joined with OR.
            t[box][in] = out;
        }
    return t;
}
constexpr SpTables sp = makeSpTables();

// A 64-bit permutation as the OR of one table entry per input byte.
using ByteTables = std::array<std::array<uint64_t, 256>, 8>;
constexpr ByteTables makeByteTables(bool inverse)
{
    uint8_t source[64] = {};  // source[i]: the input bit that becomes output bit i + 1
    for (int i = 0; i < 64; ++i) {
        // If output i + 1 takes input T[i], the inverse's output T[i] takes input i + 1. For i =
        // 0, T[0] = 58 makes source[57] = 1.
        if (inverse)
            source[initialPermutationTable[i] - 1] = uint8_t(i + 1);
        else
            source[i] = initialPermutationTable[i];
    }
    ByteTables t{};
    for (int i = 0; i < 64; ++i) {
        // Input bit 58 has from = 57, which is byte 7 with mask 0x40. Every value of that byte
        // with the mask set gets the output bit in its entry.
        const int from = source[i] - 1;
        for (int v = 0; v < 256; ++v)
            if (v & (0x80 >> (from % 8))) t[from / 8][v] |= bit(i + 1, 64);
    }
    return t;
}
constexpr ByteTables ipTables = makeByteTables(false);
constexpr ByteTables fpTables = makeByteTables(true);

// Masking the right shift keeps it below 32 when n is 0, where a shift by 32 would be undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }

// f(R, K): the eight groups of the expansion E are 6-bit windows of R rotated left by
// 5 (groups 0, 6, 4, 2 at bits 0, 8, 16, 24) and by 1 (groups 7, 5, 3, 1).
inline uint32_t roundFunction(uint32_t r, const uint32_t key[2])
{
    // After the rotation by 5, the low six bits are bits 32, 1, 2, 3, 4, 5 of R, the window of box
    // 0. The rotation by 1 puts bits 28 to 32 and 1 there, for box 7. The two unused bits above
    // each window are masked off in the lookups.
    const uint32_t x = rotl(r, 5) ^ key[0];
    const uint32_t y = rotl(r, 1) ^ key[1];
    return sp[0][x & 63] | sp[6][x >> 8 & 63] | sp[4][x >> 16 & 63] | sp[2][x >> 24 & 63] | sp[7][y & 63] |
           sp[5][y >> 8 & 63] | sp[3][y >> 16 & 63] | sp[1][y >> 24 & 63];
}

}  // namespace

void DES::SetKey(const uint8_t key[8])
{
    // Key bits count from 1 at the top of the first byte, so bit 57 is the top bit of key[7].
    auto keyBit = [key](int n) { return uint32_t(key[(n - 1) / 8] >> (7 - (n - 1) % 8) & 1); };
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = c << 1 | keyBit(permutedChoice1[i]);
        d = d << 1 | keyBit(permutedChoice1[i + 28]);
    }
    for (int round = 0; round < 16; ++round) {
        // C and D are not reset between rounds, so each round key builds on the rotations of all
        // earlier ones.
        for (int i = 0; i < keyRotations[round]; ++i) {
            // The halves are 28 bits wide in 32-bit variables; the mask drops the bit that the
            // shift moves above them, already brought round by the shift by 27.
            c = (c << 1 | c >> 27) & 0x0FFFFFFF;
            d = (d << 1 | d >> 27) & 0x0FFFFFFF;
        }
        const uint64_t cd = uint64_t(c) << 28 | d;
        uint32_t groups[8] = {};
        // Bit 1 of the joined 56-bit value is at position 55, so choice 14 is read with a shift of
        // 42. Six bits in a row make one box's group.
        for (int i = 0; i < 48; ++i) groups[i / 6] = groups[i / 6] << 1 | uint32_t(cd >> (56 - permutedChoice2[i]) & 1);
        // The groups sit at the same offsets as the windows in roundFunction, so one XOR keys four
        // boxes. Changing either layout means changing both.
        roundKeys[round][0] = groups[0] | groups[6] << 8 | groups[4] << 16 | groups[2] << 24;
        roundKeys[round][1] = groups[7] | groups[5] << 8 | groups[3] << 16 | groups[1] << 24;
    }
}

void DES::InitialPermutation(const uint8_t block[8], uint32_t& left, uint32_t& right)
{
    uint64_t v = 0;
    // Each input byte contributes its own output bits, so eight lookups joined with OR give the
    // whole permutation.
    for (int i = 0; i < 8; ++i) v |= ipTables[i][block[i]];
    left = uint32_t(v >> 32);
    right = uint32_t(v);
}

void DES::FinalPermutation(uint32_t left, uint32_t right, uint8_t block[8])
{
    const uint64_t in = uint64_t(left) << 32 | right;
    uint64_t v = 0;
    // Table i belongs to the i-th byte from the most significant end, whatever the host's byte
    // order.
    for (int i = 0; i < 8; ++i) v |= fpTables[i][in >> (56 - 8 * i) & 0xFF];
    for (int i = 0; i < 8; ++i) block[i] = uint8_t(v >> (56 - 8 * i));
}

void DES::EncryptRounds(uint32_t& left, uint32_t& right) const
{
    uint32_t l = left, r = right;
    // Doing two rounds per pass lets the halves exchange roles without being swapped in between.
    for (int i = 0; i < 16; i += 2) {
        l ^= roundFunction(r, roundKeys[i]);
        r ^= roundFunction(l, roundKeys[i + 1]);
    }
    // The halves leave crossed over, as the final permutation expects them after round 16.
    left = r;
    right = l;
}

void DES::DecryptRounds(uint32_t& left, uint32_t& right) const
{
    uint32_t l = left, r = right;
    // Decryption runs the same rounds with the keys from 15 down to 0, which undoes encryption,
    // crossed halves included.
    for (int i = 15; i > 0; i -= 2) {
        l ^= roundFunction(r, roundKeys[i]);
        r ^= roundFunction(l, roundKeys[i - 1]);
    }
    left = r;
    right = l;
}

void DES::EncryptBlock(uint8_t block[8]) const
{
    uint32_t l, r;
    InitialPermutation(block, l, r);
    EncryptRounds(l, r);
    FinalPermutation(l, r, block);
}

void DES::DecryptBlock(uint8_t block[8]) const
{
    uint32_t l, r;
    InitialPermutation(block, l, r);
    DecryptRounds(l, r);
    FinalPermutation(l, r, block);
}

void DesCipher::SetKey(const uint8_t* key, size_t keyLength)
{
    // A key of 16 bytes or more selects triple operation on its first 16 bytes, with k1 serving
    // the first and third stage. A shorter key must still have 8 bytes, as k1 reads that many.
    triple = keyLength >= 16;
    k1.SetKey(key);
    if (triple) k2.SetKey(key + 8);
}

// Between the ciphers of a triple the final and initial permutations cancel out.
void DesCipher::EncryptBlock(uint8_t block[8]) const
{
    uint32_t l, r;
    DES::InitialPermutation(block, l, r);
    k1.EncryptRounds(l, r);
    // The crossed halves from one stage are just what the next one takes as input. If both keys
    // are equal, the middle stage undoes the first and the result is that of single DES.
    if (triple) {
        k2.DecryptRounds(l, r);
        k1.EncryptRounds(l, r);
    }
    DES::FinalPermutation(l, r, block);
}

void DesCipher::DecryptBlock(uint8_t block[8]) const
{
    uint32_t l, r;
    DES::InitialPermutation(block, l, r);
    k1.DecryptRounds(l, r);
    // The stages of encryption are undone from last to first; as k1 is used at both ends, only the
    // directions differ.
    if (triple) {
        k2.EncryptRounds(l, r);
        k1.DecryptRounds(l, r);
    }
    DES::FinalPermutation(l, r, block);
}

}  // namespace tessaline
