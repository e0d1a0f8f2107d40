// String instructions and the number/text conversions: views, the 254-character
// limit, comparison, case, and the exact texts and character counts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "vm/RealText.h"
#include "vm_stackvalues.h"

namespace tessaline {

namespace {

// Texts among the constants, the dynamic variable among the static variables in RAM.
constexpr uint16_t textArea = 0x7100;
// The word here holds the variable's handle, and 0 stands for the empty text. A descriptor with
// this address and length 255 refers to the variable itself, not to 255 characters.
constexpr uint16_t dynamicVariable = 0x0300;

// Places the text in data memory and pushes its descriptor.
StringRef pushText(VmTestMachine& m, const std::string& text, uint16_t at = textArea)
{
    // No terminator is written, so the length in the descriptor alone ends the text. It has to
    // stay at 254 or below: 255 would mark a dynamic variable, and larger sizes would be cut by
    // the cast.
    std::memcpy(m.dataMemory + at, text.data(), text.size());
    m.pushStringRef(uint8_t(text.size()), at);
    return {at, uint8_t(text.size())};
}

std::string textOf(VmTestMachine& m, StringRef s)
{
    // Turns a descriptor of length 255 into the address and length of the text it refers to. The
    // string is then built from that length, so embedded NULs survive for the comparison.
    s = m.resolveString(s);
    return std::string(reinterpret_cast<const char*>(m.dataMemory + s.address), s.length);
}

std::string dynamicText(VmTestMachine& m) { return textOf(m, {dynamicVariable, 255}); }

// The target goes on the stack last, above the operands of the instruction.
void pushDynamicTarget(VmTestMachine& m) { m.pushStringRef(255, dynamicVariable); }

StringRef popView(VmTestMachine& m) { return m.popStringRef(); }

TEST(VmStrings, AssignReplacesTheBlockOfADynamicVariable)
{
    VmTestMachine m;
    // Read before anything is allocated; finding the same word here at the end shows that the
    // block was given back and the heap is whole again.
    const uint16_t heapHeader = m.readWordAt(m.ramHeapStart);
    pushText(m, "HELLO");
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5D}), 0);
    EXPECT_EQ(dynamicText(m), "HELLO");
    EXPECT_EQ(m.readWordAt(dynamicVariable), m.ramHeapStart + 1);  // handle = block - 1

    // Assigning the variable to itself keeps its text.
    m.pushStringRef(255, dynamicVariable);
    // Source and target now name the same block, so the text has to survive the replacement of the
    // very block it is read from.
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5D}), 0);
    EXPECT_EQ(dynamicText(m), "HELLO");

    pushText(m, "");
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5D}), 0);
    EXPECT_EQ(m.readWordAt(dynamicVariable), 0);
    EXPECT_EQ(m.readWordAt(m.ramHeapStart), heapHeader);  // the heap is one free block again
    EXPECT_EQ(m.sp, 0);
}

TEST(VmStrings, FreeClearsTheHandle)
{
    VmTestMachine m;
    const uint16_t heapHeader = m.readWordAt(m.ramHeapStart);
    pushText(m, "ABC");
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5D}), 0);
    // This instruction takes the plain address of the variable as a word, not a string descriptor.
    m.pushWord(dynamicVariable);
    ASSERT_EQ(execute(m, {0x5E}), 0);
    EXPECT_EQ(m.readWordAt(dynamicVariable), 0);
    EXPECT_EQ(m.readWordAt(m.ramHeapStart), heapHeader);
}

TEST(VmStrings, ConcatenationStopsAt254Characters)
{
    VmTestMachine m;
    pushText(m, std::string(200, 'x'), textArea);
    // The second text starts 0x100 bytes on, beyond the end of the first: 200 characters from
    // 0x7100 reach 0x71C7. Placed closer, it would overwrite the first operand.
    pushText(m, std::string(100, 'y'), textArea + 0x100);
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5F}), 0);
    // 200 + 100 characters are cut to 254 by dropping the last 46 of the second text, without an
    // error.
    EXPECT_EQ(dynamicText(m), std::string(200, 'x') + std::string(54, 'y'));

    pushText(m, "AB", textArea);
    pushText(m, "CD", textArea + 0x100);
    m.pushStringRef(5, textArea + 0x200);  // fixed target of 5 bytes: padded with NUL
    ASSERT_EQ(execute(m, {0x5F}), 0);
    // The explicit length 5 keeps the NUL in the expected string; without it the literal would end
    // after ABCD.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.dataMemory + textArea + 0x200), 5), std::string("ABCD\0", 5));
}

