// The disassembler: an image's chunks as assembly source (header, areas and their
// records, code with generated labels) that assembles back to the same chunks.
#pragma once

#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

namespace qvtool {

std::string disassemble(const std::vector<ImageChunk>& chunks);

// Whether ".chunk NAME" can carry this name: 1 to 4 characters without blanks; a ';'
// would start a comment and a leading ':' would make ".chunk" a label.
bool chunkNameWritable(const std::string& name);

}  // namespace qvtool

}  // namespace tessaline
