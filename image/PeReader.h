// Reads a program image out of a Windows executable (PE32 or PE32+) that carries the
// chunks as resources of type QVIR, the way the kit's compiler delivers programs.
// The file is untrusted input: every offset, count and size is checked against the
// bytes before it is used, so a damaged file is an error with a message, never a crash.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

class PeFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace PeReader {

// True when the bytes start like a Windows executable ("MZ"); nothing else is checked.
bool looksLikeExecutable(const std::vector<uint8_t>& bytes);

// The chunks VERS, VMTP, CODE, DATA and EEPR, in that order, from the executable's QVIR
// resources; a chunk the executable lacks is left out, so that the executor reports it.
// Throws PeFormatError when the file is damaged or carries no QVIR resource at all.
std::vector<ImageChunk> readImage(const std::vector<uint8_t>& bytes);

}  // namespace PeReader

}  // namespace tessaline
