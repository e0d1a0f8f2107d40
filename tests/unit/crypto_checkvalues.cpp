/*
 * Checks SessionCrc16 and SessionCrc32 against fixed results for a nine-digit text and against a
 * slow register that handles one bit at a time. Both functions take the running register as their
 * first argument, so the random test also varies the start value and feeds a buffer in two pieces.
 */
#include "crypto/SessionCrc.h"
#include "crypto_vectors.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

// The register as the session formats define it, one bit at a time.
template <class Word>
Word bitwise(Word feedback, Word r, const Bytes& data)
{
    // The byte is a copy and shifts along with the register, so its bits enter lowest first.
    for (uint8_t byte : data)
        for (int i = 0; i < 8; ++i, byte >>= 1) r = ((byte ^ r) & 1) ? Word((r >> 1) ^ feedback) : Word(r >> 1);
    return r;
}

TEST(SessionCrc, CatalogueCheckValues)
{
    const std::string text = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(SessionCrc16(0, p, text.size()), 0x2189);  // CRC-16/KERMIT
    EXPECT_EQ(SessionCrc32(0, p, text.size()), 0x2DFD2D88u);
    EXPECT_EQ(SessionCrc16(0x1234, p, 0), 0x1234);
}

TEST(SessionCrc, MatchesTheBitRegisterAndRunsOnOverPieces)
{
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        const Bytes data = randomBytes(rng, rng() % 300);
        const uint16_t start16 = uint16_t(rng());
        const uint32_t start32 = uint32_t(rng());
        // The modulus must not be 0, so empty data gets a cut of 0.
        const size_t cut = data.empty() ? 0 : rng() % data.size();
        ASSERT_EQ(SessionCrc16(start16, data.data(), data.size()),
                  bitwise<uint16_t>(sessionCrc16Feedback, start16, data));
        ASSERT_EQ(SessionCrc32(start32, data.data(), data.size()),
                  bitwise<uint32_t>(sessionCrc32Feedback, start32, data));
        ASSERT_EQ(SessionCrc32(SessionCrc32(start32, data.data(), cut), data.data() + cut, data.size() - cut),
                  SessionCrc32(start32, data.data(), data.size()));
    }
}

}  // namespace

}  // namespace tessaline
