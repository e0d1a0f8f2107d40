// The assembler: source text to the chunks of a program image. The language is
// described in docs/assembly.md.
#pragma once

#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

namespace qvtool {

struct AssemblyResult {
    std::vector<ImageChunk> chunks;
    std::vector<std::string> errors;  // "file:line: message"; empty on success
};

AssemblyResult assemble(const std::string& fileName, const std::string& source);

}  // namespace qvtool

}  // namespace tessaline
