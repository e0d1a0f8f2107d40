// The reference digests come from the legacy one-shot calls, kept for tests only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/CpuFeatures.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "crypto_vectors.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace tessaline {

namespace {

// Feeds the vector's text to one hash object as many times as its repeat count says, so a very
// long message can be kept as a short text and a number. A count of 0 would hash the empty
// message.
template <class Hash>
void checkPublishedVectors(const char* file)
{
    for (const auto& v : readVectors(file)) {
        Hash h;
        const std::string& text = v.at("text");
        for (long i = std::stol(v.at("repeat")); i > 0; --i) h.update(text.data(), text.size());
        EXPECT_EQ(toHex(h.final()), v.at("digest")) << text;
    }
}

TEST(Sha1, PublishedVectors) { checkPublishedVectors<Sha1>("sha1.vec"); }
TEST(Md5, PublishedVectors) { checkPublishedVectors<Md5>("md5.vec"); }

// Random messages of every length around the block and padding boundaries, fed in
// random pieces, against the reference digests.
class HashBothPaths : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu::setExtensionsAllowed(GetParam()); }
    // Puts the extensions back on, so the false half of the parameter pair does not carry over
    // into tests that run later.
    void TearDown() override { cpu::setExtensionsAllowed(true); }
};

INSTANTIATE_TEST_SUITE_P(ProcessorExtensions, HashBothPaths, testing::Bool());

TEST_P(HashBothPaths, RandomMessagesInPiecesMatchReference)
{
    std::mt19937 rng(1);
    // Lengths 0 to 299 pass the padding boundary several times: with 55 bytes in the last block
    // the 0x80 byte and the 8-byte length still fit (55 + 1 + 8 = 64), with 56 they need another
    // block.
    for (size_t length = 0; length < 300; ++length) {
        const Bytes message = randomBytes(rng, length);
        Sha1 sha;
        Md5 md5;
        for (size_t at = 0; at < length;) {
            // A piece has 0 to 69 bytes, so empty updates occur as well as pieces longer than a
            // block; the minimum keeps the last one inside the message.
            const size_t piece = std::min<size_t>(rng() % 70, length - at);
            sha.update(message.data() + at, piece);
            md5.update(message.data() + at, piece);
            at += piece;
        }
        uint8_t expectedSha[20], expectedMd5[16];
        SHA1(message.data(), length, expectedSha);
        MD5(message.data(), length, expectedMd5);
        ASSERT_EQ(toHex(sha.final()), toHex(expectedSha, 20)) << length;
        ASSERT_EQ(toHex(md5.final()), toHex(expectedMd5, 16)) << length;
    }
}

TEST_P(HashBothPaths, LargeMessageMatchesReference)
{
    std::mt19937 rng(2);
    // One MiB is 16384 whole 64-byte blocks handed over in a single call.
    const Bytes message = randomBytes(rng, 1 << 20);
    uint8_t expected[20];
    SHA1(message.data(), message.size(), expected);
    EXPECT_EQ(toHex(Sha1::digest(message.data(), message.size())), toHex(expected, 20));
}

}  // namespace

}  // namespace tessaline
