// What a machine is given by whoever serves it: the system calls by number, the card
// instruction, and the hooks that reset, shutdown, the cursor variables and the random
// instruction reach. The machine looks entries up here and never names a service; an
// empty call entry is a bad system call, as an unknown number is.
#pragma once

#include <cstdint>

namespace tessaline {

class TerminalMachine;

struct ServiceTable {
    using Call = void (*)(TerminalMachine&);
    using LibraryCall = void (*)(TerminalMachine&, uint8_t function);

    Call call[256] = {};  // sys N
    LibraryCall library[256] = {};  // sys N F: a library and its function byte
    Call cardInstruction = nullptr;  // the card instruction
    // Reset runs after the machine has reset its own state; shutdown closes what the
    // services hold open (at reset and when the machine ends).
    Call reset = nullptr;
    Call shutdown = nullptr;
    // The program changed the cursor variables; x and y count from 0.
    void (*placeCursor)(TerminalMachine&, int x, int y) = nullptr;
    // The random instruction's long.
    uint32_t (*randomLong)() = nullptr;
};

}  // namespace tessaline
