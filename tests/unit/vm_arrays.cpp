// Array instructions: element addresses, dimension and bound checks, re-dimensioning
// on the heaps, erasing number and string arrays, and the descriptor check.
#include <gtest/gtest.h>

#include <string>

#include "vm_stackvalues.h"

namespace tessaline {

namespace {

// A descriptor among the static variables in RAM, static storage among the constants.
constexpr uint16_t descriptor = 0x0310;
constexpr uint16_t staticData = 0x7400;

// Writes a descriptor: the data address at +0, the element size at +2, the dimension byte at +3,
// then a lower and an upper bound word per dimension from +4. For bounds 1..3 and 1..2 the words
// at +4, +6, +8 and +10 are 1, 3, 1 and 2, 12 bytes in total. A dynamic array with data address 0
// has no storage.
void describe(VmTestMachine& m, uint16_t at, uint16_t data, uint8_t elementSize, bool dynamic,
              std::vector<std::pair<int, int>> bounds)
{
    m.writeWordAt(at, data);
    m.writeByteAt(uint16_t(at + 2), elementSize);
    // The low bits hold the number of dimensions and the top bit marks a dynamic array, so a
    // dynamic array of two dimensions gets 0x82.
    m.writeByteAt(uint16_t(at + 3), uint8_t(bounds.size() | (dynamic ? 0x80 : 0)));
    for (size_t k = 0; k < bounds.size(); ++k) {
        // Bounds are signed but stored as 16-bit patterns: a lower bound of -5 is written as
        // 0xFFFB.
        m.writeWordAt(uint16_t(at + 4 + 4 * k), uint16_t(bounds[k].first));
        m.writeWordAt(uint16_t(at + 6 + 4 * k), uint16_t(bounds[k].second));
    }
}

// The descriptor address must be on top of the operands. Nothing is cleaned up afterwards: a
// result stays on the stack for the caller to pop, and after an error the callers reset `sp`
// before going on.
uint8_t onArray(VmTestMachine& m, uint8_t opcode, std::vector<StackValue> operands = {}, uint16_t at = descriptor)
{
    pushValues(m, operands);
    m.pushWord(at);
    return execute(m, {opcode});
}

// Re-dimensions the array at the descriptor to the given bounds, one pair per dimension.
uint8_t redim(VmTestMachine& m, std::vector<std::pair<int, int>> bounds, uint16_t at = descriptor)
{
    std::vector<StackValue> operands;
    for (auto [lower, upper] : bounds) {
        operands.push_back(W(lower));
        operands.push_back(W(upper));
    }
    // The number of pairs is not passed along, so it has to match the dimension count already in
    // the descriptor. That is why the tests describe an array with placeholder bounds before they
    // re-dimension it.
    return onArray(m, 0x57, operands, at);
}

TEST(VmArrays, ElementAddressFirstIndexFastest)
{
    VmTestMachine m;
    describe(m, descriptor, staticData, 4, false, {{1, 3}, {1, 2}});
    // Element (2,2) is 1 step into the first dimension plus 1 * 3 for the second, so offset 4 * 4
    // = 16. With the last index fastest it would be 3 * 4 = 12.
    ASSERT_EQ(onArray(m, 0x55, {W(2), W(2)}), 0);
    EXPECT_EQ(m.popWord(), staticData + 16);
    ASSERT_EQ(onArray(m, 0x55, {W(3), W(1)}), 0);
    EXPECT_EQ(m.popWord(), staticData + 8);

    // A negative lower bound is subtracted like any other, so index -5 is the first element, at
    // offset 0.
    describe(m, descriptor, staticData, 2, false, {{-5, 5}});
    ASSERT_EQ(onArray(m, 0x55, {W(-5)}), 0);
    EXPECT_EQ(m.popWord(), staticData);
    EXPECT_EQ(m.sp, 0);
}

TEST(VmArrays, ErrorsOfElementsDimensionsAndBounds)
{
    VmTestMachine m;
    describe(m, descriptor, staticData, 4, false, {{1, 3}, {1, 2}});
    EXPECT_EQ(onArray(m, 0x55, {W(1), W(3)}), pcBadSubscript);
    m.sp = 0;
    EXPECT_EQ(onArray(m, 0x55, {W(0), W(1)}), pcBadSubscript);
    m.sp = 0;
    // Dimension numbers start at 1, so for two dimensions both 0 and 3 are refused. 0x5B yields
    // the lower bound and 0x5C the upper one.
    EXPECT_EQ(onArray(m, 0x5B, {B(0)}), pcDimensionError);
    m.sp = 0;
    EXPECT_EQ(onArray(m, 0x5C, {B(3)}), pcDimensionError);
    m.sp = 0;
    ASSERT_EQ(onArray(m, 0x5B, {B(2)}), 0);
    EXPECT_EQ(m.popWord(), 1);
    ASSERT_EQ(onArray(m, 0x5C, {B(1)}), 0);
    EXPECT_EQ(m.popWord(), 3);
    EXPECT_EQ(onArray(m, 0x5A), pcNotImplemented);

    // 0x56 pushes the descriptor back, then checks the number of dimensions.
    m.sp = 0;
    m.pushWord(descriptor);
    EXPECT_EQ(execute(m, {0x56, 2}), 0);
    EXPECT_EQ(m.popWord(), descriptor);
    m.pushWord(descriptor);
    EXPECT_EQ(execute(m, {0x56, 1}), pcDimensionError);
    EXPECT_EQ(m.popWord(), descriptor);

    // Index 0 lies within 0..9, so the error can come only from the missing storage. The bound
    // queries fail as well, even though the bounds are still in the descriptor.
    describe(m, descriptor, 0, 2, true, {{0, 9}});
    m.sp = 0;
    EXPECT_EQ(onArray(m, 0x55, {W(0)}), pcDeletedArray);
    m.sp = 0;
    EXPECT_EQ(onArray(m, 0x5B, {B(1)}), pcDeletedArray);
    m.sp = 0;
    EXPECT_EQ(onArray(m, 0x5C, {B(1)}), pcDeletedArray);
}

TEST(VmArrays, BadDescriptorIsFatal)
{
    // 0x80 is the dynamic bit with a count of zero; the message shows 00, so the flag is not part
    // of the reported count. 33 is printed in hexadecimal as 21.
    for (auto [dimensionByte, message] : {std::pair{0x80, "Invalid array descriptor at address 0310 (nDims = 00)"},
                                          std::pair{33, "Invalid array descriptor at address 0310 (nDims = 21)"}}) {
        VmTestMachine m;
        m.writeByteAt(descriptor + 3, uint8_t(dimensionByte));
        try {
            // The fatal error arrives as an exception and not as a returned P-code error, so
            // coming back from this call is itself a failure.
            onArray(m, 0x5C, {B(1)});
            ADD_FAILURE() << "no fatal error";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(VmArrays, RedimensionAllocatesZeroedStorage)
{
    VmTestMachine m;
    const uint16_t heapHeader = m.readWordAt(m.ramHeapStart);
    describe(m, descriptor, 0, 2, true, {{0, 0}, {0, 0}});
    ASSERT_EQ(redim(m, {{1, 10}, {-1, 1}}), 0);
    EXPECT_EQ(m.sp, 0);
    uint16_t data = m.readWordAt(descriptor);
    EXPECT_EQ(data, m.ramHeapStart + 2);
    // 10 * 3 elements of 2 bytes. The header in front of the data holds the size, without the free
    // bit or the temporary bit.
    EXPECT_EQ(m.readWordAt(uint16_t(data - 2)), 60);
    EXPECT_EQ(m.readWordAt(descriptor + 4), 1);
    EXPECT_EQ(m.readWordAt(descriptor + 6), 10);
    EXPECT_EQ(m.readWordAt(descriptor + 8), uint16_t(-1));
    EXPECT_EQ(m.readWordAt(descriptor + 10), 1);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(m.readByteAt(uint16_t(data + i)), 0);

    // A second re-dimension frees the old block first.
    m.writeByteAt(data, 0xAA);
    // Getting the same address back shows that the old block was released before the new one was
    // allocated, and the 0xAA must be gone because reused storage is cleared again.
    ASSERT_EQ(redim(m, {{1, 10}, {-1, 1}}), 0);
    EXPECT_EQ(m.readWordAt(descriptor), data);
    EXPECT_EQ(m.readByteAt(data), 0);

    ASSERT_EQ(onArray(m, 0x58), 0);  // erase: the block goes back to the heap
    EXPECT_EQ(m.readWordAt(descriptor), 0);
    // The header matches its value from before the first allocation, so the freed block has merged
    // with the rest of the heap.
    EXPECT_EQ(m.readWordAt(m.ramHeapStart), heapHeader);
}

TEST(VmArrays, RedimensionLimitsAndErrors)
{
    VmTestMachine m;
    describe(m, descriptor, 0, 2, true, {{0, 0}});
    EXPECT_EQ(redim(m, {{0, 8191}}), pcArrayTooBig);  // 16384 bytes
    m.sp = 0;
    // One element fewer passes: 8191 * 2 = 16382 bytes.
    ASSERT_EQ(redim(m, {{0, 8190}}), 0);
    uint16_t data = m.readWordAt(descriptor);
    EXPECT_NE(data, 0);

    // A failed re-dimension has freed the old block and leaves no data address.
    EXPECT_EQ(redim(m, {{5, 4}}), pcBadBounds);
    EXPECT_EQ(m.readWordAt(descriptor), 0);
    EXPECT_EQ(m.readWordAt(uint16_t(data - 2)) & 0x8000, 0x8000);
    m.sp = 0;

    describe(m, descriptor, staticData, 2, false, {{0, 3}});
    EXPECT_EQ(redim(m, {{0, 5}}), pcArrayNotDynamic);

    // Two dimensions whose product passes the limit only together.
    m.sp = 0;
    describe(m, descriptor, 0, 4, true, {{0, 0}, {0, 0}});
    // 100 * 41 * 4 = 16400 bytes, although the dimensions alone would need just 400 and 164.
    EXPECT_EQ(redim(m, {{1, 100}, {1, 41}}), pcArrayTooBig);
}

TEST(VmArrays, RedimensionInEepromAndOutOfMemory)
{
    // The RAM heap has 102 bytes, a 2-byte header and 100 bytes of data, so the 200-byte request
    // further down cannot fit in it.
    VmTestMachine m(0x0100, 0x0400, 0x0400 + 102);
    // EEPROM variables in front of the EEPROM heap.
    m.eepromHeapStart = 0x9000;
    // One free block spans the moved heap; its size leaves out the 2 bytes of its own header.
    m.writeWordAt(0x9000, uint16_t(0x8000 | (m.eepromEnd - 0x9000 - 2)));
    const uint16_t persistent = 0x8000;
    describe(m, persistent, 0, 1, true, {{0, 0}});
    ASSERT_EQ(redim(m, {{1, 50}}, persistent), 0);
    uint16_t data = m.readWordAt(persistent);
    EXPECT_EQ(data, 0x9002);
    EXPECT_EQ(m.readWordAt(uint16_t(data - 2)), 50);  // permanent

    describe(m, descriptor, 0, 1, true, {{0, 0}});
    ASSERT_EQ(redim(m, {{1, 200}}), 0);  // no room in RAM: a temporary EEPROM block
    EXPECT_EQ(m.readWordAt(uint16_t(m.readWordAt(descriptor) - 2)), 0x4000 | 200);

    // Once no 100-byte block fits, the largest gap the re-dimension can open is the 200 bytes of
    // its own old block, too few for 400.
    while (m.allocEeprom(100, false) != 0) {}
    EXPECT_EQ(redim(m, {{1, 400}}), pcOutOfMemory);
    EXPECT_EQ(m.readWordAt(descriptor), 0);
}

TEST(VmArrays, EraseStaticNumbersClearsTheCountedBytes)
{
    VmTestMachine m;
    std::memset(m.dataMemory + staticData, 0x55, 16);
    m.writeByteAt(staticData - 1, 6);  // the size in front of the data
    // Three elements of 2 bytes make the 6 bytes counted in front of the data. The 0x55 fill
    // reaches further, so a clear that runs too far shows up at byte 6.
    describe(m, descriptor, staticData, 2, false, {{0, 2}});
    ASSERT_EQ(onArray(m, 0x58), 0);
    EXPECT_EQ(m.readWordAt(descriptor), staticData);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.readByteAt(uint16_t(staticData + i)), 0);
    EXPECT_EQ(m.readByteAt(staticData + 6), 0x55);
}

TEST(VmArrays, EraseStringsFreesEveryHandle)
{
    VmTestMachine m;
    const uint16_t heapHeader = m.readWordAt(m.ramHeapStart);
    describe(m, descriptor, 0, 2, true, {{1, 3}});
    ASSERT_EQ(redim(m, {{1, 3}}), 0);
    uint16_t data = m.readWordAt(descriptor);
    std::memcpy(m.stringBuffer, "abc", 3);
    m.assignString({data, 255}, 3);
    // This is the third element; the second stays without a string, so erasing also has to cope
    // with an empty handle between two used ones.
    m.assignString({uint16_t(data + 4), 255}, 2);
    ASSERT_NE(m.readWordAt(data), 0);
    ASSERT_EQ(onArray(m, 0x59), 0);
    EXPECT_EQ(m.readWordAt(descriptor), 0);
    // The original header returns only if both string blocks and the array's own block have been
    // freed and merged.
    EXPECT_EQ(m.readWordAt(m.ramHeapStart), heapHeader);

    ASSERT_EQ(onArray(m, 0x59), 0);  // no storage: nothing to do
    EXPECT_EQ(m.sp, 0);

    // A static array keeps its storage, zeroed over the 2-byte size in front of it.
    describe(m, descriptor, staticData + 2, 2, false, {{0, 1}});
    m.writeWordAt(staticData, 4);
    m.writeWordAt(staticData + 2, 0);
    // The data starts at staticData + 2, so this is the second element, the last one covered by
    // the size of 4.
    m.assignString({staticData + 4, 255}, 3);
    ASSERT_EQ(onArray(m, 0x59), 0);
    EXPECT_EQ(m.readWordAt(staticData + 4), 0);
    EXPECT_EQ(m.readWordAt(descriptor), staticData + 2);
    EXPECT_EQ(m.readWordAt(m.ramHeapStart), heapHeader);
}

}  // namespace

}  // namespace tessaline