// One substring or trim instruction with its operands. When error is not 0, length and offset are
// not looked at.
struct ViewCase {
    const char* name;
    std::string text;
    uint8_t opcode;
    std::vector<int> words;  // pushed after the string
    uint8_t error;
    int length;  // expected view, as (length, offset into the text); -1 offset = address 0
    int offset;
};

// Results are checked by address as well as length, which proves that they point into the source
// text instead of a copy. Positions count from 1: mid {2, 3} of HELLO is offset 1, length 3, and
// mid {4, 10} is offset 3 with the 2 characters left. Trimming removes NULs as well as spaces, so
// those texts are built with explicit lengths. An empty result has address 0.
TEST(VmStrings, SubstringsAreViews)
{
    const ViewCase cases[] = {
        {"mid", "HELLO", 0x60, {2, 3}, 0, 3, 1},
        {"mid cut at the end", "HELLO", 0x60, {4, 10}, 0, 2, 3},
        {"mid past the end", "HELLO", 0x60, {6, 3}, 0, 0, -1},
        {"mid at 0", "HELLO", 0x60, {0, 3}, pcBadStringCall, 0, 0},
        {"mid negative length", "HELLO", 0x60, {1, -1}, pcBadStringCall, 0, 0},
        {"left", "HELLO", 0x61, {2}, 0, 2, 0},
        {"left longer", "HELLO", 0x61, {10}, 0, 5, 0},
        {"left 0", "HELLO", 0x61, {0}, 0, 0, -1},
        {"left negative", "HELLO", 0x61, {-1}, pcBadStringCall, 0, 0},
        {"right", "HELLO", 0x62, {2}, 0, 2, 3},
        {"right longer", "HELLO", 0x62, {10}, 0, 5, 0},
        {"right negative", "HELLO", 0x62, {-1}, pcBadStringCall, 0, 0},
        {"ltrim", std::string(" \0 AB ", 6), 0x63, {}, 0, 3, 3},
        {"ltrim all blank", "   ", 0x63, {}, 0, 0, -1},
        {"rtrim", std::string(" AB \0 ", 6), 0x64, {}, 0, 3, 0},
        {"rtrim all blank", std::string("\0 ", 2), 0x64, {}, 0, 0, -1},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        VmTestMachine m;
        pushText(m, c.text);
        for (int w : c.words) m.pushWord(uint16_t(w));
        ASSERT_EQ(execute(m, {c.opcode}), c.error);
        if (c.error) continue;
        StringRef view = popView(m);
        EXPECT_EQ(m.sp, 0);
        EXPECT_EQ(view.length, c.length);
        EXPECT_EQ(view.address, c.offset < 0 ? 0 : textArea + c.offset);
    }
}

TEST(VmStrings, ViewsOfADynamicVariablePointIntoItsBlock)
{
    VmTestMachine m;
    pushText(m, "WORLD");
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x5D}), 0);
    m.pushStringRef(255, dynamicVariable);
    m.pushWord(3);
    ASSERT_EQ(execute(m, {0x62}), 0);
    StringRef view = popView(m);
    EXPECT_EQ(textOf(m, view), "RLD");
    // The block begins with a two-byte header, the first 2; the last three of five characters
    // start at offset 2, the second 2.
    EXPECT_EQ(view.address, m.ramHeapStart + 2 + 2);
}

TEST(VmStrings, CaseConversionStopsAtNul)
{
    VmTestMachine m;
    pushText(m, std::string("ab\0cd", 5));
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x65}), 0);
    // Characters from the NUL on are copied unconverted, and the length stays 5.
    EXPECT_EQ(dynamicText(m), std::string("AB\0cd", 5));
    pushText(m, "MiXeD 9!");
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x66}), 0);
    EXPECT_EQ(dynamicText(m), "mixed 9!");
}

TEST(VmStrings, RepeatedCharacter)
{
    VmTestMachine m;
    // The count goes below the character and the target. A count above 254 is cut to 254, while a
    // negative one is an error.
    m.pushWord(300);
    m.pushByte('*');
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x67}), 0);
    EXPECT_EQ(dynamicText(m), std::string(254, '*'));
    m.pushWord(uint16_t(-1));
    m.pushByte('*');
    pushDynamicTarget(m);
    EXPECT_EQ(execute(m, {0x67}), pcBadStringCall);
}

