#include "vm/Machine.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/LoadErrors.h"

namespace tessaline {

void FreeMemory::operator()(uint8_t* block) const
{
    if (mapped)
        munmap(block, mapped);
    else
        std::free(block);
}

MemoryBlock zeroedMemory(size_t bytes)
{
    // Small blocks come from malloc; a mapping costs two system calls.
    if (bytes < 0x10000) {
        auto* block = static_cast<uint8_t*>(std::calloc(bytes, 1));
        if (!block) throw std::bad_alloc();
        return MemoryBlock(block);
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return MemoryBlock(static_cast<uint8_t*>(mapped), FreeMemory{bytes});
}

// Copies n bytes of data memory from `from` (addresses wrap at 0xFFFF) to `to`.
void TerminalMachine::copyFromData(uint8_t* to, uint16_t from, unsigned n) const
{
    // The sum is wider than 16 bits, so it shows a wrap: from 0xFFFE with n = 4 gives 0x10002, and
    // the loop below reads 0xFFFE, 0xFFFF, 0 and 1.
    if (from + n <= dataSize) {
        std::memcpy(to, dataMemory + from, n);
        return;
    }
    for (unsigned i = 0; i < n; ++i) to[i] = readByteAt(uint16_t(from + i));
}

void TerminalMachine::copyToData(uint16_t to, const uint8_t* from, unsigned n)
{
    if (to + n <= dataSize) {
        std::memcpy(dataMemory + to, from, n);
        return;
    }
    for (unsigned i = 0; i < n; ++i) writeByteAt(uint16_t(to + i), from[i]);
}

StringRef TerminalMachine::popStringToBuffer()
{
    StringRef s = popString();
    // A length fits in a byte, so 255 characters and the NUL just fill the 256-byte buffer.
    copyFromData(stringBuffer, s.address, s.length);
    stringBuffer[s.length] = 0;
    return s;
}

void TerminalMachine::assignString(StringRef target, uint16_t n)
{
    if (target.address == 0) return;
    if (n > 254) n = 254;
    // Length 255 marks a variable that holds a handle instead of text, which is why n stops at
    // 254. The handle addresses the length byte and the text follows it, hence the +1 and -1.
    if (target.length == 255) {
        uint16_t handle = readWordAt(target.address);
        if (handle != 0) freeBlock(uint16_t(handle + 1));
        // Cleared before allocating, so that running out of memory leaves an empty string and not
        // a handle to a freed block.
        writeWordAt(target.address, 0);
        if (n == 0) return;
        uint16_t block = (target.address < ramHeapEnd || inTemporaryEepromBlock(target.address))
                             ? allocRam(n)
                             : allocEeprom(n, false);
        if (block == 0) raisePCodeError(pcOutOfMemory);
        writeWordAt(target.address, uint16_t(block - 1));
        copyToData(block, stringBuffer, n);
        return;
    }
    // A fixed string keeps its size: with length 5, three characters are followed by two zero
    // bytes, and eight are cut to five.
    unsigned copied = n < target.length ? n : target.length;
    copyToData(target.address, stringBuffer, copied);
    for (unsigned i = copied; i < target.length; ++i) writeByteAt(uint16_t(target.address + i), 0);
}

void TerminalMachine::raisePCodeError(uint8_t n)
{
    setSysByte(SysVar::PCodeError, n);
    throw ExecutionException(ExecutionException::pcodeError);
}

void TerminalMachine::applyInitRecords(const uint8_t* chunk, uint32_t size)
{
    uint32_t records = uint32_t(chunk[4] | chunk[5] << 8);
    uint32_t remaining = size - 6;
    const uint8_t* p = chunk + 6;
    while (records-- > 0) {
        if (remaining < 4) throw FileException(loadErrorInFile);
        uint32_t destination = uint32_t(p[0] | p[1] << 8);
        uint32_t length = uint32_t(p[2] | p[3] << 8);
        if (remaining - 4 < length) throw FileException(loadErrorInFile);
        // A record that would run past the end of data memory is a malformed image.
        if (destination + length > dataSize) throw FileException(loadErrorInFile);
        std::memcpy(dataMemory + destination, p + 4, length);
        p += length + 4;
        remaining -= length + 4;
    }
    if (remaining != 0) throw FileException(loadErrorInFile);
}

void TerminalMachine::reset()
{
    shutdownServices();
    sp = 0;
    fp = 0;
    pc = entryPoint;
    overflowCheck = true;
    inErrorHandler = false;
    freeTemporaryEepromBlocks();
    std::memset(dataMemory + ramStart, 0, uint16_t(ramHeapEnd - ramStart));
    // Must follow the clearing, which would wipe the records' values; the colours and cursor set
    // afterwards override any record that covers them.
    if (dataChunk) applyInitRecords(dataChunk.get(), dataChunkSize);
    setSysByte(SysVar::ForeColor, 7);
    setSysByte(SysVar::BackColor, 0);
    // The services' reset places the cursor where their console has it.
    setSysByte(SysVar::CursorX, 1);
    setSysByte(SysVar::CursorY, 1);
    if (serviceTable && serviceTable->reset) serviceTable->reset(*this);
}

void TerminalMachine::outsideProgram(uint16_t at) { throw FatalError("P-code outside the program at PC=%04X", at); }

}  // namespace tessaline
