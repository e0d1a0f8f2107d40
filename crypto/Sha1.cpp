/*
 * Computes SHA-1 over data that may arrive in pieces. sha1Init sets the starting state, sha1Update
 * compresses whole blocks and keeps the rest in the context, and sha1Final pads and writes the
 * digest. Blocks go through compress, which picks the processor's SHA instructions or the portable
 * rounds; both update h in place and give the same result. Finishing changes h, so a context needs
 * sha1Init before it is used for another message.
 */
#include "crypto/Sha1.h"

#include "crypto/ByteOrder.h"
#include "crypto/CpuFeatures.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_SHA_INSTRUCTIONS 1
#endif

namespace tessaline {

namespace {

// n must be 1 to 31: 0 would shift right by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Rounds unrolled five at a time so that the five working variables never move: each
// round's roles rotate through them. The schedule is a ring of sixteen words.
#define SHA1_W(t) (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Only e and b change. The next round's shifted argument order does the renaming that would
// otherwise cost five moves.
#define SHA1_ROUND(a, b, c, d, e, f, k, wt) \
    do {                                    \
        e += rotl(a, 5) + (f) + (k) + (wt); \
        b = rotl(b, 30);                    \
    } while (0)
// Takes the bits of c where b is 1 and those of d where it is 0, without needing a NOT.
#define SHA1_CH(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_PARITY(b, c, d) (b ^ c ^ d)
#define SHA1_MAJ(b, c, d) ((b & c) | (d & (b | c)))
// After five rounds the names are back in their first roles, so calls can follow one another and t
// can advance by 5.
#define SHA1_FIVE(F, k, t, W)                             \
    SHA1_ROUND(a, b, c, d, e, F(b, c, d), k, W(t));       \
    SHA1_ROUND(e, a, b, c, d, F(a, b, c), k, W((t) + 1)); \
    SHA1_ROUND(d, e, a, b, c, F(e, a, b), k, W((t) + 2)); \
    SHA1_ROUND(c, d, e, a, b, F(d, e, a), k, W((t) + 3)); \
    SHA1_ROUND(b, c, d, e, a, F(c, d, e), k, W((t) + 4))
#define SHA1_LOADED(t) w[t]

void compressPortable(uint32_t h[5], const uint8_t* data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int t = 0; t < 16; ++t) w[t] = loadBigEndian32(data + 4 * t);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        SHA1_FIVE(SHA1_CH, 0x5A827999, 0, SHA1_LOADED);
        SHA1_FIVE(SHA1_CH, 0x5A827999, 5, SHA1_LOADED);
        SHA1_FIVE(SHA1_CH, 0x5A827999, 10, SHA1_LOADED);
        // Round 15 uses the last loaded word. From 16 on, SHA1_W overwrites the word sixteen back:
        // w[0] is rebuilt from w[13], w[8], w[2] and itself. Rounds must therefore ask for their
        // words once each and in order.
        SHA1_ROUND(a, b, c, d, e, SHA1_CH(b, c, d), 0x5A827999, w[15]);
        SHA1_ROUND(e, a, b, c, d, SHA1_CH(a, b, c), 0x5A827999, SHA1_W(16));
        SHA1_ROUND(d, e, a, b, c, SHA1_CH(e, a, b), 0x5A827999, SHA1_W(17));
        SHA1_ROUND(c, d, e, a, b, SHA1_CH(d, e, a), 0x5A827999, SHA1_W(18));
        SHA1_ROUND(b, c, d, e, a, SHA1_CH(c, d, e), 0x5A827999, SHA1_W(19));
        for (int t = 20; t < 40; t += 5) {
            SHA1_FIVE(SHA1_PARITY, 0x6ED9EBA1, t, SHA1_W);
        }
        for (int t = 40; t < 60; t += 5) {
            SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDC, t, SHA1_W);
        }
        for (int t = 60; t < 80; t += 5) {
            SHA1_FIVE(SHA1_PARITY, 0xCA62C1D6, t, SHA1_W);
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#ifdef QV_SHA_INSTRUCTIONS

// Twenty groups of four rounds; group g's message words follow from the four before it.
template <int G>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void shaGroup(__m128i& abcd, __m128i& e,
                                                                                __m128i msg[4])
{
    if constexpr (G >= 4) {
        // Slot G % 4 still holds the words of group G - 4, which the new ones replace.
        msg[G % 4] = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(msg[G % 4], msg[(G + 1) % 4]), msg[(G + 2) % 4]), msg[(G + 3) % 4]);
    }
    // Group 0 gets E ready-made. Later, e holds ABCD from before the previous group, and sha1nexte
    // rotates its A by 30 to give the current E while adding the message words.
    const __m128i roundInput = G == 0 ? _mm_add_epi32(e, msg[0]) : _mm_sha1nexte_epu32(e, msg[G % 4]);
    // Must precede the rounds, which overwrite the value the next group derives its E from.
    e = abcd;
    // G / 5 selects the function and constant, which change every 20 rounds: groups 0 to 4 use 0,
    // 5 to 9 use 1.
    abcd = _mm_sha1rnds4_epu32(abcd, roundInput, G / 5);
    if constexpr (G < 19) shaGroup<G + 1>(abcd, e, msg);
}

