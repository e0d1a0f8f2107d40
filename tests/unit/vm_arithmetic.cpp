// Word, long and real arithmetic, comparisons and conversions, as table rows: the
// stack before and after one instruction and the P-code error it raises. Overflow rows
// run twice: with checking on the error is 10, with it off there is none, and the
// wrapped result is on the stack either way.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "vm_stackvalues.h"

namespace tessaline {

namespace {

// Positive infinity as a single-precision bit pattern. Expected results use the pattern because
// the tests care about exact bits, not just about values that compare equal.
constexpr uint32_t infinityBits = 0x7F800000;

// One table row. Rows are initialised by position, so the order of the members matters and
// trailing ones may be left out. In `before` the left operand comes first: subw with 5 and 7 gives
// -2.
struct Case {
    const char* name;
    uint8_t opcode;
    std::vector<StackValue> before;
    std::vector<StackValue> after;
    // A row that fills in `afterUnchecked` has to state its error as well, since this member comes
    // first.
    uint8_t error = 0;
    // The stack when overflow checking is off, if it differs from `after`.
    std::vector<StackValue> afterUnchecked = {};
};

// Runs one row and reports mismatches with EXPECT, so a failing row does not keep the later rows
// of its table from running.
void check(const Case& c)
{
    for (bool checking : {true, false}) {
        // Only overflow depends on the switch, so a row with any other outcome stops after the
        // pass with checking on.
        if (!checking && c.error != pcOverflow) continue;
        SCOPED_TRACE(std::string(c.name) + (checking ? "" : " (checking off)"));
        // A new machine for each pass, so that a result left by the checked pass cannot show up in
        // the stack of the unchecked one.
        VmTestMachine m;
        m.overflowCheck = checking;
        pushValues(m, c.before);
        // The pass with checking off is reached only by overflow rows, and there the instruction
        // must report success.
        uint8_t expectedError = checking ? c.error : 0;
        EXPECT_EQ(execute(m, {c.opcode}), expectedError);
        // For errors other than overflow the stack is not compared. Those rows carry an empty
        // `after`, which means "not looked at" and not "the stack is empty".
        if (c.error == 0 || c.error == pcOverflow) {
            // An empty `afterUnchecked` means the same stack as `after`: addw of 32767 and 1
            // leaves -32768 in both passes. As a consequence, a row cannot ask for an empty stack
            // in the unchecked pass alone.
            const auto& expected = !checking && !c.afterUnchecked.empty() ? c.afterUnchecked : c.after;
            EXPECT_EQ(stackOf(m), stackBytes(expected));
        }
    }
}

// Results wrap modulo 65536: 200 * 200 = 40000 becomes -25536. Division truncates toward zero and
// the remainder takes the sign of x, so -7 = -3 * 2 + -1. The limits sit on both sides of the
// range: 0 - (-32768) overflows, while -1 - (-32768) = 32767 just fits. Dividing -32768 by -1
// wraps back to -32768 without an error, unlike divl in the next table.
const Case wordCases[] = {
    {"addw", 0x2D, {W(1), W(2)}, {W(3)}},
    {"addw max+1", 0x2D, {W(32767), W(1)}, {W(-32768)}, pcOverflow},
    {"addw min-1", 0x2D, {W(-32768), W(-1)}, {W(32767)}, pcOverflow},
    {"addw mixed signs", 0x2D, {W(-1), W(32767)}, {W(32766)}},
    {"subw", 0x2F, {W(5), W(7)}, {W(-2)}},
    {"subw min-1", 0x2F, {W(-32768), W(1)}, {W(32767)}, pcOverflow},
    {"subw 0-min", 0x2F, {W(0), W(-32768)}, {W(-32768)}, pcOverflow},
    {"subw -1-min", 0x2F, {W(-1), W(-32768)}, {W(32767)}},
    {"mulw", 0x31, {W(300), W(-100)}, {W(-30000)}},
    {"mulw -1*min", 0x31, {W(-1), W(-32768)}, {W(-32768)}, pcOverflow},
    {"mulw 200*200", 0x31, {W(200), W(200)}, {W(40000 - 65536)}, pcOverflow},
    {"divw truncates", 0x33, {W(-7), W(2)}, {W(-3)}},
    {"divw min/-1 has no error", 0x33, {W(-32768), W(-1)}, {W(-32768)}},
    {"divw by 0", 0x33, {W(0), W(0)}, {}, pcDivideByZero},
    {"modw sign of x", 0x35, {W(-7), W(2)}, {W(-1)}},
    {"modw positive x", 0x35, {W(7), W(-2)}, {W(1)}},
    {"modw min/-1", 0x35, {W(-32768), W(-1)}, {W(0)}},
    {"modw by 0", 0x35, {W(1), W(0)}, {}, pcDivideByZero},
    {"andw", 0x37, {W(0x0FF0), W(0x3C3C)}, {W(0x0C30)}},
    {"orw", 0x39, {W(0x0FF0), W(0x3C3C)}, {W(0x3FFC)}},
    {"xorw", 0x3B, {W(0x0FF0), W(0x3C3C)}, {W(0x33CC)}},
    {"negw", 0x3D, {W(5)}, {W(-5)}},
    {"negw min", 0x3D, {W(-32768)}, {W(-32768)}, pcOverflow},
    {"absw", 0x3F, {W(-5)}, {W(5)}},
    {"absw positive", 0x3F, {W(5)}, {W(5)}},
    {"absw min", 0x3F, {W(-32768)}, {W(-32768)}, pcOverflow},
    {"incw", 0x41, {W(-1)}, {W(0)}},
    {"incw max", 0x41, {W(32767)}, {W(-32768)}, pcOverflow},
    {"notw", 0x43, {W(0)}, {W(-1)}},
};

// Here the smallest value divided by -1 does raise overflow, and modl raises it too although the
// remainder 0 would fit. The sum min + min is -2^32, which wraps to 0, so a zero result can still
// be an overflow. cmpl replaces its operands with two words, the sign of the comparison and a 0.
// INT32_MIN against 1 must give -1; a wrapped subtraction would yield INT32_MAX and the opposite
// sign.
const Case longCases[] = {
    {"addl", 0x2E, {L(100000), L(-1)}, {L(99999)}},
    {"addl max+1", 0x2E, {L(INT32_MAX), L(1)}, {L(INT32_MIN)}, pcOverflow},
    {"addl min+min", 0x2E, {L(INT32_MIN), L(INT32_MIN)}, {L(0)}, pcOverflow},
    {"subl", 0x30, {L(3), L(100000)}, {L(-99997)}},
    {"subl min-1", 0x30, {L(INT32_MIN), L(1)}, {L(INT32_MAX)}, pcOverflow},
    {"subl 0-min", 0x30, {L(0), L(INT32_MIN)}, {L(INT32_MIN)}, pcOverflow},
    {"mull", 0x32, {L(-65536), L(32767)}, {L(-65536LL * 32767)}},
    {"mull -1*min", 0x32, {L(-1), L(INT32_MIN)}, {L(INT32_MIN)}, pcOverflow},
    {"mull 65536^2", 0x32, {L(65536), L(65536)}, {L(0)}, pcOverflow},
    {"divl truncates", 0x34, {L(-7), L(2)}, {L(-3)}},
    {"divl min/-1", 0x34, {L(INT32_MIN), L(-1)}, {L(INT32_MIN)}, pcOverflow},
    {"divl x/-1", 0x34, {L(5), L(-1)}, {L(-5)}},
    {"divl by 0", 0x34, {L(1), L(0)}, {}, pcDivideByZero},
    {"modl sign of x", 0x36, {L(-7), L(2)}, {L(-1)}},
    {"modl min/-1", 0x36, {L(INT32_MIN), L(-1)}, {L(0)}, pcOverflow},
    {"modl by 0", 0x36, {L(1), L(0)}, {}, pcDivideByZero},
    {"andl", 0x38, {L(0xFF00FF00), L(0x0FF00FF0)}, {L(0x0F000F00)}},
    {"orl", 0x3A, {L(0xFF00FF00), L(0x0FF00FF0)}, {L(0xFFF0FFF0)}},
    {"xorl", 0x3C, {L(0xFF00FF00), L(0x0FF00FF0)}, {L(0xF0F0F0F0)}},
    {"negl min", 0x3E, {L(INT32_MIN)}, {L(INT32_MIN)}, pcOverflow},
    {"absl", 0x40, {L(-100000)}, {L(100000)}},
    {"absl min", 0x40, {L(INT32_MIN)}, {L(INT32_MIN)}, pcOverflow},
    {"incl max", 0x42, {L(INT32_MAX)}, {L(INT32_MIN)}, pcOverflow},
    {"notl", 0x44, {L(0x12345678)}, {L(0xEDCBA987)}},
    {"cmpl greater", 0x03, {L(5), L(3)}, {W(1), W(0)}},
    {"cmpl less across the range", 0x03, {L(INT32_MIN), L(1)}, {W(-1), W(0)}},
    {"cmpl equal", 0x03, {L(-4), L(-4)}, {W(0), W(0)}},
};

// w2b accepts -256 to 255, the words whose high byte is 0x00 or 0xFF; -257 is 0xFEFF, so it fails
// but still leaves 0xFF. 16777217 is 2^24 + 1, one bit too many for a single, and becomes 2^24.
// r2l rounds to the nearest long with exact halves going toward zero: 2.5 gives 2, 2.51 gives 3.
// Beyond the long range it leaves INT32_MIN whatever the sign. r2w goes through a long: 3e9
// already fails there and leaves that long, while with checking off the low word of INT32_MIN, 0,
// remains.
const Case conversionCases[] = {
    {"b2w", 0x07, {B(0xFF)}, {W(255)}},
    {"w2b -256", 0x08, {W(-256)}, {B(0)}},
    {"w2b -1", 0x08, {W(-1)}, {B(0xFF)}},
    {"w2b 255", 0x08, {W(255)}, {B(0xFF)}},
    {"w2b 256", 0x08, {W(256)}, {B(0)}, pcOverflow},
    {"w2b -257", 0x08, {W(-257)}, {B(0xFF)}, pcOverflow},
    {"w2l", 0x09, {W(-2)}, {L(-2)}},
    {"l2w", 0x0A, {L(-32768)}, {W(-32768)}},
    {"l2w 40000", 0x0A, {L(40000)}, {W(40000)}, pcOverflow},
    {"l2w -32769", 0x0A, {L(-32769)}, {W(32767)}, pcOverflow},
    {"w2r", 0x72, {W(-3)}, {R(-3.0f)}},
    {"l2r rounds to single", 0x74, {L(16777217)}, {R(16777216.0f)}},
    {"r2l 2.5 toward zero", 0x75, {R(2.5f)}, {L(2)}},
    {"r2l 2.51", 0x75, {R(2.51f)}, {L(3)}},
    {"r2l -2.5", 0x75, {R(-2.5f)}, {L(-2)}},
    {"r2l -2.51", 0x75, {R(-2.51f)}, {L(-3)}},
    {"r2l 0.5", 0x75, {R(0.5f)}, {L(0)}},
    {"r2l largest below 2^31", 0x75, {R(2147483520.0f)}, {L(2147483520)}},
    {"r2l -2^31 fits", 0x75, {R(-2147483648.0f)}, {L(INT32_MIN)}},
    {"r2l 2^31", 0x75, {R(2147483648.0f)}, {L(INT32_MIN)}, pcOverflow},
    {"r2l 3e9", 0x75, {R(3e9f)}, {L(INT32_MIN)}, pcOverflow},
    {"r2l -1e20", 0x75, {R(-1e20f)}, {L(INT32_MIN)}, pcOverflow},
    {"r2l infinity", 0x75, {Rbits(infinityBits)}, {}, pcInvalidReal},
    {"r2l NaN", 0x75, {Rbits(0xFFC00000)}, {}, pcInvalidReal},
    {"r2w", 0x73, {R(-1234.4f)}, {W(-1234)}},
    {"r2w 40000 fails in the word step", 0x73, {R(40000.0f)}, {W(40000)}, pcOverflow},
    {"r2w 3e9 fails in the long step", 0x73, {R(3e9f)}, {L(INT32_MIN)}, pcOverflow, {W(0)}},
};

// Operands with an infinity or NaN pattern are refused by addr, yet absr and cmpr accept them:
// absr just drops the sign, and cmpr ranks the NaN pattern above 1.0. A sum too large becomes
// infinity without an error. Zero results are expected as the all-zero pattern, so -1 * 0 and the
// underflowing -1e-60 must not leave a negative zero. A divisor of -0 counts as zero, and 0/0
// reports the division and not an invalid real.
const Case realCases[] = {
    {"addr", 0x76, {R(1.5f), R(2.25f)}, {R(3.75f)}},
    {"addr beyond the range is infinity", 0x76, {R(FLT_MAX), R(FLT_MAX)}, {Rbits(infinityBits)}},
    {"addr invalid x", 0x76, {Rbits(0x7FC00000), R(1.0f)}, {}, pcInvalidReal},
    {"addr invalid y", 0x76, {R(1.0f), Rbits(0xFF800000)}, {}, pcInvalidReal},
    {"subr", 0x77, {R(1.0f), R(3.0f)}, {R(-2.0f)}},
    {"subr to zero", 0x77, {R(-1.0f), R(-1.0f)}, {Rbits(0)}},
    {"mulr", 0x78, {R(1.5f), R(-4.0f)}, {R(-6.0f)}},
    {"mulr negative zero is 0", 0x78, {R(-1.0f), R(0.0f)}, {Rbits(0)}},
    {"mulr small underflows to 0", 0x78, {R(-1e-30f), R(1e-30f)}, {Rbits(0)}},
    {"divr", 0x79, {R(7.0f), R(2.0f)}, {R(3.5f)}},
    {"divr 0/0", 0x79, {R(0.0f), R(0.0f)}, {}, pcDivideByZero},
    {"divr by -0", 0x79, {R(1.0f), Rbits(0x80000000)}, {}, pcDivideByZero},
    {"negr", 0x7A, {R(2.0f)}, {R(-2.0f)}},
    {"negr 0 stays 0", 0x7A, {R(0.0f)}, {Rbits(0)}},
    {"absr takes any pattern", 0x7B, {Rbits(0xFF800000)}, {Rbits(infinityBits)}},
    {"absr", 0x7B, {R(-2.5f)}, {R(2.5f)}},
    {"sqrtr", 0x7C, {R(6.25f)}, {R(2.5f)}},
    {"sqrtr -0", 0x7C, {Rbits(0x80000000)}, {Rbits(0)}},
    {"sqrtr negative", 0x7C, {R(-1.0f)}, {}, pcNegativeSqrt},
    {"cmpr both negative", 0x71, {R(-1.0f), R(-2.0f)}, {W(1), W(0)}},
    {"cmpr negative below positive", 0x71, {R(-1.0f), R(1.0f)}, {W(-1), W(0)}},
    {"cmpr zero and negative zero", 0x71, {R(0.0f), Rbits(0x80000000)}, {W(0), W(0)}},
    {"cmpr negative zero above negative", 0x71, {Rbits(0x80000000), R(-1e-30f)}, {W(1), W(0)}},
    {"cmpr takes any pattern", 0x71, {Rbits(0x7FC00000), R(1.0f)}, {W(1), W(0)}},
};

TEST(VmArithmetic, Words)
{
    for (const Case& c : wordCases) check(c);
}

TEST(VmArithmetic, Longs)
{
    for (const Case& c : longCases) check(c);
}

TEST(VmArithmetic, Conversions)
{
    for (const Case& c : conversionCases) check(c);
}

// No row here expects pcOverflow, so the whole table runs with checking on only.
TEST(VmArithmetic, Reals)
{
    for (const Case& c : realCases) check(c);
}

// An infinity left by an overflowing real operation is refused by the next real pop.
TEST(VmArithmetic, InfinityFromOverflowIsRejectedByTheNextOperation)
{
    // Both instructions have to run on this one machine, because the infinity travels between them
    // on its stack.
    VmTestMachine m;
    pushValues(m, {R(FLT_MAX), R(FLT_MAX)});
    // mulr of FLT_MAX with itself reports no error although its result is beyond the range.
    EXPECT_EQ(execute(m, {0x78}), 0);
    // The 1.0 goes on top as y, which makes the infinity below it the x of the following addr.
    pushValues(m, {R(1.0f)});
    EXPECT_EQ(execute(m, {0x76}), pcInvalidReal);
}

// addl needs two longs, 8 bytes, but the stack holds a single word of 2 bytes.
TEST(VmArithmetic, OperandsAreCheckedForUnderflow)
{
    VmTestMachine m;
    pushValues(m, {W(1)});
    EXPECT_EQ(execute(m, {0x2E}), pcStackUnderflow);
}

}  // namespace

}  // namespace tessaline
