// The RAM and EEPROM heaps: first-fit allocation in blocks that tile each heap
// (a 2-byte header, then the data), freeing with coalescing, and the temporary EEPROM
// blocks that stand in for RAM when the RAM heap is full.
#include <cstring>

#include "vm/Machine.h"

namespace tessaline {

namespace {

constexpr uint16_t freeBit = 0x8000;
constexpr uint16_t temporaryBit = 0x4000;
constexpr uint16_t largestEepromBlock = 0x3FFF;

// One heap as the walks see it. RAM headers: bit 15 free, bits 0-14 size. EEPROM
// headers: bit 15 free; a free block has bits 0-14 size, a used one bit 14 temporary
// and bits 0-13 size.
//
// Every free walks the whole heap, so the walks are tight loops over the headers: one
// load and one add per block, the position kept wider than 16 bits so that a chain can only
// leave the heap upwards, which the single test against the end catches (a block
// leading past the end, or one that would wrap below the start).
template <bool Eeprom>
struct HeapRegion {
    uint8_t* const data;
    const size_t start;
    const size_t end;

    static constexpr const char* invalidMessage =
        Eeprom ? "Invalid EEPROM heap in Terminal program" : "Invalid RAM heap in Terminal program";

    // One big-endian load: a header at 0xFFFF reads the spare byte after data memory.
    uint32_t header(size_t at) const
    {
        uint16_t h;
        std::memcpy(&h, data + at, 2);
        return __builtin_bswap16(h);
    }
    void setHeader(size_t at, uint32_t h) const
    {
        const uint16_t v = __builtin_bswap16(uint16_t(h));
        std::memcpy(data + at, &v, 2);
    }
    // The size of a used block (its free bit clear).
    static uint32_t usedSize(uint32_t h) { return Eeprom ? h & 0x3FFF : h; }
    // A RAM header's size bits are the same whether the block is free or used.
    static uint32_t sizeOf(uint32_t h) { return !Eeprom || (h & freeBit) ? h & 0x7FFF : usedSize(h); }
    [[noreturn, gnu::cold, gnu::noinline]] static void corrupt() { throw FatalError("%s", invalidMessage); }

    // A heap of at most 0x8001 bytes lets the walks step over used blocks with one load
    // and one add each: a free header's bit 15 takes the position past the end at once, so
    // the loop's single test against the end stops at a free block as well. In EEPROM a
    // used block's temporary bit is no part of its size and is left out of the step.
    bool small() const { return end - start <= 0x8001; }
    static constexpr uint32_t stepMask = Eeprom ? ~temporaryBit & 0xFFFF : 0xFFFF;
    // From a position before the end, over used blocks: returns the position of the first
    // free block (its header in h), or what the chain reached at or past the end (h used).
    size_t skipUsed(size_t at, uint32_t& h) const
    {
        size_t step;
        do {
            step = header(at) & stepMask;
            at += step + 2;
        } while (at < end);
        if (step & freeBit) {
            at -= step + 2;
            h = header(at);
        } else {
            h = uint32_t(step);
        }
        return at;
    }

    // First fit: a free block of n bytes or more, but not n + 1 (a 1-byte remainder
    // cannot hold a header). The remainder becomes a free block. Returns the block's
    // address, or 0 when the walk reaches the end of the heap. A chain that leaves the
    // heap leaves the loop too (positions only grow) and is reported after it; the block
    // found is checked on its own.
    uint16_t allocate(uint32_t n, uint16_t usedHeader) const
    {
        // A free header of n bytes or more compares at or above this one; a used header
        // (free bit clear) always below it.
        const uint32_t fits = freeBit | n;
        size_t at = start;
        if (small()) {
            while (at < end) {
                uint32_t h;
                at = skipUsed(at, h);
                if (!(h & freeBit)) break;
                if (h >= fits && h != fits + 1) [[unlikely]]
                    return take(at, h, n, usedHeader);
                at += 2 + (h & 0x7FFF);
            }
            if (at != end) corrupt();
            return 0;
        }
        while (at < end) {
            const uint32_t h = header(at);
            if (h >= fits && h != fits + 1) [[unlikely]]
                return take(at, h, n, usedHeader);
            at += 2 + sizeOf(h);
        }
        if (at != end) corrupt();
        return 0;
    }

    // The free block at `at` (header h) found for n bytes.
    uint16_t take(size_t at, uint32_t h, uint32_t n, uint16_t usedHeader) const
    {
        const uint32_t size = h & 0x7FFF;
        if (at + 2 + size > end) corrupt();
        setHeader(at, usedHeader);
        if (size > n) setHeader(at + 2 + n, freeBit | (size - n - 2));
        return uint16_t(at + 2);
    }

