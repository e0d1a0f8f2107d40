// Moving byte strings between the machine's data memory and the crypto libraries.
#pragma once

#include "vm/Machine.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace tessaline {

// The bytes of a (resolved) string, read with 16-bit address arithmetic like every
// string access of the machine.
inline std::vector<uint8_t> stringBytes(const TerminalMachine& machine, StringRef s)
{
    std::vector<uint8_t> bytes(s.length);
    for (size_t i = 0; i < s.length; ++i) bytes[i] = machine.readByteAt(uint16_t(s.address + i));
    return bytes;
}

// Assigns count bytes (at most 254) to the string variable a descriptor names.
inline void assignBytes(TerminalMachine& machine, StringRef target, const uint8_t* bytes, size_t count)
{
    memcpy(machine.stringBuffer, bytes, count);
    machine.assignString(target, uint16_t(count));
}

}  // namespace tessaline
