/*
 * Encodes numbers as a tag byte followed by a big-endian value, and converts a real's bit pattern
 * back to a long.
 */
#include "services/TypedItems.h"

#include <cstring>

namespace tessaline {

namespace {

uint8_t putBigEndian(uint8_t tag, uint32_t value, int bytes, uint8_t* out)
{
    out[0] = tag;
    // The highest byte goes first: 300 in two bytes gives 01 2C after the tag.
    for (int i = 0; i < bytes; ++i) out[1 + i] = uint8_t(value >> (8 * (bytes - 1 - i)));
    return uint8_t(bytes + 1);
}

}  // namespace

uint8_t encodeLongItem(int32_t value, uint8_t* out)
{
    if (value >= 0 && value <= 255) return putBigEndian(TypedItem::byteTag, uint32_t(value), 1, out);
    if (value >= -32768 && value <= 32767) return putBigEndian(TypedItem::wordTag, uint32_t(value), 2, out);
    return putBigEndian(TypedItem::longTag, uint32_t(value), 4, out);
}

uint8_t encodeRealItem(uint32_t bits, uint8_t* out) { return putBigEndian(TypedItem::realTag, bits, 4, out); }

int32_t realItemToLong(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // The negated test also catches NaN, which fails both comparisons; 2147483648.0f itself is
    // excluded because it does not fit.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return INT32_MIN;
    return int32_t(value);
}

}  // namespace tessaline
