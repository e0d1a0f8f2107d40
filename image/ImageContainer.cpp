/*
 * Writes and reads a container of named chunks that ends in a 16-byte trailer. Because the trailer
 * sits last and holds the length of the records before it, a reader can find the container behind
 * other leading bytes by working back from the end. build writes this form, containerLength only
 * measures it, and parse walks the records forward and copies them out.
 */
#include "image/ImageContainer.h"

#include <cstring>

namespace tessaline {

namespace ImageContainer {
namespace {

void putLong(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t getLong(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> build(const std::vector<ImageChunk>& chunks)
{
    std::vector<uint8_t> out;
    for (const ImageChunk& chunk : chunks) {
        out.insert(out.end(), resourceType, resourceType + 4);
        // Short names are padded with spaces and long ones cut to four characters; parse strips
        // the padding again.
        char name[4] = {' ', ' ', ' ', ' '};
        std::memcpy(name, chunk.name.data(), chunk.name.size() < 4 ? chunk.name.size() : 4);
        out.insert(out.end(), name, name + 4);
        putLong(out, uint32_t(chunk.data.size()));
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    }
    uint32_t recordsLength = uint32_t(out.size());
    putLong(out, uint32_t(chunks.size()));
    putLong(out, recordsLength);
    out.insert(out.end(), trailerMagic, trailerMagic + 8);
    return out;
}

size_t containerLength(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < trailerSize) return 0;
    const uint8_t* trailer = bytes.data() + bytes.size() - trailerSize;
    if (std::memcmp(trailer + 8, trailerMagic, 8) != 0) return 0;
    // The sum is taken in 64 bits so that a stored length near 4 GiB cannot wrap to a small one.
    uint64_t length = uint64_t(getLong(trailer + 4)) + trailerSize;
    return length <= bytes.size() ? size_t(length) : 0;
}

std::optional<std::vector<ImageChunk>> parse(const std::vector<uint8_t>& bytes)
{
    std::vector<ImageChunk> chunks;
    if (bytes.size() < trailerSize) return chunks;
    const uint8_t* trailer = bytes.data() + bytes.size() - trailerSize;
    if (std::memcmp(trailer + 8, trailerMagic, 8) != 0) return chunks;
    uint32_t count = getLong(trailer);
    uint64_t length = getLong(trailer + 4);
    if (length > bytes.size() - trailerSize) return std::nullopt;
    const uint8_t* p = trailer - length;
    uint64_t left = length;
    for (uint32_t i = 0; i < count; ++i) {
        if (left < 12 || std::memcmp(p, resourceType, 4) != 0) return std::nullopt;
        uint32_t size = getLong(p + 8);
        // Once size is at most left - 12, the 32-bit sum 12 + size below cannot wrap, as left
        // starts from a 32-bit length.
        if (left - 12 < size) return std::nullopt;
        ImageChunk chunk;
        chunk.name.assign(reinterpret_cast<const char*>(p + 4), 4);
        while (!chunk.name.empty() && chunk.name.back() == ' ') chunk.name.pop_back();
        chunk.data.assign(p + 12, p + 12 + size);
        chunks.push_back(std::move(chunk));
        p += 12 + size;
        left -= 12 + size;
    }
    // The records must fill the stated length exactly; leftover bytes mean count and length
    // disagree.
    if (left != 0) return std::nullopt;
    return chunks;
}

}  // namespace ImageContainer

}  // namespace tessaline
