// Library 193: results rounded to single precision, errors in LibError only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "files_fixture.h"

namespace tessaline {

namespace {

// Copying the bytes gives the exact pattern of the float without breaking the aliasing rules.
// Arguments go onto the stack in this form, so 1.0f is pushed as 0x3F800000.
uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float realOf(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct MathCase {
    uint8_t function;
    float x, y;  // y is used by the two-argument functions (102, 106, 113)
    float result;
    uint16_t libError;  // 0: LibError untouched
};

// Decides whether a second long is pushed. A one-argument function must not find an extra operand
// above x.
bool twoArguments(uint8_t f) { return f == 102 || f == 106 || f == 113; }

TEST(MathLibrary, ResultsAndErrors)
{
    const MathCase cases[] = {
        {100, -1.5f, 0, -2.0f, 0},         {101, -1.5f, 0, -1.0f, 0},
        {102, 2.0f, 10.0f, 1024.0f, 0},    {102, -1.0f, 0.5f, 0.0f, 0x4101},
        {102, 0.0f, -1.0f, 0.0f, 0x4102},  {103, 100.0f, 0, 0.0f, 0x4103},  // beyond single precision
        {103, 1000.0f, 0, 0.0f, 0x4103},  // beyond double precision
        {103, -1000.0f, 0, 0.0f, 0x4104},  {104, -1.0f, 0, 0.0f, 0x4101},
        {104, 0.0f, 0, 0.0f, 0x4102},      {105, 1000.0f, 0, 3.0f, 0},
        {106, 3.0f, 4.0f, 5.0f, 0},        {107, 0.0f, 0, 0.0f, 0},
        {108, 0.0f, 0, 1.0f, 0},           {110, 2.0f, 0, 0.0f, 0x4101},
        {111, 1.0f, 0, 0.0f, 0},           {112, 1.0f, 0, 0.7853982f, 0},
        {113, 1.0f, -1.0f, 2.3561945f, 0},  // y pushed first, then x
        {115, 1000.0f, 0, 0.0f, 0x4103},   {116, 20.0f, 0, 1.0f, 0},
    };
    for (const MathCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.function) << " " << c.x);
        FileMachine m;
        // The marker equals none of the error codes in the table, so finding it again proves the
        // call did not write LibError.
        m.setSysWord(SysVar::LibError, 0x7777);
        // The slot sits at offset 0, x at 4 and y, when pushed, at 8. The non-zero filler makes an
        // expected result of 0 prove that the slot was really written.
        m.pushLong(0xDEADBEEF);  // the result slot
        m.pushLong(bitsOf(c.x));
        if (twoArguments(c.function)) m.pushLong(bitsOf(c.y));
        ASSERT_EQ(m.errorOf([&] { m.lib(193, c.function); }), 0);
        EXPECT_FLOAT_EQ(realOf(m.readLongAt(0)), c.result);
        EXPECT_EQ(m.sysWord(SysVar::LibError), c.libError ? c.libError : 0x7777);
        EXPECT_EQ(m.readLongAt(4), bitsOf(c.x));  // arguments stay in place
    }
}

TEST(MathLibrary, ErrorIsKeptAfterALaterSuccess)
{
    FileMachine m;
    m.pushLong(0);
    m.pushLong(bitsOf(-1.0f));
    m.lib(193, 104);
    EXPECT_EQ(m.sysWord(SysVar::LibError), 0x4101);
    // Drops the old frame, so the next result slot is again at offset 0. LibError is deliberately
    // not reset.
    m.sp = 0;
    m.pushLong(0);
    m.pushLong(bitsOf(1.0f));
    m.lib(193, 104);
    EXPECT_EQ(m.readLongAt(0), 0u);
    EXPECT_EQ(m.sysWord(SysVar::LibError), 0x4101);
}

TEST(MathLibrary, UnknownFunctionsLeaveTheFrame)
{
    for (uint8_t f : {0, 99, 117, 255}) {
        FileMachine m;
        m.pushLong(0x11223344);
        m.pushLong(0x55667788);
        EXPECT_EQ(m.errorOf([&] { m.lib(193, f); }), pcBadLibraryCall);
        EXPECT_EQ(m.readLongAt(0), 0x11223344u);
        // The rejected call has moved on by two bytes only, so the function byte is not skipped as
        // it is after a successful call.
        EXPECT_EQ(m.nextPc, 2);
    }
}

}  // namespace

}  // namespace tessaline
