// The program-image loader: fills a machine from the image carried in the executor's
// own file (or the container a test gives).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tessaline {

class TerminalMachine;

// Checks the image's chunks and gives the machine its code, data and EEPROM areas and
// the registers they fix; a fault is the FileException of its load error code.
void loadImage(TerminalMachine& m);

// The file whose appended container holds the program's resources.
const char* imageSourcePath();

// Takes the resources from this container instead of the executor's own file (for
// tests and the loader's fuzz target).
void useImageContainer(const std::vector<uint8_t>& container);

// The bytes and size of the named chunk of the executor's own image; throws
// FileException 105 when it is missing or empty and 8 when it cannot be read.
std::pair<const uint8_t*, uint32_t> readImageChunk(const char* name);

// Throws the FatalError that reports a load error code; code 0 returns.
void loadErrorMessage(uint8_t code, const char* imageName, const char* kindName);

}  // namespace tessaline
