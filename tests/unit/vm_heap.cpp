// The RAM and EEPROM heaps: first fit with the n + 1 rule, splitting, temporary EEPROM
// blocks, coalescing, and the fatal messages for a corrupt chain or a double free.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/VmTestMachine.h"

namespace tessaline {

namespace {

constexpr uint16_t ramHeap = 0x0400;
constexpr uint16_t eepromHeap = 0x7FFE;
constexpr uint16_t freeBit = 0x8000;

// A RAM heap of one free block of 100 bytes and an EEPROM heap of 1000 bytes.
struct SmallHeaps : VmTestMachine {
    SmallHeaps() : VmTestMachine(0x0100, ramHeap, ramHeap + 102)
    {
        eepromEnd = eepromHeap + 1002;
        writeWordAt(eepromHeap, freeBit | 1000);
    }
    uint16_t header(uint16_t block) { return readWordAt(uint16_t(block - 2)); }
};

template <typename F>
std::string fatalOf(F&& f)
{
    try {
        f();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "";
}

TEST(VmHeap, FirstFitSplitsTheFreeBlock)
{
    SmallHeaps m;
    EXPECT_EQ(m.allocRam(10), ramHeap + 2);
    EXPECT_EQ(m.readWordAt(ramHeap), 10);
    EXPECT_EQ(m.readWordAt(ramHeap + 12), freeBit | 88);
    EXPECT_EQ(m.allocRam(20), ramHeap + 14);
    EXPECT_EQ(m.readWordAt(ramHeap + 34), freeBit | 66);
}

TEST(VmHeap, ABlockOneByteLargerIsSkipped)
{
    SmallHeaps m;
    ASSERT_EQ(m.allocRam(10), ramHeap + 2);
    // 88 = 87 + 1: the remainder could not hold a header, so the request goes on to
    // the end of the RAM heap and becomes a temporary EEPROM block.
    uint16_t block = m.allocRam(87);
    EXPECT_EQ(block, eepromHeap + 2);
    EXPECT_EQ(m.header(block), 0x4000 | 87);
    EXPECT_EQ(m.readWordAt(ramHeap + 12), freeBit | 88);
}

TEST(VmHeap, SplitsOffAnEmptyFreeBlockOrFitsExactly)
{
    SmallHeaps m;
    EXPECT_EQ(m.allocRam(98), ramHeap + 2);
    EXPECT_EQ(m.readWordAt(ramHeap + 100), freeBit | 0);
    EXPECT_EQ(m.allocRam(0), ramHeap + 102);  // the empty free block is an exact fit
    EXPECT_EQ(m.readWordAt(ramHeap + 100), 0);

    SmallHeaps n;
    EXPECT_EQ(n.allocRam(100), ramHeap + 2);
    EXPECT_EQ(n.readWordAt(ramHeap), 100);
}

TEST(VmHeap, OversizedRequestsFail)
{
    SmallHeaps m;
    EXPECT_EQ(m.allocRam(0x8000), 0);
    EXPECT_EQ(m.allocEeprom(0x8000, false), 0);
    EXPECT_EQ(m.allocEeprom(2000, false), 0);  // larger than the EEPROM heap
    // A used EEPROM header has 14 bits of size.
    VmTestMachine big;
    EXPECT_EQ(big.allocEeprom(0x4000, false), 0);
    EXPECT_EQ(big.allocEeprom(0x3FFF, false), 0x8000);
}

TEST(VmHeap, FullRamHeapOverflowsIntoTemporaryEepromBlocksThatResetFrees)
{
    SmallHeaps m;
    ASSERT_EQ(m.allocRam(100), ramHeap + 2);
    uint16_t permanent = m.allocEeprom(30, false);
    uint16_t temporary = m.allocRam(20);
    EXPECT_EQ(permanent, eepromHeap + 2);
    EXPECT_EQ(temporary, eepromHeap + 34);
    EXPECT_EQ(m.header(temporary), 0x4000 | 20);
    EXPECT_TRUE(m.inTemporaryEepromBlock(temporary));
    EXPECT_TRUE(m.inTemporaryEepromBlock(temporary + 19));
    EXPECT_FALSE(m.inTemporaryEepromBlock(temporary + 20));
    EXPECT_FALSE(m.inTemporaryEepromBlock(permanent));
    EXPECT_FALSE(m.inTemporaryEepromBlock(0x2000));

    m.freeTemporaryEepromBlocks();
    EXPECT_EQ(m.header(temporary), freeBit | (1000 - 32));  // merged with the rest
    EXPECT_EQ(m.header(permanent), 30);
}

TEST(VmHeap, FreeingNeighboursInEitherOrderLeavesOneBlock)
{
    for (bool forward : {true, false}) {
        SmallHeaps m;
        uint16_t a = m.allocRam(10), b = m.allocRam(20), c = m.allocRam(30);
        ASSERT_NE(c, 0);
        m.freeBlock(forward ? a : b);
        m.freeBlock(forward ? b : a);
        EXPECT_EQ(m.header(a), freeBit | 32);
        EXPECT_EQ(m.header(c), 30);
        m.freeBlock(c);
        EXPECT_EQ(m.header(a), freeBit | 100);
    }
    SmallHeaps e;
    uint16_t a = e.allocEeprom(10, false), b = e.allocEeprom(20, true);
    e.freeBlock(b);
    e.freeBlock(a);
    EXPECT_EQ(e.header(a), freeBit | 1000);
}

TEST(VmHeap, FreeingOutsideTheHeapsDoesNothing)
{
    SmallHeaps m;
    m.writeWordAt(0x2000, 0x1234);
    m.freeBlock(0);
    m.freeBlock(0x0202);  // in front of the RAM heap
    m.freeBlock(0x2002);  // constants, in front of the EEPROM heap
    EXPECT_EQ(m.readWordAt(0x0200), 0);
    EXPECT_EQ(m.readWordAt(0x2000), 0x1234);
    EXPECT_EQ(m.readWordAt(ramHeap), freeBit | 100);
}

TEST(VmHeap, DoubleFreeIsFatal)
{
    SmallHeaps m;
    uint16_t r = m.allocRam(10), e = m.allocEeprom(10, false);
    m.freeBlock(r);
    EXPECT_EQ(fatalOf([&] { m.freeBlock(r); }), "Attempt to free a RAM block twice in Terminal program");
    m.freeBlock(e);
    EXPECT_EQ(fatalOf([&] { m.freeBlock(e); }), "Attempt to free an EEPROM block twice in Terminal program");
}

TEST(VmHeap, CorruptChainsAreFatal)
{
    const std::string ram = "Invalid RAM heap in Terminal program";
    const std::string eeprom = "Invalid EEPROM heap in Terminal program";
    {
        SmallHeaps m;
        uint16_t a = m.allocRam(10);
        m.writeWordAt(uint16_t(a - 2), 11);  // overruns the next header
        EXPECT_EQ(fatalOf([&] { m.allocRam(50); }), ram);
        EXPECT_EQ(fatalOf([&] { m.freeBlock(a); }), ram);
    }
    {
        SmallHeaps m;
        m.writeWordAt(ramHeap, freeBit | 101);  // one byte past the end
        EXPECT_EQ(fatalOf([&] { m.allocRam(200); }), ram);  // walked past
        EXPECT_EQ(fatalOf([&] { m.allocRam(50); }), ram);  // the block that fits
    }
    {
        SmallHeaps m;
        uint16_t a = m.allocEeprom(10, true);
        m.writeWordAt(uint16_t(a + 10), 0x7FF0);  // a used block leading past the end
        EXPECT_EQ(fatalOf([&] { m.allocEeprom(50, false); }), eeprom);
        EXPECT_EQ(fatalOf([&] { m.inTemporaryEepromBlock(0x8100); }), eeprom);
        EXPECT_EQ(fatalOf([&] { m.freeBlock(a); }), eeprom);
        EXPECT_EQ(fatalOf([&] { m.freeTemporaryEepromBlocks(); }), eeprom);
    }
}

// The image's erased EEPROM: one free block of 32767 bytes from 0x7FFE ending at 0xFFFF.
TEST(VmHeap, ErasedEepromReachingTheTopOfMemory)
{
    VmTestMachine m;
    ASSERT_EQ(m.eepromEnd, 0xFFFF);
    m.writeWordAt(0x7FFE, 0xFFFF);
    uint16_t a = m.allocEeprom(100, false);
    EXPECT_EQ(a, 0x8000);
    EXPECT_EQ(m.readWordAt(0x8064), freeBit | (0x7FFF - 102));
    m.freeTemporaryEepromBlocks();
    m.freeBlock(a);
    EXPECT_EQ(m.readWordAt(0x7FFE), 0xFFFF);
}

// Where a new string block comes from depends on where its variable lives.
TEST(VmHeap, DynamicStringVariablesInEeprom)
{
    SmallHeaps m;
    std::memcpy(m.stringBuffer, "TEXT", 4);
    const uint16_t persistent = eepromHeap + 1100;  // EEPROM, outside any heap block
    m.eepromEnd = eepromHeap + 1002;
    m.writeWordAt(persistent, 0);
    m.assignString({persistent, 255}, 4);
    uint16_t handle = m.readWordAt(persistent);
    EXPECT_EQ(m.readWordAt(handle - 1), 4);  // a permanent EEPROM block
    EXPECT_EQ(handle, eepromHeap + 1);

    ASSERT_EQ(m.allocRam(100), ramHeap + 2);
    uint16_t temporaryArray = m.allocRam(8);  // RAM full: a temporary EEPROM block
    ASSERT_TRUE(m.inTemporaryEepromBlock(temporaryArray));
    m.writeWordAt(temporaryArray, 0);
    m.assignString({temporaryArray, 255}, 4);
    uint16_t block = uint16_t(m.readWordAt(temporaryArray) + 1);
    EXPECT_EQ(m.readWordAt(block - 2), 0x4000 | 4);  // allocated as RAM, so temporary too
}

TEST(VmHeap, AssignmentWithoutRoomIsOutOfMemoryAndLeavesTheVariableEmpty)
{
    SmallHeaps m;
    ASSERT_EQ(m.allocRam(100), ramHeap + 2);
    ASSERT_NE(m.allocEeprom(1000, false), 0);
    m.writeWordAt(0x2000, 0);
    EXPECT_EQ(m.errorOf([&] { m.assignString({0x2000, 255}, 10); }), pcOutOfMemory);
    EXPECT_EQ(m.readWordAt(0x2000), 0);
}

// The walks step over used blocks in one go while a heap is at most 0x8001 bytes, and one
// header at a time beyond that; both must find the same blocks, leave a temporary block's
// bit out of its size, and report a chain leading past the end.
TEST(VmHeap, SmallAndLargeHeapsWalkAlike)
{
    // An EEPROM heap of 1000 bytes, and one of 0xBFFF bytes (two free blocks, as a header
    // holds 15 bits of size) after a RAM heap that ends in front of it.
    SmallHeaps small;
    VmTestMachine large(0x0100, ramHeap, 0x3000);
    large.eepromStart = large.eepromHeapStart = 0x4000;
    large.eepromEnd = 0xFFFF;
    large.writeWordAt(0x4000, freeBit | 0x7FFF);
    large.writeWordAt(0xC001, freeBit | 0x3FFC);
    for (auto [m, base] : {std::pair<VmTestMachine*, uint16_t>{&small, eepromHeap}, {&large, 0x4000}}) {
        SCOPED_TRACE(base);
        const uint16_t t = m->allocEeprom(10, true);
        EXPECT_EQ(t, base + 2);
        EXPECT_EQ(m->allocEeprom(20, false), base + 14);  // past t: its temporary bit is no size
        const uint16_t q = m->allocEeprom(4, false);
        EXPECT_EQ(q, base + 36);
        m->freeBlock(base + 14);
        EXPECT_EQ(m->readWordAt(base + 12), freeBit | 20);
        EXPECT_TRUE(m->inTemporaryEepromBlock(t + 9));
        EXPECT_EQ(m->allocEeprom(18, false), base + 14);
        EXPECT_EQ(m->readWordAt(base + 32), freeBit | 0);
        m->freeTemporaryEepromBlocks();
        EXPECT_EQ(m->readWordAt(base), freeBit | 10);
        // The last block made a used one leading one byte past the end.
        const uint16_t last = m == &large ? 0xC001 : base + 40;
        if (m == &large) {
            EXPECT_EQ(m->readWordAt(last), freeBit | 0x3FFC);  // too large to merge
        }
        m->writeWordAt(last, uint16_t(m->eepromEnd - last - 1));
        // A lambda takes a structured binding only by copy of its value (clang 14).
        VmTestMachine* machine = m;
        const uint16_t block = uint16_t(base + 14);
        EXPECT_EQ(fatalOf([&] { machine->freeBlock(block); }), "Invalid EEPROM heap in Terminal program");
    }
    // The same for RAM: a heap of 102 bytes, and one of 0x8C00 bytes with EEPROM after it.
    SmallHeaps smallRam;
    VmTestMachine largeRam(0x0100, ramHeap, 0x9000);
    largeRam.writeWordAt(ramHeap, freeBit | 0x7FFF);
    largeRam.writeWordAt(0x8401, freeBit | 0xBFD);
    largeRam.eepromStart = largeRam.eepromHeapStart = 0x9000;
    largeRam.writeWordAt(0x9000, freeBit | 0x6FFD);
    for (VmTestMachine* m : {static_cast<VmTestMachine*>(&smallRam), &largeRam}) {
        const uint16_t a = m->allocRam(10), b = m->allocRam(20), c = m->allocRam(30);
        EXPECT_EQ(c, ramHeap + 36);
        m->freeBlock(b);
        EXPECT_EQ(m->allocRam(21), ramHeap + 68);  // b's 20 bytes are too few
        m->freeBlock(a);
        EXPECT_EQ(m->readWordAt(ramHeap), freeBit | 32);
        const uint16_t last = m == &largeRam ? 0x8401 : ramHeap + 89;
        m->writeWordAt(last, uint16_t(m->ramHeapEnd - last - 1));
        EXPECT_EQ(fatalOf([&] { m->freeBlock(c); }), "Invalid RAM heap in Terminal program");
    }
}

}  // namespace

}  // namespace tessaline
