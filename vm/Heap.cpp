// The RAM and EEPROM heaps: first-fit allocation in blocks that tile each heap
// (a 2-byte header, then the data), freeing with coalescing, and the temporary EEPROM
// blocks that stand in for RAM when the RAM heap is full.
#include "vm/Machine.h"

namespace {

constexpr uint16_t freeBit = 0x8000;
constexpr uint16_t temporaryBit = 0x4000;
constexpr uint16_t largestEepromBlock = 0x3FFF;

// One heap as the walks see it. RAM headers: bit 15 free, bits 0-14 size. EEPROM
// headers: bit 15 free; a free block has bits 0-14 size, a used one bit 14 temporary
// and bits 0-13 size.
struct HeapRegion {
    TerminalMachine& m;
    uint16_t start;
    uint16_t end;
    bool eeprom;
    const char* invalidMessage;

    uint16_t header(uint32_t at) const { return m.readWordAt(uint16_t(at)); }
    uint16_t sizeOf(uint16_t h) const
    {
        if (h & freeBit) return h & 0x7FFF;
        return eeprom ? h & 0x3FFF : h & 0x7FFF;
    }
    // The header after the block at `at`; a chain that leads past the end of the
    // heap (or wraps) is corrupt.
    uint32_t next(uint32_t at) const
    {
        uint32_t following = at + 2 + sizeOf(header(at));
        if (following > end) throw FatalError("%s", invalidMessage);
        return following;
    }
    // First fit: a free block of n bytes or more, but not n + 1 (a 1-byte remainder
    // cannot hold a header). The remainder becomes a free block. Returns the block's
    // address, or 0 when the walk reaches the end of the heap.
    uint16_t allocate(uint16_t n, uint16_t usedHeader)
    {
        for (uint32_t at = start; at != end;) {
            uint32_t following = next(at);
            uint16_t h = header(at);
            uint16_t size = sizeOf(h);
            if ((h & freeBit) && size >= n && size != n + 1) {
                m.writeWordAt(uint16_t(at), usedHeader);
                if (size > n) m.writeWordAt(uint16_t(at + 2 + n), uint16_t(freeBit | (size - n - 2)));
                return uint16_t(at + 2);
            }
            at = following;
        }
        return 0;
    }

    // Merges every run of free blocks into its first block, checking the whole chain.
    void coalesce()
    {
        uint32_t runStart = 0;
        bool inRun = false;
        for (uint32_t at = start; at != end;) {
            uint32_t following = next(at);
            uint16_t h = header(at);
            if (!(h & freeBit)) {
                inRun = false;
            } else if (!inRun) {
                inRun = true;
                runStart = at;
            } else {
                uint32_t merged = sizeOf(header(runStart)) + 2u + sizeOf(h);
                // A run larger than a header can describe stays split.
                if (merged <= 0x7FFF)
                    m.writeWordAt(uint16_t(runStart), uint16_t(freeBit | merged));
                else
                    runStart = at;
            }
            at = following;
        }
    }

    void release(uint16_t address, const char* twiceMessage)
    {
        uint16_t at = uint16_t(address - 2);
        uint16_t h = header(at);
        if (h & freeBit) throw FatalError("%s", twiceMessage);
        m.writeWordAt(at, uint16_t(freeBit | sizeOf(h)));
        coalesce();
    }
};

// A heap whose start the image placed outside its area has no blocks at all.
HeapRegion region(TerminalMachine& m, uint16_t areaStart, uint16_t start, uint16_t end, bool eeprom,
                  const char* invalidMessage)
{
    if (start < areaStart || start > end) start = end;
    return {m, start, end, eeprom, invalidMessage};
}

HeapRegion ramHeap(TerminalMachine& m)
{
    return region(m, m.ramStart, m.ramHeapStart, m.ramHeapEnd, false, "Invalid RAM heap in Terminal program");
}

HeapRegion eepromHeap(TerminalMachine& m)
{
    return region(m, m.eepromStart, m.eepromHeapStart, m.eepromEnd, true, "Invalid EEPROM heap in Terminal program");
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
        HeapRegion heap = ramHeap(*this);
        if (address - 2 >= heap.start) heap.release(address, "Attempt to free a RAM block twice in Terminal program");
        return;
    }
    HeapRegion heap = eepromHeap(*this);
    if (address - 2 >= heap.start) heap.release(address, "Attempt to free an EEPROM block twice in Terminal program");
}

void TerminalMachine::freeTemporaryEepromBlocks()
{
    HeapRegion heap = eepromHeap(*this);
    for (uint32_t at = heap.start; at != heap.end;) {
        uint32_t following = heap.next(at);
        uint16_t h = heap.header(at);
        if (!(h & freeBit) && (h & temporaryBit)) writeWordAt(uint16_t(at), uint16_t(freeBit | (h & 0x3FFF)));
        at = following;
    }
    heap.coalesce();
}

bool TerminalMachine::inTemporaryEepromBlock(uint16_t address)
{
    if (address < eepromHeapStart) return false;
    HeapRegion heap = eepromHeap(*this);
    for (uint32_t at = heap.start; at != heap.end;) {
        uint32_t following = heap.next(at);
        if (address < following) {
            uint16_t h = heap.header(at);
            return !(h & freeBit) && (h & temporaryBit);
        }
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
