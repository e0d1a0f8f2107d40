// The process's one random generator: SHA-1 in counter mode over a 20-byte seed. It
// never reseeds by itself, so a program that seeds with a fixed value gets a
// repeatable sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

class RandomGenerator {
public:
    // Hashed in front of every seed, so that even an empty seed gives a full-size state.
    static constexpr uint8_t fixedBlock[20] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ',
                                               'r', 'a', 'n', 'd', 'o', 'm', ' ', 'g', 'e', 'n'};

    RandomGenerator() { seedRandom(nullptr, 0); }

    // seed = SHA-1(fixedBlock, bytes); counter = 0.
    void seedRandom(const uint8_t* bytes, size_t count);
    // Each 20-byte block is SHA-1(seed, ++counter as 4 bytes, least significant first);
    // what is left of the last block is dropped.
    void randomBytes(uint8_t* out, size_t count);
    // seedRandom with the calendar time in seconds, least significant byte first: what
    // constructing the machine does.
    void seedWithTime();

private:
    uint8_t seed[20];
    uint32_t counter;
};

// Made on first use with the empty seed; the machine reseeds it with the time.
RandomGenerator& randomGenerator();

}  // namespace tessaline