TEST(VmStrings, LongToText)
{
    // INT32_MIN is the edge case: its magnitude does not fit in a signed long, so simply negating
    // it before writing the digits would overflow.
    const std::pair<int32_t, const char*> decimal[] = {
        {0, "0"}, {-12, "-12"}, {1000, "1000"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (auto [v, text] : decimal) {
        VmTestMachine m;
        m.pushLong(uint32_t(v));
        pushDynamicTarget(m);
        ASSERT_EQ(execute(m, {0x68}), 0);
        EXPECT_EQ(dynamicText(m), text);
    }
    // Hexadecimal shows the 32 bits as unsigned, without a sign or leading zeros.
    const std::pair<int32_t, const char*> hex[] = {{255, "FF"}, {-1, "FFFFFFFF"}, {0, "0"}};
    for (auto [v, text] : hex) {
        VmTestMachine m;
        m.pushLong(uint32_t(v));
        pushDynamicTarget(m);
        ASSERT_EQ(execute(m, {0x69}), 0);
        EXPECT_EQ(dynamicText(m), text);
    }
}

TEST(VmStrings, CharacterCodeAndLength)
{
    VmTestMachine m;
    pushText(m, "\xE9x");
    ASSERT_EQ(execute(m, {0x6A}), 0);
    // The code comes back as an unsigned byte, so characters above 0x7F do not turn negative.
    EXPECT_EQ(m.popByte(), 0xE9);
    pushText(m, "four");
    ASSERT_EQ(execute(m, {0x6B}), 0);
    EXPECT_EQ(m.popByte(), 4);
    pushText(m, "");
    EXPECT_EQ(execute(m, {0x6A}), pcBadStringCall);
}

// The instruction leaves the sign of the comparison as a word, with a zero word above it.
// Characters compare as unsigned bytes, so 0xFF sorts after 'a', and a text that is the beginning
// of another sorts before it.
TEST(VmStrings, Comparison)
{
    const std::tuple<std::string, std::string, int> cases[] = {
        {"PQR", "PQS", -1}, {"PQ", "PQR", -1}, {"PQR", "PQ", 1}, {"", "", 0},
        {"abc", "abc", 0},  {"\xFF", "a", 1},  {"", "a", -1},
    };
    for (const auto& [x, y, sign] : cases) {
        SCOPED_TRACE(x + " vs " + y);
        VmTestMachine m;
        pushText(m, x, textArea);
        pushText(m, y, textArea + 0x100);
        ASSERT_EQ(execute(m, {0x6C}), 0);
        EXPECT_EQ(stackOf(m), stackBytes({W(sign), W(0)}));
    }
}

// The value is the low 32 bits of the number read, and count is how many characters were taken,
// leading blanks and signs included.
struct ParseCase {
    std::string text;
    uint32_t value;
    uint8_t count;
    bool overflow;
};

// Runs each text with and without overflow checking. Checking changes just the error: the wrapped
// value and the count must be on the stack in both runs, even when pcOverflow is raised.
void checkParse(uint8_t opcode, const ParseCase& c)
{
    SCOPED_TRACE(c.text);
    for (bool checking : {true, false}) {
        VmTestMachine m;
        m.overflowCheck = checking;
        pushText(m, c.text);
        EXPECT_EQ(execute(m, {opcode}), checking && c.overflow ? pcOverflow : 0);
        EXPECT_EQ(stackOf(m), stackBytes({L(c.value), B(c.count)}));
    }
}

// "  -12x" takes two blanks, the sign and two digits, hence 5. Repeated signs cancel, so "--7" is
// 7. Out of range the value wraps modulo 2^32: -2147483649 becomes 0x7FFFFFFF. A tab is not
// skipped as a blank.
TEST(VmStrings, DecimalTextToLong)
{
    const ParseCase cases[] = {
        {"  -12x", uint32_t(-12), 5, false},
        {"--7", 7, 3, false},
        {"2147483647", 0x7FFFFFFF, 10, false},
        {"2147483648", 0x80000000, 10, true},
        {"-2147483648", 0x80000000, 11, false},
        {"-2147483649", 0x7FFFFFFF, 11, true},
        {"99999999999", uint32_t(99999999999LL), 11, true},
        {" - ", 0, 3, false},
        {"x1", 0, 0, false},
        {"\t1", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const ParseCase& c : cases) checkParse(0x6D, c);
}

// Without a sign all 32 bits may be used, so FFFFFFFF is no overflow; after a minus the limit is
// 80000000. Nine digits in "100000000" wrap to 0.
TEST(VmStrings, HexadecimalTextToLong)
{
    const ParseCase cases[] = {
        {"ff", 255, 2, false},     {" -1A", uint32_t(-26), 4, false},   {"FFFFFFFF", 0xFFFFFFFF, 8, false},
        {"100000000", 0, 9, true}, {"-80000000", 0x80000000, 9, false}, {"-80000001", 0x7FFFFFFF, 9, true},
        {"fg", 15, 1, false},
    };
    for (const ParseCase& c : cases) checkParse(0x6E, c);
}

// Fixed notation covers zero and magnitudes from 0.01 to below 1E7; the others get an exponent.
// Digits are rounded to seven, so 12345678 gives 1.234568E7, and negative zero loses its sign.
TEST(VmRealText, FormatsWithSevenSignificantDigits)
{
    const std::pair<float, const char*> cases[] = {
        {1.5f, "1.500000"},        {1234567.0f, "1234567"},     {12345678.0f, "1.234568E7"},
        {0.00001f, "1.000000E-5"}, {0.0001234f, "1.234000E-4"}, {-0.0001234f, "-1.234000E-4"},
        {0.001f, "1.000000E-3"},   {0.0099999f, "9.999900E-3"}, {0.01f, "0.01000000"},
        {-2.5f, "-2.500000"},      {0.0f, "0.000000"},          {-0.0f, "0.000000"},
        {100.0f, "100.0000"},      {9999999.0f, "9999999"},     {10000000.0f, "1.000000E7"},
        {FLT_MAX, "3.402823E38"},  {-1e-37f, "-1.000000E-37"},  {0.1f, "0.1000000"},
    };
    for (auto [value, text] : cases) {
        char out[realTextMax + 1];
        EXPECT_EQ(std::string(out, formatReal(value, out)), text) << value;
        // Read once more without the returned length, to check that the text is also
        // NUL-terminated; the extra byte in the buffer is for that.
        EXPECT_EQ(std::string(out), text);
    }
}

// Value and count come from separate functions and need not agree: "-1.5" and "1e+5" convert
// fully, yet their count is 0. Unlike the conversion to long, a leading tab is skipped here.
TEST(VmRealText, ScansAndConverts)
{
    const std::tuple<const char*, float, size_t> cases[] = {
        {"1.5E3", 1500.0f, 5}, {"-1.5", -1.5f, 0},      {"1E", 1.0f, 0},
        {"1e-", 1.0f, 0},      {"1e+5", 100000.0f, 0},  {"1.5e-3x", 0.0015f, 6},
        {" \t.5", 0.5f, 4},    {".", 0.0f, 0},          {"7.", 7.0f, 2},
        {"abc", 0.0f, 0},      {"0x10", 0.0f, 1},       {"inf", 0.0f, 0},
        {"1e39", INFINITY, 4}, {"-1e39", -INFINITY, 0}, {"3.4028235e38", FLT_MAX, 12},
        {"0.1", 0.1f, 3},
    };
    for (const auto& [text, value, count] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(textToReal(text), value);
        EXPECT_EQ(scanRealText(text), count);
    }
}

TEST(VmStrings, RealToTextAndBack)
{
    VmTestMachine m;
    m.pushLong(std::bit_cast<uint32_t>(12345678.0f));
    pushDynamicTarget(m);
    ASSERT_EQ(execute(m, {0x7D}), 0);
    EXPECT_EQ(dynamicText(m), "1.234568E7");
    m.pushStringRef(255, dynamicVariable);
    ASSERT_EQ(execute(m, {0x7E}), 0);
    // The text kept seven digits, so 12345678 comes back as 12345680; the 10 is the length of
    // "1.234568E7".
    EXPECT_EQ(stackOf(m), stackBytes({R(12345680.0f), B(10)}));

    VmTestMachine n;
    // These are the bits of positive infinity, which has no text and raises an error.
    n.pushLong(0x7F800000);
    pushDynamicTarget(n);
    EXPECT_EQ(execute(n, {0x7D}), pcInvalidReal);
}

TEST(VmStrings, TextBeyondTheRealRangeGivesInfinity)
{
    VmTestMachine m;
    pushText(m, "-0");
    ASSERT_EQ(execute(m, {0x7E}), 0);
    // Compared as bits, because as floats 0 and -0 are equal and the sign would go unnoticed.
    EXPECT_EQ(stackOf(m), stackBytes({Rbits(0), B(0)}));  // negative zero is pushed as 0
    // stackOf takes everything from the bottom up, so the previous result is dropped before the
    // next case.
    m.sp = 0;
    pushText(m, "2e38e");
    ASSERT_EQ(execute(m, {0x7E}), 0);
    // The trailing e has no digits after it and is not counted: 4 characters of 5.
    EXPECT_EQ(stackOf(m), stackBytes({R(2e38f), B(4)}));
    m.sp = 0;
    pushText(m, "9e99");
    ASSERT_EQ(execute(m, {0x7E}), 0);
    // Too large a number is no error here: the instruction returns 0 and pushes infinity with its
    // count, although turning infinity into text fails.
    EXPECT_EQ(stackOf(m), stackBytes({Rbits(0x7F800000), B(4)}));
}

}  // namespace

}  // namespace tessaline
