// Library 192: pausing, the clock, time differences, the bell, shell commands and the
// session check values (functions 100-107); the raw reader functions (240, 241) live
// with the card services.
#pragma once

#include <cstdint>

namespace tessaline {

class TerminalMachine;

// Functions 240 and 241 of library 192 (services/ReaderLibrary.cpp); any other number
// raises pcBadLibraryCall.
void readerLibraryFunction(TerminalMachine& machine, uint8_t function);

}  // namespace tessaline
