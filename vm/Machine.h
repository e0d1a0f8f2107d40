// The P-code machine: memories, registers, the system-variable block and the
// operations every instruction and system call uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "vm/ServiceTable.h"

namespace tessaline {

// The services' own state; the machine only carries the pointer for them.
class MachineServices;

// Offsets of the system variables from ramStart.
namespace SysVar {
constexpr uint16_t RamHeapStart = 0;
constexpr uint16_t RamHeapEnd = 2;
constexpr uint16_t EepromHeapStart = 4;
constexpr uint16_t ErrorHandler = 6;
constexpr uint16_t Algorithm = 8;
constexpr uint16_t KeyNumber = 9;
constexpr uint16_t PCodeError = 10;
constexpr uint16_t ResponseLength = 11;
constexpr uint16_t SW1 = 12;
constexpr uint16_t SW2 = 13;
constexpr uint16_t ForeColor = 14;
constexpr uint16_t BackColor = 15;
constexpr uint16_t CursorX = 16;
constexpr uint16_t CursorY = 17;
constexpr uint16_t FileError = 18;
constexpr uint16_t ParamCount = 19;
constexpr uint16_t ComPort = 20;
constexpr uint16_t LibError = 21;
constexpr uint16_t PolynomialA = 23;
constexpr uint16_t PolynomialB = 27;
constexpr uint16_t Param = 31;
constexpr uint16_t KeyTable = 39;
constexpr uint16_t PrivateKeyAddress = 51;
constexpr uint16_t PublicKeyAddress = 53;
}  // namespace SysVar

// P-code error numbers, with the program's constant names.
enum PCodeErrorNumber : uint8_t {
    pcStackOverflow = 1,
    pcDivideByZero = 2,
    pcNotImplemented = 3,
    pcBadRamHeap = 4,
    pcBadEepromHeap = 5,
    pcReturnWithoutGoSub = 6,
    pcBadSubscript = 7,
    pcBadBounds = 8,
    pcInvalidReal = 9,
    pcOverflow = 10,
    pcNegativeSqrt = 11,
    pcDimensionError = 12,
    pcBadStringCall = 13,
    pcOutOfMemory = 14,
    pcArrayNotDynamic = 15,
    pcArrayTooBig = 16,
    pcDeletedArray = 17,
    pcPCodeDisabled = 18,
    pcBadSystemCall = 19,
    pcBadKey = 20,
    pcBadLibraryCall = 21,
    pcStackUnderflow = 22,
};

// A string as the instructions see it: a length byte and an address word.
struct StringRef {
    uint16_t address;
    uint8_t length;
};

// The most characters a string variable keeps: its length is one byte, and 255 in a
// descriptor marks a dynamic string.
constexpr unsigned maxString = 254;

// A machine's memory: zero bytes in pages fresh from the system, which are not written
// until used, so that a start touches only the memory the program uses.
struct FreeMemory {
    size_t mapped = 0;  // the length of a mapping; 0: from malloc
    void operator()(uint8_t* block) const;
};
using MemoryBlock = std::unique_ptr<uint8_t[], FreeMemory>;
MemoryBlock zeroedMemory(size_t bytes);

// The one machine: its memories, registers, the system-variable block and the operations
// on them. The loader fills it (image/ImageLoader.h); the services that its system calls
// reach are given to it (serviceTable, services).
class TerminalMachine {
public:
    static constexpr uint32_t dataSize = 0x10000;
    // Word and long accesses at 0xFFFD..0xFFFF read and write these spare bytes
    // instead of wrapping to address 0.
    static constexpr uint32_t spareBytes = 4;
    // Code memory is allocated for every 16-bit address plus a margin, so that
    // fetching at any pc and reading a few operand bytes never leaves the buffer; the
    // loop stops a program whose instruction does not lie inside its code.
    static constexpr uint32_t codePadding = 8;
    static uint32_t codeAllocation(uint32_t size) { return (size > 0x10000 ? size : 0x10000) + codePadding; }

    TerminalMachine() = default;
    TerminalMachine(const TerminalMachine&) = delete;
    TerminalMachine& operator=(const TerminalMachine&) = delete;

