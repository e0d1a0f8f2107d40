// Array instructions: element addresses, dimension checks, bounds, re-dimensioning and
// erasing. Each decodes the descriptor whose address is on top into the array cache.
#include "vm/Machine.h"

namespace tessaline {

namespace {

constexpr uint32_t largestArray = 16383;

}  // namespace

// Elements are stored with the first index varying fastest; the last index is on top.
void TerminalMachine::op_elem()
{
    decodeArray();
    if (arrayCache.dataAddress == 0) raisePCodeError(pcDeletedArray);
    uint32_t offset = 0;
    for (int k = arrayCache.dimensions - 1; k >= 0; --k) {
        int16_t index = int16_t(popWord());
        int32_t lower = arrayCache.lower[k];
        int32_t upper = arrayCache.upper[k];
        if (index < lower || index > upper) raisePCodeError(pcBadSubscript);
        offset = offset * uint32_t(upper - lower + 1) + uint32_t(index - lower);
    }
    pushWord(uint16_t(arrayCache.dataAddress + offset * arrayCache.elementSize));
}

void TerminalMachine::op_dims()
{
    uint16_t descriptor = decodeArray();
    pushWord(descriptor);
    if (operandByte() != arrayCache.dimensions) raisePCodeError(pcDimensionError);
}

// The old block is freed first; the descriptor's data address is cleared at once so
// that a failed re-dimension never leaves it pointing at the freed block.
void TerminalMachine::op_redim()
{
    uint16_t descriptor = decodeArray();
    if (!arrayCache.dynamic) raisePCodeError(pcArrayNotDynamic);
    freeBlock(arrayCache.dataAddress);
    writeWordAt(descriptor, 0);
    for (unsigned k = arrayCache.dimensions; k >= 1; --k) {
        writeWordAt(uint16_t(descriptor + 4 * k + 2), popWord());
        writeWordAt(uint16_t(descriptor + 4 * k), popWord());
    }
    pushWord(descriptor);
    decodeArray();
    uint32_t size = arrayCache.elementSize;
    for (unsigned k = 0; k < arrayCache.dimensions; ++k) {
        if (arrayCache.lower[k] > arrayCache.upper[k]) raisePCodeError(pcBadBounds);
        size *= uint32_t(arrayCache.upper[k] - arrayCache.lower[k] + 1);
        if (size > largestArray) raisePCodeError(pcArrayTooBig);
    }
    uint16_t block = descriptor < ramHeapEnd ? allocRam(uint16_t(size)) : allocEeprom(uint16_t(size), false);
    if (block == 0) raisePCodeError(pcOutOfMemory);
    std::memset(dataMemory + block, 0, size);
    writeWordAt(descriptor, block);
}

void TerminalMachine::op_erasen()
{
    uint16_t descriptor = decodeArray();
    uint16_t data = arrayCache.dataAddress;
    if (data == 0) return;
    if (arrayCache.dynamic) {
        freeBlock(data);
        writeWordAt(descriptor, 0);
        return;
    }
    uint8_t size = readByteAt(uint16_t(data - 1));
    for (unsigned i = 0; i < size; ++i) writeByteAt(uint16_t(data + i), 0);
}

// The storage size is the 2-byte size in front of the data; in an EEPROM block that
// is the header, whose size field has 14 bits.
void TerminalMachine::op_erases()
{
    uint16_t descriptor = decodeArray();
    uint16_t data = arrayCache.dataAddress;
    if (data == 0) return;
    uint16_t size = readWordAt(uint16_t(data - 2));
    size &= data < ramHeapEnd ? 0x7FFF : 0x3FFF;
    for (unsigned i = 0; i + 1 < size; i += 2) {
        uint16_t handle = readWordAt(uint16_t(data + i));
        if (handle != 0) freeBlock(uint16_t(handle + 1));
    }
    for (unsigned i = 0; i < size; ++i) writeByteAt(uint16_t(data + i), 0);
    if (arrayCache.dynamic) {
        freeBlock(data);
        writeWordAt(descriptor, 0);
    }
}

void TerminalMachine::op_arr5a() { raisePCodeError(pcNotImplemented); }

void TerminalMachine::op_lbound()
{
    decodeArray();
    if (arrayCache.dataAddress == 0) raisePCodeError(pcDeletedArray);
    uint8_t d = popByte();
    if (d == 0 || d > arrayCache.dimensions) raisePCodeError(pcDimensionError);
    pushWord(uint16_t(arrayCache.lower[d - 1]));
}

void TerminalMachine::op_ubound()
{
    decodeArray();
    if (arrayCache.dataAddress == 0) raisePCodeError(pcDeletedArray);
    uint8_t d = popByte();
    if (d == 0 || d > arrayCache.dimensions) raisePCodeError(pcDimensionError);
    pushWord(uint16_t(arrayCache.upper[d - 1]));
}

}  // namespace tessaline
