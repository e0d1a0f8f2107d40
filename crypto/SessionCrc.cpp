#include "crypto/SessionCrc.h"

#include <array>

namespace tessaline {

namespace {

// The register after eight bit steps over a zero byte, for each low byte of it: one
// lookup then does a whole byte.
template <class Word, Word feedback>
constexpr std::array<Word, 256> makeTable()
{
    std::array<Word, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        Word r = Word(v);
        for (int i = 0; i < 8; ++i) r = (r & 1) ? Word((r >> 1) ^ feedback) : Word(r >> 1);
        t[v] = r;
    }
    return t;
}

constexpr auto table16 = makeTable<uint16_t, sessionCrc16Feedback>();
constexpr auto table32 = makeTable<uint32_t, sessionCrc32Feedback>();

}  // namespace

uint16_t SessionCrc16(uint16_t crc, const uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i) crc = uint16_t((crc >> 8) ^ table16[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t SessionCrc32(uint32_t crc, const uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ table32[(crc ^ data[i]) & 0xFF];
    return crc;
}

}  // namespace tessaline