    // --- memories ---
    MemoryBlock codeMemoryBlock;
    MemoryBlock dataMemoryBlock;
    uint8_t* codeMemory = nullptr;
    uint32_t codeSize = 0;
    uint8_t* dataMemory = nullptr;
    uint16_t eepromStart = 0;
    uint16_t eepromEnd = 0;
    uint16_t ramStart = 0;
    uint16_t ramHeapEnd = 0;

    // --- registers ---
    uint16_t pc = 0;
    uint16_t sp = 0;
    uint16_t fp = 0;
    uint16_t nextPc = 0;
    uint16_t entryPoint = 0;
    uint16_t stackLimit = 0;
    uint16_t ramHeapStart = 0;
    uint16_t eepromHeapStart = 0;
    std::unique_ptr<uint8_t[]> dataChunk;  // the image's DATA chunk, re-applied at reset
    uint32_t dataChunkSize = 0;
    bool overflowCheck = true;
    bool inErrorHandler = false;

    // The array descriptor most recently decoded.
    struct ArrayCache {
        uint16_t dataAddress;
        uint8_t elementSize;
        uint8_t dimensions;
        bool dynamic;
        int16_t lower[32];
        int16_t upper[32];
    } arrayCache = {};

    uint8_t stringBuffer[256] = {};

    // --- services: given by whoever runs the machine (services/MachineServices.h) ---
    const ServiceTable* serviceTable = nullptr;
    MachineServices* services = nullptr;

