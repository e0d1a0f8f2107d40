// MD5 (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaline {

struct Md5Context {
    uint32_t count[2];  // bytes hashed so far: low half, high half
    uint32_t h[4];
    uint8_t block[64];  // the partial block
};

void md5Init(Md5Context& context);
void md5Update(Md5Context& context, const uint8_t* data, size_t count);
void md5Final(Md5Context& context, uint8_t digest[16]);

class Md5 {
public:
    static constexpr size_t digestSize = 16;
    using Digest = std::array<uint8_t, digestSize>;

    Md5() { md5Init(context); }
    void update(const void* data, size_t count) { md5Update(context, static_cast<const uint8_t*>(data), count); }
    Digest final();
    static Digest digest(const void* data, size_t count);

private:
    Md5Context context;
};

}  // namespace tessaline