__attribute__((target("sha,sse4.1,ssse3"))) void compressSha(uint32_t h[5], const uint8_t* data, size_t blocks)
{
    // Reversing all 16 bytes makes the words big-endian and puts the first in the top lane, where
    // the SHA instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // 0x1B reverses the four lanes, so A is on top; the same shuffle restores the order at the
    // end. E likewise sits in lane 3.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        __m128i e = e0;
        shaGroup<0>(abcd, e, msg);
        // e now holds the ABCD value from before the last group; its A rotated gives E.
        e0 = _mm_sha1nexte_epu32(e, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#endif

void compress(uint32_t h[5], const uint8_t* data, size_t blocks)
{
#ifdef QV_SHA_INSTRUCTIONS
    // The check has to stay in front: compressSha is built for instructions that other x86
    // processors reject.
    if (cpu::hasShaInstructions()) return compressSha(h, data, blocks);
#endif
    compressPortable(h, data, blocks);
}

}  // namespace

void sha1Init(Sha1Context& context)
{
    context.h[0] = 0x67452301;
    context.h[1] = 0xEFCDAB89;
    context.h[2] = 0x98BADCFE;
    context.h[3] = 0x10325476;
    context.h[4] = 0xC3D2E1F0;
    context.count = 0;
}

void sha1Update(Sha1Context& context, const uint8_t* data, size_t count)
{
    // Also keeps a null pointer with no data away from memcpy.
    if (count == 0) return;
    size_t used = context.count % 64;
    context.count += uint32_t(count);
    if (used > 0) {
        // With 60 bytes held and 10 new ones, 4 complete the block, which is compressed, and the
        // other 6 are kept at its start.
        const size_t take = count < 64 - used ? count : 64 - used;
        memcpy(context.block + used, data, take);
        data += take;
        count -= take;
        if (used + take < 64) return;
        compress(context.h, context.block, 1);
    }
    // Under 64 remaining bytes this passes 0 blocks, which leaves h unchanged.
    compress(context.h, data, count / 64);
    memcpy(context.block, data + count / 64 * 64, count % 64);
}

void sha1Final(Sha1Context& context, uint8_t digest[20])
{
    const uint32_t bits = context.count << 3;
    const size_t used = context.count % 64;
    uint8_t tail[128] = {};
    memcpy(tail, context.block, used);
    tail[used] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: 55 held bytes still fit in one block, 56
    // take a second.
    const size_t length = used < 56 ? 64 : 128;
    // The bit count fills the low half of the length field and the upper half stays zero, which
    // covers messages below 2^29 bytes.
    storeBigEndian32(tail + length - 4, bits);
    compress(context.h, tail, length / 64);
    for (int i = 0; i < 5; ++i) storeBigEndian32(digest + 4 * i, context.h[i]);
}

Sha1::Digest Sha1::final()
{
    Digest d;
    sha1Final(context, d.data());
    return d;
}

Sha1::Digest Sha1::digest(const void* data, size_t count)
{
    Sha1 sha;
    sha.update(data, count);
    return sha.final();
}

}  // namespace tessaline
