/*
 * Checks the random generator against its formula rebuilt from plain SHA-1. The seed is the digest
 * of the fixed block followed by the seeding bytes, and an output block is the digest of that seed
 * followed by a 4-byte counter. The tests compare the generator's bytes with these blocks and
 * follow the counter from one request to the next.
 */
#include "crypto/RandomGenerator.h"
#include "crypto/Sha1.h"
#include "crypto_vectors.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

Sha1::Digest hashOf(const Bytes& a, const Bytes& b)
{
    Sha1 sha;
    sha.update(a.data(), a.size());
    sha.update(b.data(), b.size());
    return sha.final();
}

Bytes seedFor(const Bytes& bytes)
{
    const auto s = hashOf(Bytes(RandomGenerator::fixedBlock, RandomGenerator::fixedBlock + 20), bytes);
    return Bytes(s.begin(), s.end());
}

Bytes block(const Bytes& seed, uint8_t counter)
{
    // The counter is stored least significant byte first. Only its low byte can be set here, so
    // this helper reaches blocks up to 255.
    const auto b = hashOf(seed, {counter, 0, 0, 0});
    return Bytes(b.begin(), b.end());
}

TEST(RandomGenerator, SeededWithALongGivesTheCounterBlocks)
{
    RandomGenerator g;
    const Bytes seedBytes = {1, 0, 0, 0};
    g.seedRandom(seedBytes.data(), seedBytes.size());
    const Bytes seed = seedFor(seedBytes);

    uint8_t first[4];
    // Uses 4 of the block's 20 bytes. The other 16 are not kept, and the next request begins with
    // counter 2.
    g.randomBytes(first, 4);
    EXPECT_EQ(toHex(first, 4), toHex(block(seed, 1).data(), 4));

    // 25 bytes take counters 2 and 3 (the rest of 3 is dropped); one more byte takes 4.
    uint8_t more[25], one;
    g.randomBytes(more, 25);
    g.randomBytes(&one, 1);
    EXPECT_EQ(toHex(more, 20), toHex(block(seed, 2)));
    EXPECT_EQ(toHex(more + 20, 5), toHex(block(seed, 3).data(), 5));
    EXPECT_EQ(one, block(seed, 4)[0]);
}

TEST(RandomGenerator, ReseedingRepeatsTheSequenceAndStartsFromTheEmptySeed)
{
    RandomGenerator fresh, g;
    uint8_t a[30], b[30], c[30];
    fresh.randomBytes(a, 30);
    // A generator that was never seeded behaves as if seeded with no bytes.
    EXPECT_EQ(toHex(a, 20), toHex(block(seedFor({}), 1)));

    const Bytes text = {'a', 'b', 'c'};
    g.seedRandom(text.data(), text.size());
    g.randomBytes(b, 30);
    g.seedRandom(text.data(), text.size());
    g.randomBytes(c, 30);
    EXPECT_EQ(toHex(b, 30), toHex(c, 30));
    EXPECT_NE(toHex(a, 30), toHex(b, 30));
}

}  // namespace

}  // namespace tessaline
