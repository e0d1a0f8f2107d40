// Tables derived from the one opcode table (vm/opcodes.def).
#pragma once

#include <array>
#include <cstdint>

namespace tessaline {

enum class OperandKind : uint8_t { None, U8, S8, Word, Code, Rel, Frame, Sys, InlineAbs, InlineFrm, Card };

struct OpcodeInfo {
    const char* mnemonic;
    uint8_t length;
    OperandKind kind;
};

// Lengths of all 256 opcodes, the opcode included; 0x80-0xFF are one byte.
inline constexpr std::array<uint8_t, 256> opcodeLength = [] {
    std::array<uint8_t, 256> table{};
    for (auto& length : table) length = 1;
#define OP(code, mnemonic, length, kind, path) table[code] = length;
#include "vm/opcodes.def"
#undef OP
    return table;
}();

inline constexpr std::array<OpcodeInfo, 128> opcodeInfo = [] {
    std::array<OpcodeInfo, 128> table{};
#define OP(code, mnemonic, length, kind, path) table[code] = {#mnemonic, length, OperandKind::kind};
#include "vm/opcodes.def"
#undef OP
    return table;
}();

struct CompactInfo {
    uint8_t firstOpcode;
    const char* mnemonic;
    int offset;  // frame offset of the low nibble 0
};

inline constexpr CompactInfo compactInfo[] = {
#define COMPACT(first, mnemonic, offset, access, bytes) {first, #mnemonic, offset},
#include "vm/compact.def"
#undef COMPACT
};

// Opcodes by name, for code that must recognise an instruction (the interpreter's pairs).
enum class Opcode : uint8_t {
#define OP(code, mnemonic, length, kind, path) mnemonic = code,
#include "vm/opcodes.def"
#undef OP
};

// Per opcode: the frame offset a compact instruction reaches, and the bytes a compact
// store moves (0 for every other opcode).
inline constexpr std::array<int8_t, 256> compactFrameOffset = [] {
    std::array<int8_t, 256> table{};
#define COMPACT(first, mnemonic, offset, access, bytes) \
    for (int k = 0; k < 16; ++k) table[first + k] = int8_t(offset + k);
#include "vm/compact.def"
#undef COMPACT
    return table;
}();

inline constexpr std::array<uint8_t, 256> compactStoreBytes = [] {
    std::array<uint8_t, 256> table{};
#define COMPACT(first, mnemonic, offset, access, bytes) \
    for (int k = 0; k < 16; ++k) table[first + k] = #access[0] == 'S' ? bytes : 0;
#include "vm/compact.def"
#undef COMPACT
    return table;
}();

}  // namespace tessaline
