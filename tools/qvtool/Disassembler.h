// The disassembler: an image's chunks as assembly source (header, areas and their
// records, code with generated labels) that assembles back to the same chunks.
#pragma once

#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace qvtool {

std::string disassemble(const std::vector<ImageChunk>& chunks);

}  // namespace qvtool
