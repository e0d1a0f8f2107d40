// Conversions between the curve libraries' byte strings (big-endian) and BigNumber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/BigNumber.h"

namespace tessaline {

namespace ecbytes {

inline BigNumber integerOf(const uint8_t* bytes, size_t n)
{
    BigNumber x;
    x.fromBigEndianBytes(bytes, n);
    return x;
}

inline BigNumber integerOf(const std::vector<uint8_t>& bytes) { return integerOf(bytes.data(), bytes.size()); }

inline std::vector<uint8_t> bytesOf(const BigNumber& x, size_t n)
{
    std::vector<uint8_t> out(n);
    x.toBigEndianBytes(out.data(), n);
    return out;
}

}  // namespace ecbytes

}  // namespace tessaline
