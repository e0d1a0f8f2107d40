/*
 * AES block encryption and decryption, with lookup tables computed at compile time and two
 * interchangeable implementations: table-driven code and the x86 AES instructions. SetKey must run
 * first; it writes the round keys, the round count and the flag by which EncryptBlock and
 * DecryptBlock choose. Both implementations read the same key bytes. Decryption has its own
 * schedule, stored in order of use, so its loops run forwards just as those of encryption do.
 */
#include "crypto/Rijndael.h"

#include "crypto/ByteOrder.h"
#include "crypto/ChainingMode.h"
#include "crypto/CpuFeatures.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_AES_INSTRUCTIONS 1
#endif

namespace tessaline {

namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t(x << 1 ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t multiply(uint8_t a, uint8_t b)
{
    // Shift-and-add: a doubles while b is consumed from its low bit, so 0x80 times 3 is 0x80 ^
    // 0x1B = 0x9B.
    uint8_t p = 0;
    for (; b != 0; b >>= 1, a = xtime(a))
        if (b & 1) p ^= a;
    return p;
}

// The S-box: the multiplicative inverse in GF(2^8) followed by the affine map.
constexpr std::array<uint8_t, 256> makeSBox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // 0 has no inverse and keeps 0, so its entry is 0x63. For x = 1 the inverse 1 and its four
        // rotations give 0x1F, and 0x1F ^ 0x63 = 0x7C.
        uint8_t inverse = 0;
        for (int y = 1; y < 256 && x != 0; ++y)
            if (multiply(uint8_t(x), uint8_t(y)) == 1) inverse = uint8_t(y);
        uint8_t v = inverse;
        for (int i = 1; i <= 4; ++i) v ^= uint8_t(inverse << i | inverse >> (8 - i));
        s[x] = uint8_t(v ^ 0x63);
    }
    return s;
}
constexpr std::array<uint8_t, 256> sBox = makeSBox();

constexpr std::array<uint8_t, 256> makeInverseSBox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) s[sBox[x]] = uint8_t(x);
    return s;
}
constexpr std::array<uint8_t, 256> inverseSBox = makeInverseSBox();

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}
// n = 0 is split off because shifting a 32-bit value by 32 is undefined, and building table 0 asks
// for it.
constexpr uint32_t rotr(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

// Tables[k][x]: SubBytes then MixColumns for byte x in row k of a column (and the
// inverse for decryption), so that a round is sixteen lookups.
using RoundTables = std::array<std::array<uint32_t, 256>, 4>;
constexpr RoundTables makeRoundTables(bool inverse)
{
    RoundTables t{};
    for (int x = 0; x < 256; ++x) {
        uint32_t w;
        if (inverse) {
            const uint8_t s = inverseSBox[x];
            w = word(multiply(s, 14), multiply(s, 9), multiply(s, 13), multiply(s, 11));
        } else {
            const uint8_t s = sBox[x];
            w = word(multiply(s, 2), s, s, multiply(s, 3));
        }
        // A byte in row k contributes the same column moved down k rows: te[0][0] is 0xC66363A5
        // and te[1][0] is 0xA5C66363.
        for (int k = 0; k < 4; ++k) t[k][x] = rotr(w, 8 * k);
    }
    return t;
}
constexpr RoundTables te = makeRoundTables(false);
constexpr RoundTables td = makeRoundTables(true);

inline uint32_t byteOf(uint32_t w, int k) { return w >> (24 - 8 * k) & 0xFF; }

void encryptPortable(const uint8_t* key, int rounds, uint8_t block[16])
{
    uint32_t s[4], t[4];
    for (int i = 0; i < 4; ++i) s[i] = loadBigEndian32(block + 4 * i) ^ loadBigEndian32(key + 4 * i);
    for (int r = 1; r < rounds; ++r) {
        const uint8_t* k = key + 16 * r;
        // ShiftRows is folded into the indices: row k of column i comes from column i + k. The
        // results go to t because later columns still need the old s.
        for (int i = 0; i < 4; ++i)
            t[i] = te[0][byteOf(s[i], 0)] ^ te[1][byteOf(s[(i + 1) % 4], 1)] ^ te[2][byteOf(s[(i + 2) % 4], 2)] ^
                   te[3][byteOf(s[(i + 3) % 4], 3)] ^ loadBigEndian32(k + 4 * i);
        for (int i = 0; i < 4; ++i) s[i] = t[i];
    }
    // The last round has no MixColumns, so it takes plain S-box bytes instead of the round tables.
    const uint8_t* k = key + 16 * rounds;
    for (int i = 0; i < 4; ++i)
        storeBigEndian32(block + 4 * i, word(sBox[byteOf(s[i], 0)], sBox[byteOf(s[(i + 1) % 4], 1)],
                                             sBox[byteOf(s[(i + 2) % 4], 2)], sBox[byteOf(s[(i + 3) % 4], 3)]) ^
                                            loadBigEndian32(k + 4 * i));
}

void decryptPortable(const uint8_t* key, int rounds, uint8_t block[16])
{
    uint32_t s[4], t[4];
    for (int i = 0; i < 4; ++i) s[i] = loadBigEndian32(block + 4 * i) ^ loadBigEndian32(key + 4 * i);
    for (int r = 1; r < rounds; ++r) {
        const uint8_t* k = key + 16 * r;
        // Rows shift the other way here: row 1 comes from column i + 3, that is i - 1 modulo 4.
        // The key must be the decryption schedule, since td already includes InvMixColumns.
        for (int i = 0; i < 4; ++i)
            t[i] = td[0][byteOf(s[i], 0)] ^ td[1][byteOf(s[(i + 3) % 4], 1)] ^ td[2][byteOf(s[(i + 2) % 4], 2)] ^
                   td[3][byteOf(s[(i + 1) % 4], 3)] ^ loadBigEndian32(k + 4 * i);
        for (int i = 0; i < 4; ++i) s[i] = t[i];
    }
    const uint8_t* k = key + 16 * rounds;
    for (int i = 0; i < 4; ++i)
        storeBigEndian32(block + 4 * i,
                         word(inverseSBox[byteOf(s[i], 0)], inverseSBox[byteOf(s[(i + 3) % 4], 1)],
                              inverseSBox[byteOf(s[(i + 2) % 4], 2)], inverseSBox[byteOf(s[(i + 1) % 4], 3)]) ^
                             loadBigEndian32(k + 4 * i));
}

#ifdef QV_AES_INSTRUCTIONS

__attribute__((target("aes,sse2"))) void encryptInstructions(const uint8_t* key, int rounds, uint8_t block[16])
{
    // This is an aligned load, so the key schedule must lie on a 16-byte boundary; the caller's
    // block has no such requirement and is loaded unaligned.
    auto roundKey = [key](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(key + 16 * r)); };
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), roundKey(0));
    for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, roundKey(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesenclast_si128(s, roundKey(rounds)));
}