    // --- raw memory, big-endian, 16-bit addresses ---
    uint8_t readByteAt(uint16_t a) const { return dataMemory[a]; }
    uint16_t readWordAt(uint16_t a) const { return uint16_t(dataMemory[a] << 8 | dataMemory[a + 1]); }
    uint32_t readLongAt(uint16_t a) const
    {
        const uint8_t* p = dataMemory + a;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    void writeByteAt(uint16_t a, uint8_t v) { dataMemory[a] = v; }
    void writeWordAt(uint16_t a, uint16_t v)
    {
        dataMemory[a] = uint8_t(v >> 8);
        dataMemory[a + 1] = uint8_t(v);
    }
    void writeLongAt(uint16_t a, uint32_t v)
    {
        uint8_t* p = dataMemory + a;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }

    // --- system variables ---
    uint8_t* sysPointer(uint16_t offset) { return dataMemory + uint16_t(ramStart + offset); }
    uint8_t sysByte(uint16_t offset) const { return readByteAt(uint16_t(ramStart + offset)); }
    void setSysByte(uint16_t offset, uint8_t v) { writeByteAt(uint16_t(ramStart + offset), v); }
    uint16_t sysWord(uint16_t offset) const { return readWordAt(uint16_t(ramStart + offset)); }
    void setSysWord(uint16_t offset, uint16_t v) { writeWordAt(uint16_t(ramStart + offset), v); }
    uint32_t sysLong(uint16_t offset) const { return readLongAt(uint16_t(ramStart + offset)); }
    void setSysLong(uint16_t offset, uint32_t v) { writeLongAt(uint16_t(ramStart + offset), v); }

    // --- stack ---
    void checkStack(int n)
    {
        int s = int(sp) + n;
        if (s > int(stackLimit)) raisePCodeError(pcStackOverflow);
        if (s < 0) raisePCodeError(pcStackUnderflow);
    }
    void pushByte(uint8_t v)
    {
        checkStack(1);
        dataMemory[sp] = v;
        sp = uint16_t(sp + 1);
    }
    void pushWord(uint16_t v)
    {
        checkStack(2);
        writeWordAt(sp, v);
        sp = uint16_t(sp + 2);
    }
    void pushLong(uint32_t v)
    {
        checkStack(4);
        writeLongAt(sp, v);
        sp = uint16_t(sp + 4);
    }
    uint8_t popByte()
    {
        checkStack(-1);
        sp = uint16_t(sp - 1);
        return dataMemory[sp];
    }
    uint16_t popWord()
    {
        checkStack(-2);
        sp = uint16_t(sp - 2);
        return readWordAt(sp);
    }
    uint32_t popLong()
    {
        checkStack(-4);
        sp = uint16_t(sp - 4);
        return readLongAt(sp);
    }
    void loadByte(uint16_t a) { pushByte(readByteAt(a)); }
    void loadWord(uint16_t a)
    {
        checkStack(2);
        std::memcpy(dataMemory + sp, dataMemory + a, 2);
        sp = uint16_t(sp + 2);
    }
    void loadLong(uint16_t a)
    {
        checkStack(4);
        std::memmove(dataMemory + sp, dataMemory + a, 4);
        sp = uint16_t(sp + 4);
    }
    void storeByte(uint16_t a) { writeByteAt(a, popByte()); }
    void storeWord(uint16_t a)
    {
        checkStack(-2);
        sp = uint16_t(sp - 2);
        std::memmove(dataMemory + a, dataMemory + sp, 2);
    }
    void storeLong(uint16_t a)
    {
        checkStack(-4);
        sp = uint16_t(sp - 4);
        std::memmove(dataMemory + a, dataMemory + sp, 4);
    }

    // --- operands of the instruction at pc ---
    uint8_t operandByte() const { return codeMemory[pc + 1]; }
    int8_t operandSigned() const { return int8_t(codeMemory[pc + 1]); }
    uint16_t operandWord() const { return uint16_t(codeMemory[pc + 1] << 8 | codeMemory[pc + 2]); }
    uint16_t frameAddress() const { return uint16_t(fp + operandSigned()); }
    // Calls 136, 137 and 167 carry a mode byte after the call number.
    uint8_t takeModeByte()
    {
        if (uint32_t(pc) + 3 > codeSize) outsideProgram(pc);
        nextPc = uint16_t(nextPc + 1);
        return codeMemory[pc + 2];
    }

    // --- strings ---
    StringRef popStringRef()
    {
        StringRef s;
        s.address = popWord();
        s.length = popByte();
        return s;
    }
    StringRef resolveString(StringRef s) const
    {
        if (s.length != 255) return s;
        uint16_t handle = readWordAt(s.address);
        if (handle == 0) return {0, 0};
        return {uint16_t(handle + 1), readByteAt(handle)};
    }
    StringRef popString() { return resolveString(popStringRef()); }
    StringRef popStringToBuffer();
    void copyFromData(uint8_t* to, uint16_t from, unsigned n) const;
    void copyToData(uint16_t to, const uint8_t* from, unsigned n);
    void pushStringRef(uint8_t length, uint16_t address)
    {
        pushByte(length);
        pushWord(address);
    }
    StringRef readStringArg(uint16_t position) const
    {
        return {readWordAt(uint16_t(position + 1)), readByteAt(position)};
    }
    StringRef readResolvedStringArg(uint16_t position) const { return resolveString(readStringArg(position)); }
    void assignString(StringRef target, uint16_t n);

    // --- errors ---
    [[noreturn]] void raisePCodeError(uint8_t n);
    // The instruction at `at` does not lie inside the program's code: the run ends.
    [[noreturn]] static void outsideProgram(uint16_t at);
    void reportOverflow()
    {
        if (overflowCheck) raisePCodeError(pcOverflow);
    }

    // --- reals (vm/ArithmeticInstructions.cpp) ---
    float popReal();  // an infinity or NaN is pcInvalidReal
    void pushReal(float v);  // negative zero is pushed as 0

    // --- heaps and arrays (vm/Heap.cpp) ---
    uint16_t allocRam(uint16_t n);
    uint16_t allocEeprom(uint16_t n, bool temporary);
    void freeBlock(uint16_t address);
    void freeTemporaryEepromBlocks();
    bool inTemporaryEepromBlock(uint16_t address);
    uint16_t decodeArray();

    // --- lifecycle ---
    void reset();
    void shutdownServices();
    void applyInitRecords(const uint8_t* chunk, uint32_t size);

    // --- the interpreter (vm/Interpreter.cpp) ---
    void run();
    bool trapError();

    // --- instruction handlers, one per opcode 0x00-0x7F ---
#define OP(code, mnemonic, length, kind, path) void op_##mnemonic();
#include "vm/opcodes.def"
#undef OP
    void compactFrameOp(uint8_t opcode);

    // --- system calls and the card instruction, through the service table (vm/SystemCall.cpp) ---
    void executeSystemCall();
};

}  // namespace tessaline
