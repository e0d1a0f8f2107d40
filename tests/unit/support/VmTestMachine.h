// A machine with a program placed directly in memory, for unit tests that run
// instructions without an image file. It has no services: a system call is a bad one;
// support/TestMachine.h attaches them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "vm/Machine.h"
#include "vm/OpcodeTable.h"

namespace tessaline {

class VmTestMachine : public TerminalMachine {
public:
    // Data memory: stack [0, ramStart), system variables at ramStart, a RAM heap
    // [heapStart, heapEnd) as one free block (its header at heapStart), EEPROM
    // [eepromBase, eepromBase + 0x8001) erased, its 0xFFFF header reading as one free
    // block that ends exactly at the EEPROM's end.
    explicit VmTestMachine(uint16_t ramStartAt = 0x0100, uint16_t heapStart = 0x0400, uint16_t heapEnd = 0x7000,
                           uint16_t eepromBase = 0x7FFE)
        : VmTestMachine(Memory{}, ramStartAt, heapStart, heapEnd, eepromBase)
    {
    }

    // The memory of a machine that is done, for the next one (cleared first): a caller
    // that makes machines by the thousand, the fuzz harness, otherwise spends most of
    // its time taking fresh pages from the system and giving them back.
    struct Memory {
        MemoryBlock data;
        MemoryBlock code;
    };
    Memory takeMemory() { return Memory{std::move(dataMemoryBlock), std::move(codeMemoryBlock)}; }

    VmTestMachine(Memory memory, uint16_t ramStartAt = 0x0100, uint16_t heapStart = 0x0400, uint16_t heapEnd = 0x7000,
                  uint16_t eepromBase = 0x7FFE)
    {
        if (memory.data) {
            std::memset(memory.data.get(), 0, dataSize + spareBytes);
            dataMemoryBlock = std::move(memory.data);
        } else {
            dataMemoryBlock = zeroedMemory(dataSize + spareBytes);
        }
        if (memory.code) {
            std::memset(memory.code.get(), 0, memory.code.get_deleter().mapped);
            codeMemoryBlock = std::move(memory.code);
        }
        dataMemory = dataMemoryBlock.get();
        ramStart = ramStartAt;
        stackLimit = ramStartAt;
        ramHeapStart = heapStart;
        ramHeapEnd = heapEnd;
        eepromStart = eepromBase;
        eepromEnd = uint16_t(eepromBase + 0x8001);
        eepromHeapStart = eepromBase;
        std::memset(dataMemory + eepromBase, 0xFF, eepromEnd - eepromBase);
        // Each heap starts with the header of one free block covering all of it.
        writeWordAt(heapStart, uint16_t(0x8000 | (heapEnd - heapStart - 2)));
        writeWordAt(eepromBase, uint16_t(0x8000 | (eepromEnd - eepromBase - 2)));
        setSysWord(SysVar::RamHeapStart, heapStart);
        setSysWord(SysVar::RamHeapEnd, heapEnd);
        setSysWord(SysVar::EepromHeapStart, eepromBase);
        setSysByte(SysVar::CursorX, 1);
        setSysByte(SysVar::CursorY, 1);
        setCode({0x54});
    }

    void setCode(std::vector<uint8_t> code, uint16_t entry = 0)
    {
        // A block of the same size is used again; only the program before wrote to it.
        const size_t bytes = codeAllocation(uint32_t(code.size()));
        if (codeMemoryBlock && codeMemoryBlock.get_deleter().mapped == bytes)
            std::memset(codeMemoryBlock.get(), 0, codeSize);
        else
            codeMemoryBlock = zeroedMemory(bytes);
        codeMemory = codeMemoryBlock.get();
        std::memcpy(codeMemory, code.data(), code.size());
        codeSize = uint32_t(code.size());
        pc = entryPoint = entry;
    }

    // Runs one instruction the way the loop does (without its error handling).
    void step()
    {
        nextPc = uint16_t(pc + lengthOf(codeMemory[pc]));
        if (codeMemory[pc] < 0x80) {
            dispatch(codeMemory[pc]);
        } else {
            compactFrameOp(codeMemory[pc]);
        }
        pc = nextPc;
    }

    // The P-code error a call raised, or 0 when it raised none.
    template <typename F>
    uint8_t errorOf(F&& f)
    {
        try {
            f();
        } catch (const ExecutionException& e) {
            if (e.code == ExecutionException::pcodeError) return sysByte(SysVar::PCodeError);
            throw;
        }
        return 0;
    }

private:
    static uint8_t lengthOf(uint8_t opcode);
    void dispatch(uint8_t opcode);
};

// Runs the machine's program: the message of the fatal error that ended it, or empty when
// it came to its end.
inline std::string fatalOf(TerminalMachine& m)
{
    try {
        m.run();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "";
}

inline uint8_t VmTestMachine::lengthOf(uint8_t opcode) { return opcodeLength[opcode]; }

// GCC's sanitizer builds report the member-function call below as a use of an
// uninitialised value; the table is a constant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
inline void VmTestMachine::dispatch(uint8_t opcode)
{
    using Handler = void (TerminalMachine::*)();
    static constexpr Handler table[128] = {
#define OP(code, mnemonic, length, kind, path) &TerminalMachine::op_##mnemonic,
#include "vm/opcodes.def"
#undef OP
    };
    (this->*table[opcode])();
}
#pragma GCC diagnostic pop

}  // namespace tessaline
