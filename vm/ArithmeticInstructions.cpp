// Word, long and real arithmetic, comparisons and the numeric conversions. Operations
// that can overflow push their wrapped result first and report afterwards, so that
// with overflow checking off the wrapped value stays on the stack.
#include <bit>
#include <cmath>

#include "vm/Machine.h"

namespace tessaline {

// Implements stack instructions that pop their operands, right-hand one first, and push the result
// in their place. Real operands mostly come through popReal, which raises an error for patterns
// with all exponent bits set (infinities and NaNs), and real results mostly go out through
// pushReal. The exceptions are op_cmpr and op_absr, which work on the raw 32 bits. Division by
// zero and the root of a negative number raise their error before anything is pushed, and the code
// after those checks relies on the raise not returning.
float TerminalMachine::popReal()
{
    uint32_t bits = popLong();
    if ((bits & 0x7F800000) == 0x7F800000) raisePCodeError(pcInvalidReal);
    return std::bit_cast<float>(bits);
}

// Keeps a single pattern for zero: 0.0 * -1.0 goes onto the stack as 0 and not as 0x80000000. An
// infinite result is not stopped here; popReal rejects it when a later instruction takes it as an
// operand.
void TerminalMachine::pushReal(float v)
{
    uint32_t bits = std::bit_cast<uint32_t>(v);
    pushLong(bits == 0x80000000 ? 0 : bits);
}

namespace {

int sign(auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; }

}  // namespace

// Leaves two words that stand in the same signed order as the two longs. Comparing 5 with 9 pushes
// 0xFFFF (-1) and then 0, so a word comparison that follows sees "less".
void TerminalMachine::op_cmpl()
{
    int32_t y = int32_t(popLong());
    int32_t x = int32_t(popLong());
    pushWord(uint16_t(sign(x, y)));
    pushWord(0);
}

// Reals are ordered through their bit patterns: negative zero counts as zero, and two
// negative patterns compare the other way round.
void TerminalMachine::op_cmpr()
{
    int32_t y = int32_t(popLong());
    int32_t x = int32_t(popLong());
    // As an integer 0x80000000 is the smallest value, so unmapped it would compare below positive
    // zero instead of equal to it.
    if (uint32_t(x) == 0x80000000) x = 0;
    if (uint32_t(y) == 0x80000000) y = 0;
    // For -2.0 (0xC0000000) against -1.0 (0xBF800000) the integer order is the reverse of the real
    // one; swapped, the result is -1, as it should be.
    if (x < 0 && y < 0) std::swap(x, y);
    pushWord(uint16_t(sign(x, y)));
    pushWord(0);
}

void TerminalMachine::op_b2w() { pushWord(popByte()); }

void TerminalMachine::op_w2b()
{
    int16_t v = int16_t(popWord());
    pushByte(uint8_t(v));
    // Accepts any word whose high byte is 0x00 or 0xFF, so both signed and unsigned bytes pass.
    // -200 (0xFF38) gives 0x38 silently, while 300 (0x012C) gives 0x2C and a report.
    if (v < -256 || v > 255) reportOverflow();
}

// The cast through int16_t extends the sign: 0xFFFF becomes 0xFFFFFFFF, not 0x0000FFFF.
void TerminalMachine::op_w2l() { pushLong(uint32_t(int32_t(int16_t(popWord())))); }

void TerminalMachine::op_l2w()
{
    int32_t v = int32_t(popLong());
    pushWord(uint16_t(v));
    // 40000 leaves the word 0x9C40, which reads as -25536, and is reported.
    if (v < -32768 || v > 32767) reportOverflow();
}

// The builtin computes the exact result, stores it wrapped to the type of r and returns whether it
// did not fit. r must therefore stay 16 bits wide: 300 * 300 = 90000 stores 24464 and reports.
#define WORD_OVERFLOW_OP(name, builtin)    \
    void TerminalMachine::op_##name()      \
    {                                      \
        int16_t y = int16_t(popWord());    \
        int16_t x = int16_t(popWord());    \
        int16_t r;                         \
        bool overflow = builtin(x, y, &r); \
        pushWord(uint16_t(r));             \
        if (overflow) reportOverflow();    \
    }
// The builtins also avoid a plain signed x + y, whose overflow is undefined in C++.
#define LONG_OVERFLOW_OP(name, builtin)    \
    void TerminalMachine::op_##name()      \
    {                                      \
        int32_t y = int32_t(popLong());    \
        int32_t x = int32_t(popLong());    \
        int32_t r;                         \
        bool overflow = builtin(x, y, &r); \
        pushLong(uint32_t(r));             \
        if (overflow) reportOverflow();    \
    }
WORD_OVERFLOW_OP(addw, __builtin_add_overflow)
WORD_OVERFLOW_OP(subw, __builtin_sub_overflow)
WORD_OVERFLOW_OP(mulw, __builtin_mul_overflow)
LONG_OVERFLOW_OP(addl, __builtin_add_overflow)
LONG_OVERFLOW_OP(subl, __builtin_sub_overflow)
LONG_OVERFLOW_OP(mull, __builtin_mul_overflow)
#undef WORD_OVERFLOW_OP
#undef LONG_OVERFLOW_OP

// Word division works on the sign-extended values: -32768 / -1 gives the word -32768
// and no error.
void TerminalMachine::op_divw()
{
    int32_t y = int16_t(popWord());
    int32_t x = int16_t(popWord());
    if (y == 0) raisePCodeError(pcDivideByZero);
    pushWord(uint16_t(x / y));
}

// The remainder takes the sign of the dividend: -7 and 2 give -1. Widening to 32 bits keeps -32768
// % -1 defined, with result 0.
void TerminalMachine::op_modw()
{
    int32_t y = int16_t(popWord());
    int32_t x = int16_t(popWord());
    if (y == 0) raisePCodeError(pcDivideByZero);
    pushWord(uint16_t(x % y));
}

// The one long quotient that does not fit, -2147483648 / -1, pushes the wrapped
// quotient (and remainder 0) and reports an overflow.
void TerminalMachine::op_divl()
{
    int32_t y = int32_t(popLong());
    int32_t x = int32_t(popLong());
    if (y == 0) raisePCodeError(pcDivideByZero);
    // INT32_MIN / -1 is undefined in C++ and traps on some processors, so this divisor never
    // reaches the division. Unsigned negation gives the same quotient for the rest: 5 becomes
    // 0xFFFFFFFB, which is -5.
    if (y == -1) {
        pushLong(0u - uint32_t(x));
        if (x == INT32_MIN) reportOverflow();
        return;
    }
    pushLong(uint32_t(x / y));
}

void TerminalMachine::op_modl()
{
    int32_t y = int32_t(popLong());
    int32_t x = int32_t(popLong());
    if (y == 0) raisePCodeError(pcDivideByZero);
    if (y == -1) {
        pushLong(0);
        if (x == INT32_MIN) reportOverflow();
        return;
    }
    pushLong(uint32_t(x % y));
}

// Word operands are promoted to int by the operator, and the cast brings the result back to the
// operand type.
#define BITWISE_OP(name, type, pop, push, op) \
    void TerminalMachine::op_##name()         \
    {                                         \
        type y = pop();                       \
        type x = pop();                       \
        push(type(x op y));                   \
    }
BITWISE_OP(andw, uint16_t, popWord, pushWord, &)
BITWISE_OP(orw, uint16_t, popWord, pushWord, |)
BITWISE_OP(xorw, uint16_t, popWord, pushWord, ^)
BITWISE_OP(andl, uint32_t, popLong, pushLong, &)
BITWISE_OP(orl, uint32_t, popLong, pushLong, |)
BITWISE_OP(xorl, uint32_t, popLong, pushLong, ^)
#undef BITWISE_OP

void TerminalMachine::op_negw()
{
    uint16_t v = popWord();
    pushWord(uint16_t(0u - v));
    // 0x8000 is its own negation in 16 bits, as 0x10000 - 0x8000 = 0x8000; it is the one word
    // without a positive counterpart.
    if (v == 0x8000) reportOverflow();
}

void TerminalMachine::op_negl()
{
    uint32_t v = popLong();
    pushLong(0u - v);
    if (v == 0x80000000) reportOverflow();
}

void TerminalMachine::op_absw()
{
    uint16_t v = popWord();
    // For 0x8000 the pushed "absolute value" is still negative, hence the report below.
    pushWord(v & 0x8000 ? uint16_t(0u - v) : v);
    if (v == 0x8000) reportOverflow();
}

void TerminalMachine::op_absl()
{
    uint32_t v = popLong();
    pushLong(v & 0x80000000 ? 0u - v : v);
    if (v == 0x80000000) reportOverflow();
}

void TerminalMachine::op_incw()
{
    uint16_t v = popWord();
    pushWord(uint16_t(v + 1));
    if (v == 0x7FFF) reportOverflow();
}

void TerminalMachine::op_incl()
{
    uint32_t v = popLong();
    pushLong(v + 1);
    if (v == 0x7FFFFFFF) reportOverflow();
}

void TerminalMachine::op_notw() { pushWord(uint16_t(~popWord())); }
void TerminalMachine::op_notl() { pushLong(~popLong()); }

void TerminalMachine::op_w2r() { pushReal(float(int16_t(popWord()))); }
// A float holds 24 significant bits, so large longs may be rounded without a report: 16777217
// becomes 16777216. Words always convert exactly.
void TerminalMachine::op_l2r() { pushReal(float(int32_t(popLong()))); }

// Rounds to the nearest long, a fraction of exactly 0.5 toward zero. A real outside
// the long range gives -2147483648 (the pattern of an unrepresentable conversion);
// the overflow test then sees that it lies more than 1 away from the real.
void TerminalMachine::op_r2l()
{
    float v = popReal();
    double magnitude = std::fabs(double(v));
    double rounded = std::trunc(magnitude);
    // 2.5 leaves exactly 0.5 and stays 2, while -2.75 has magnitude 2.75, rounds to 3 and gets its
    // sign back below. Doubles hold these values exactly.
    if (magnitude - rounded > 0.5) rounded += 1;
    uint32_t result = 0x80000000;
    // Converting a double outside the range of uint32_t is undefined, so the cast is made only
    // below 2^31. The real -2147483648.0 skips it too, and the preset pattern is then its correct
    // result.
    if (rounded < 2147483648.0) {
        result = uint32_t(rounded);
        if (v < 0) result = 0u - result;
    }
    pushLong(result);
    double pushed = double(int32_t(result));
    // 3e9 pushes -2147483648, far below v - 1, and is reported; ordinary rounding moves the value
    // by at most 0.5 and passes.
    if (pushed > double(v) + 1 || pushed < double(v) - 1) reportOverflow();
}

// Both range checks apply in turn. 100000.0 passes the first as a long, then op_l2w leaves 0x86A0
// and reports; 3e9 fails the first, and if that report returns, the word left is 0.
void TerminalMachine::op_r2w()
{
    op_r2l();
    op_l2w();
}

#define REAL_OP(name, op)             \
    void TerminalMachine::op_##name() \
    {                                 \
        float y = popReal();          \
        float x = popReal();          \
        pushReal(x op y);             \
    }
REAL_OP(addr, +)
REAL_OP(subr, -)
REAL_OP(mulr, *)
#undef REAL_OP

void TerminalMachine::op_divr()
{
    float y = popReal();
    float x = popReal();
    // The comparison matches zero of either sign.
    if (y == 0) raisePCodeError(pcDivideByZero);
    pushReal(x / y);
}

// Negating 0.0 yields negative zero, which pushReal stores as plain zero.
void TerminalMachine::op_negr() { pushReal(-popReal()); }

// Clearing the sign bit needs no float conversion, and infinity or NaN patterns pass through
// without the error popReal would raise.
void TerminalMachine::op_absr() { pushLong(popLong() & 0x7FFFFFFF); }

void TerminalMachine::op_sqrtr()
{
    float y = popReal();
    // Negative zero is not below 0, so it passes; its root is negative zero again, which pushReal
    // turns into 0.
    if (y < 0) raisePCodeError(pcNegativeSqrt);
    pushReal(std::sqrt(y));
}

}  // namespace tessaline
