// Where a program image comes from: an image file or a bound program (the container at
// the end of the file), a Windows executable with QVIR resources, or a folder of raw chunks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

namespace qvtool {

// An input the tool cannot use, with the exit status it ends with: 1 when the input is a
// damaged Windows executable, 2 for everything else (the tool's usual failure).
class InputError : public std::runtime_error {
public:
    InputError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

// The container to append to a runner. A folder's missing chunk files are left out, so
// that the executor itself reports them.
std::vector<uint8_t> imageContainerOf(const std::string& input);

// The chunks of an image file, a bound program, a Windows executable or a folder.
std::vector<ImageChunk> imageChunksOf(const std::string& input);

}  // namespace qvtool

}  // namespace tessaline
