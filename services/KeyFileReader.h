// Key files for call 73, read whole before anything reaches the machine; the grammar is
// crypto/KeyFileGrammar.h.
#pragma once

#include <cstdio>

#include "crypto/KeyFileGrammar.h"

namespace tessaline {

// Reads the file into contents (emptied first when clear is set). Raises file error 4
// when the file cannot be opened and 37 for any syntax error or value out of range;
// the file is closed either way.
void readKeyFile(KeyFileContents& contents, const char* name, bool clear);
// The same on an open stream, which stays open.
void readKeyFile(KeyFileContents& contents, FILE* file);

}  // namespace tessaline
