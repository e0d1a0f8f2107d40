// How a program's data memory is laid out when the assembler generates the DATA and
// EEPR chunks itself: stack, system variables, key table, static variables, RAM heap,
// constants, EEPROM variables and EEPROM heap.
#pragma once

#include <cstdint>

namespace tessaline {

namespace qvtool {

struct Layout {
    uint32_t ramStart = 0x0200;  // DATA start; the stack is [0, ramStart)
    uint32_t heapEnd = 0x7000;  // end of the RAM heap and of the DATA area
    uint32_t eepromStart = 0x7FFE;  // constants are [heapEnd, eepromStart)
    uint32_t eepromEnd = 0xFFFF;  // the EEPROM is [eepromStart, eepromEnd)
    bool keyTable = true;  // 256 key handles after the system variables

    // Room kept for the system-variable block at ramStart.
    static constexpr uint32_t systemBlockSize = 0x40;
    static constexpr uint32_t keyTableSize = 512;

    uint32_t keyTableAddress() const { return keyTable ? ramStart + systemBlockSize : 0; }
    uint32_t staticsStart() const { return ramStart + systemBlockSize + (keyTable ? keyTableSize : 0); }
};

}  // namespace qvtool

}  // namespace tessaline