__attribute__((target("aes,sse2"))) void decryptInstructions(const uint8_t* key, int rounds, uint8_t block[16])
{
    auto roundKey = [key](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(key + 16 * r)); };
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), roundKey(0));
    for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, roundKey(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesdeclast_si128(s, roundKey(rounds)));
}

#endif

}  // namespace

void Rijndael::SetKey(const uint8_t* key, int words)
{
    // words is the key length in 32-bit words: 4, 6 or 8 give 10, 12 or 14 rounds and 44, 52 or 60
    // schedule words, the last filling w exactly.
    keyLength = 4 * words;
    rounds = words + 6;
    const int total = 4 * (rounds + 1);
    uint32_t w[60] = {};
    for (int i = 0; i < words; ++i) w[i] = loadBigEndian32(key + 4 * i);
    uint8_t roundConstant = 1;
    for (int i = words; i < total; ++i) {
        uint32_t t = w[i - 1];
        auto subWord = [](uint32_t x) {
            return word(sBox[byteOf(x, 0)], sBox[byteOf(x, 1)], sBox[byteOf(x, 2)], sBox[byteOf(x, 3)]);
        };
        if (i % words == 0) {
            // At the start of each key-length group the previous word is rotated by one byte,
            // substituted and combined with a constant that doubles in GF(2^8); with a 128-bit key
            // the tenth and last constant is 0x36.
            t = subWord(t << 8 | t >> 24) ^ uint32_t(roundConstant) << 24;
            roundConstant = xtime(roundConstant);
        } else if (words > 6 && i % words == 4) {
            t = subWord(t);
        }
        w[i] = w[i - words] ^ t;
    }
    for (int i = 0; i < total; ++i) storeBigEndian32(expandedKey + 4 * i, w[i]);

    // InvMixColumns of a round-key word, through the decryption tables: td[k][S[x]]
    // is InvMixColumns of x alone in row k.
    for (int r = 0; r <= rounds; ++r)
        for (int c = 0; c < 4; ++c) {
            // Round keys are taken in reverse, so r = 0 gets the last one. The inner ones need
            // InvMixColumns because decryption adds them after that step; the outer two are added
            // where no such step comes before, so they stay as they are.
            uint32_t v = w[4 * (rounds - r) + c];
            if (r > 0 && r < rounds)
                v = td[0][sBox[byteOf(v, 0)]] ^ td[1][sBox[byteOf(v, 1)]] ^ td[2][sBox[byteOf(v, 2)]] ^
                    td[3][sBox[byteOf(v, 3)]];
            storeBigEndian32(decryptionKey + 16 * r + 4 * c, v);
        }
    useAesInstructions = cpu::hasAesInstructions();
}

void Rijndael::EncryptBlock(uint8_t block[16]) const
{
#ifdef QV_AES_INSTRUCTIONS
    if (useAesInstructions) return encryptInstructions(expandedKey, rounds, block);
#endif
    encryptPortable(expandedKey, rounds, block);
}

void Rijndael::DecryptBlock(uint8_t block[16]) const
{
#ifdef QV_AES_INSTRUCTIONS
    if (useAesInstructions) return decryptInstructions(decryptionKey, rounds, block);
#endif
    decryptPortable(decryptionKey, rounds, block);
}

void AesChainEncrypt(const Rijndael& cipher, uint8_t chainingBlock[16], uint8_t* data, size_t length)
{
    chainEncrypt(cipher, chainingBlock, data, length);
}

void AesChainDecrypt(const Rijndael& cipher, uint8_t chainingBlock[16], uint8_t* data, size_t length)
{
    chainDecrypt(cipher, chainingBlock, data, length);
}

}  // namespace tessaline
