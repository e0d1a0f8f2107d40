// Names that the assembly language shares with the disassembler: opcodes by
// mnemonic, system calls by handler name, system variables by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vm/OpcodeTable.h"

namespace tessaline {

namespace qvtool {

// The opcode of a mnemonic of the table (0x00-0x7F), if it names one.
std::optional<uint8_t> opcodeOf(std::string_view mnemonic);

// The opcode of a mnemonic that the tool itself relies on; it must be in the table.
uint8_t requiredOpcode(std::string_view mnemonic);

// The compact frame operations of a mnemonic ("cldw" ...), or none.
bool isCompactMnemonic(std::string_view mnemonic);
// The compact opcode for the mnemonic and frame offset, if the offset is in reach.
std::optional<uint8_t> compactOpcode(std::string_view mnemonic, int offset);
// Mnemonic and frame offset of a compact opcode (0x80-0xFF).
std::pair<const char*, int> compactDecode(uint8_t opcode);

// System calls: number by handler name (plus setResponseTimeout = 0) and back.
std::optional<uint8_t> systemCallNumber(std::string_view name);
const char* systemCallName(uint8_t number);  // nullptr when no handler has the number
bool isLibraryCall(uint8_t number);  // 192..200: a function byte follows
bool takesModeByte(uint8_t number);  // openFile, openFreeFile, cardFileControl
// Total length of a system-call instruction with this call number (2 or 3).
inline int systemCallLength(uint8_t number) { return isLibraryCall(number) || takesModeByte(number) ? 3 : 2; }

// System variables: offset from the RAM start by name, and name by offset.
std::optional<uint16_t> systemVariableOffset(std::string_view name);
const char* systemVariableName(uint16_t offset);

}  // namespace qvtool

}  // namespace tessaline
