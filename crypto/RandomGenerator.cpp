/*
 * Output depends only on the seed and on how many blocks have been drawn since seeding; seeding
 * replaces the whole state instead of mixing into it.
 */
#include "crypto/RandomGenerator.h"

#include "crypto/ByteOrder.h"
#include "crypto/Sha1.h"

#include <cstring>
#include <ctime>

namespace tessaline {

void RandomGenerator::seedRandom(const uint8_t* bytes, size_t count)
{
    Sha1 sha;
    sha.update(fixedBlock, sizeof fixedBlock);
    sha.update(bytes, count);
    const Sha1::Digest d = sha.final();
    memcpy(seed, d.data(), sizeof seed);
    counter = 0;
}

void RandomGenerator::randomBytes(uint8_t* out, size_t count)
{
    // The counter runs on across calls: after seeding, 25 bytes take blocks 1 and 2, and the next
    // call starts at block 3. A count of 0 draws nothing.
    while (count > 0) {
        uint8_t counterBytes[4];
        storeLittleEndian32(counterBytes, ++counter);
        Sha1 sha;
        sha.update(seed, sizeof seed);
        sha.update(counterBytes, sizeof counterBytes);
        const Sha1::Digest block = sha.final();
        const size_t take = count < block.size() ? count : block.size();
        memcpy(out, block.data(), take);
        out += take;
        count -= take;
    }
}

void RandomGenerator::seedWithTime()
{
    uint8_t seconds[4];
    storeLittleEndian32(seconds, uint32_t(std::time(nullptr)));
    seedRandom(seconds, sizeof seconds);
}

RandomGenerator& randomGenerator()
{
    static RandomGenerator generator;
    return generator;
}

}  // namespace tessaline
