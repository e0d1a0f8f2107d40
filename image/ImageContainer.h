// The container that carries a program image: chunk records followed by a trailer.
// Appended to the executor's own file it is the program's resources; alone in a file
// it is an image file. Layout in docs/image-format.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct ImageChunk {
    std::string name;  // up to 4 characters: VERS, VMTP, CODE, DATA, EEPR
    std::vector<uint8_t> data;
};

namespace ImageContainer {

constexpr char resourceType[5] = "QVIR";
constexpr char trailerMagic[9] = "QVIMAGE1";
constexpr size_t trailerSize = 16;

// Encodes the chunks as a container.
std::vector<uint8_t> build(const std::vector<ImageChunk>& chunks);

// Length of the container at the end of the bytes (records + trailer), or 0 if the
// bytes do not end with a trailer.
size_t containerLength(const std::vector<uint8_t>& bytes);

// Decodes the container at the end of the bytes. No trailer gives an empty list;
// a trailer whose records do not fit gives no value.
std::optional<std::vector<ImageChunk>> parse(const std::vector<uint8_t>& bytes);

}  // namespace ImageContainer

}  // namespace tessaline