    // Merges every run of free blocks into its first block, checking the whole chain.
    void coalesce() const
    {
        size_t at = start;
        for (;;) {
            // Used blocks: the step over each is the whole work; a step past the end
            // leaves the loop and is reported after it.
            uint32_t h = 0;
            if (small()) {
                if (at < end) at = skipUsed(at, h);
            } else {
                while (at < end) {
                    h = header(at);
                    if (h & freeBit) break;
                    at += 2 + usedSize(h);
                }
            }
            if (at >= end) {
                if (at > end) [[unlikely]]
                    corrupt();
                return;
            }
            // A run of free blocks grows its first block.
            size_t runStart = at;
            uint32_t runSize = h & 0x7FFF;
            at += 2 + runSize;
            while (at < end) {
                h = header(at);
                if (!(h & freeBit)) break;
                const uint32_t size = h & 0x7FFF;
                const uint32_t merged = runSize + 2 + size;
                // A run larger than a header can describe stays split.
                if (merged <= 0x7FFF) {
                    setHeader(runStart, freeBit | merged);
                    runSize = merged;
                } else {
                    runStart = at;
                    runSize = size;
                }
                at += 2 + size;
            }
            if (at > end) [[unlikely]]
                corrupt();
        }
    }

    void release(uint16_t address, const char* twiceMessage) const
    {
        const size_t at = uint16_t(address - 2);
        const uint32_t h = header(at);
        if (h & freeBit) throw FatalError("%s", twiceMessage);
        setHeader(at, freeBit | usedSize(h));
        coalesce();
    }
};

// A heap whose start the image placed outside its area has no blocks at all.
template <bool Eeprom>
HeapRegion<Eeprom> region(TerminalMachine& m, uint16_t areaStart, uint16_t start, uint16_t end)
{
    if (start < areaStart || start > end) start = end;
    return {m.dataMemory, start, end};
}

HeapRegion<false> ramHeap(TerminalMachine& m) { return region<false>(m, m.ramStart, m.ramHeapStart, m.ramHeapEnd); }

HeapRegion<true> eepromHeap(TerminalMachine& m)
{
    return region<true>(m, m.eepromStart, m.eepromHeapStart, m.eepromEnd);
}

}  // namespace

uint16_t TerminalMachine::allocRam(uint16_t n)
{
    if (n & 0x8000) return 0;
    uint16_t block = ramHeap(*this).allocate(n, n);
    return block != 0 ? block : allocEeprom(n, true);
}

// A used EEPROM header has 14 bits of size, so larger requests cannot be met there.
uint16_t TerminalMachine::allocEeprom(uint16_t n, bool temporary)
{
    if (n > largestEepromBlock) return 0;
    return eepromHeap(*this).allocate(n, uint16_t(temporary ? n | temporaryBit : n));
}

// Addresses below ramHeapEnd belong to the RAM heap, the others to the EEPROM heap; an
// address in front of its heap frees nothing.
void TerminalMachine::freeBlock(uint16_t address)
{
    if (address < 2) return;
    if (address < ramHeapEnd) {
        const auto heap = ramHeap(*this);
        if (address - 2u >= heap.start) heap.release(address, "Attempt to free a RAM block twice in Terminal program");
        return;
    }
    const auto heap = eepromHeap(*this);
    if (address - 2u >= heap.start) heap.release(address, "Attempt to free an EEPROM block twice in Terminal program");
}

void TerminalMachine::freeTemporaryEepromBlocks()
{
    const auto heap = eepromHeap(*this);
    for (size_t at = heap.start; at != heap.end;) {
        const uint32_t h = heap.header(at);
        const size_t following = at + 2 + heap.sizeOf(h);
        if (following > heap.end) heap.corrupt();
        if (!(h & freeBit) && (h & temporaryBit)) heap.setHeader(at, freeBit | (h & 0x3FFF));
        at = following;
    }
    heap.coalesce();
}

bool TerminalMachine::inTemporaryEepromBlock(uint16_t address)
{
    if (address < eepromHeapStart) return false;
    const auto heap = eepromHeap(*this);
    for (size_t at = heap.start; at != heap.end;) {
        const uint32_t h = heap.header(at);
        const size_t following = at + 2 + heap.sizeOf(h);
        if (following > heap.end) heap.corrupt();
        if (address < following) return !(h & freeBit) && (h & temporaryBit);
        at = following;
    }
    return false;
}

uint16_t TerminalMachine::decodeArray()
{
    uint16_t descriptor = popWord();
    uint8_t dimensionByte = readByteAt(uint16_t(descriptor + 3));
    uint8_t dimensions = dimensionByte & 0x7F;
    if (dimensions == 0 || dimensions > 32)
        throw FatalError("Invalid array descriptor at address %04X (nDims = %02X)", descriptor, dimensions);
    arrayCache.dataAddress = readWordAt(descriptor);
    arrayCache.elementSize = readByteAt(uint16_t(descriptor + 2));
    arrayCache.dimensions = dimensions;
    arrayCache.dynamic = (dimensionByte & 0x80) != 0;
    for (unsigned k = 1; k <= dimensions; ++k) {
        arrayCache.lower[k - 1] = int16_t(readWordAt(uint16_t(descriptor + 4 * k)));
        arrayCache.upper[k - 1] = int16_t(readWordAt(uint16_t(descriptor + 4 * k + 2)));
    }
    return descriptor;
}

}  // namespace tessaline
