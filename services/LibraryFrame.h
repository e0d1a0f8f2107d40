// A library call's arguments: slots just below sp, each named by its offset (the slot
// starts at sp minus it), read and written in place. The libraries list their functions
// in tables of LibraryFunction and find an entry with libraryFunction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/CryptoArguments.h"
#include "vm/Machine.h"

namespace tessaline {

struct LibraryFrame {
    TerminalMachine& m;

    uint16_t slot(uint16_t offset) const { return uint16_t(m.sp - offset); }
    int16_t word(uint16_t offset) const { return int16_t(m.readWordAt(slot(offset))); }
    // The bytes of a string slot.
    std::vector<uint8_t> bytes(uint16_t offset) const { return stringBytes(m, m.readResolvedStringArg(slot(offset))); }
    // A string-variable slot: the descriptor of the variable the call assigns.
    StringRef variable(uint16_t offset) const { return m.readStringArg(slot(offset)); }
    // The current value of a string-variable slot, for the calls that update it.
    std::vector<uint8_t> value(uint16_t offset) const { return stringBytes(m, m.resolveString(variable(offset))); }
    void assign(uint16_t offset, const uint8_t* data, size_t count) const
    {
        static const uint8_t noBytes = 0;  // an empty result may have no array at all
        assignBytes(m, variable(offset), count ? data : &noBytes, count);
    }
    void assign(uint16_t offset, const std::vector<uint8_t>& value) const
    {
        assign(offset, value.data(), value.size());
    }
    // A flag slot: 0, or -1 for true.
    void setFlag(uint16_t offset, bool value) const { m.writeWordAt(slot(offset), value ? 0xFFFF : 0); }
};

// One function of a library: its number and the function that runs it on the frame (and
// on the state the library keeps, when it keeps one).
template <typename Run>
struct LibraryFunction {
    uint8_t number;
    Run run;
};

// The entry for a function number; a number the table lacks is pcBadLibraryCall.
template <typename Function, size_t count>
const Function& libraryFunction(TerminalMachine& m, const Function (&table)[count], uint8_t number)
{
    for (const Function& function : table)
        if (function.number == number) return function;
    m.raisePCodeError(pcBadLibraryCall);
}

}  // namespace tessaline
