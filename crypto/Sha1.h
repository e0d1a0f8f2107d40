// SHA-1 (FIPS 180-1). The byte count is 32 bits wide and the length block carries its
// bit count with the upper 32 bits zero, so one context hashes at most 2^29 - 1 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaline {

struct Sha1Context {
    uint32_t h[5];
    uint32_t count;  // bytes hashed so far
    uint8_t block[64];  // the partial block
};

void sha1Init(Sha1Context& context);
void sha1Update(Sha1Context& context, const uint8_t* data, size_t count);
void sha1Final(Sha1Context& context, uint8_t digest[20]);

class Sha1 {
public:
    static constexpr size_t digestSize = 20;
    using Digest = std::array<uint8_t, digestSize>;

    Sha1() { sha1Init(context); }
    void update(const void* data, size_t count) { sha1Update(context, static_cast<const uint8_t*>(data), count); }
    Digest final();
    static Digest digest(const void* data, size_t count);

private:
    Sha1Context context;
};

}  // namespace tessaline
