// The interpreter loop: fetch, dispatch, frame check, file errors, error trap and
// cursor synchronisation.
//
// The most frequent instructions (frame loads and stores, immediates, word and long
// arithmetic, jumps, calls) run inline with the program counter, sp and fp in local
// variables; every other opcode goes through the handler table with the registers
// written back first. The inline forms skip only checks that cannot fail: after a
// pure push nothing below the old sp has changed, so the frame boundary still holds,
// and an instruction that writes only inside the stack cannot move the cursor.
//
// Dispatch goes through a table with one entry per code position, made when the run
// starts; it also names the pairs that run as one (a result and the store that takes
// it, a call and the enter at its target, a long counter's load, increment and store),
// and the positions where an instruction would not fit in the program.
//
// Everything the loop knows of opcodes comes from the opcode table (vm/opcodes.def,
// vm/compact.def): the path column says which instructions run inline and which pairs
// they form; their code is in vm/InstructionBodies.inc.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "vm/Machine.h"
#include "vm/OpcodeTable.h"
#include "vm/PCodeBudget.h"

namespace tessaline {

// The loop is laid out by hand: its steps are macros whose continuation lines and
// computed gotos the formatter would break up.
// clang-format off

namespace {

// The handlers as plain functions: a call through a member pointer would test for a
// virtual function first.
using Handler = void (*)(TerminalMachine&);
constexpr Handler handlerTable[128] = {
#define OP(code, mnemonic, length, kind, path) [](TerminalMachine& m) { m.op_##mnemonic(); },
#include "vm/opcodes.def"
#undef OP
};

// Machine values are big-endian; the byte swaps keep each access one load or store.
inline uint16_t get16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void put16(uint8_t* p, uint16_t v)
{
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}
inline void put32(uint8_t* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The zeroed room of adjsp and enter, a few bytes as a rule: two overlapping stores
// cover 2 to 8 bytes exactly, without a call.
inline void zeroFill(uint8_t* p, size_t n)
{
    if (n >= 4) {
        if (n > 8) {
            std::memset(p, 0, n);
            return;
        }
        const uint32_t zero = 0;
        std::memcpy(p, &zero, 4);
        std::memcpy(p + n - 4, &zero, 4);
    } else if (n >= 2) {
        const uint16_t zero = 0;
        std::memcpy(p, &zero, 2);
        std::memcpy(p + n - 2, &zero, 2);
    } else if (n == 1) {
        *p = 0;
    }
}

// Hands the loop's registers to the machine, out of line so that they stay in
// registers on the inline paths.
[[gnu::noinline]] void writeRegisters(TerminalMachine& m, uint16_t pc, uint16_t next, uint16_t sp, uint16_t fp)
{
    m.pc = pc;
    m.nextPc = next;
    m.sp = sp;
    m.fp = fp;
}

// The values the loop compares sp with. They live in the execution buffer, between the
// code's copy and the position table, rather than in registers, which the loop's hot
// paths need more: a compare reads them there directly, the stores the loop makes (to any
// byte) keep the compiler from holding them in registers.
struct LoopBounds {
    intptr_t frame;  // the boundary word's value while the frame holds (0: no frame)
    const intptr_t limit;  // the stack limit
    const intptr_t nearLimit;  // 4 bytes below it: pushes of up to 4 bytes look at the limit only above it
    // A store of 2 or 4 bytes to an address at or above these (unsigned: a negative address
    // too) passes the stack limit: one compare instead of two.
    const uintptr_t wordStoreEnd;
    const uintptr_t longStoreEnd;
    // A fused form that pushes its operand (of up to 4 bytes) onto an operand of 2 or 4
    // bytes runs as one while sp - 2 (or sp - 4) is below these, unsigned: sp has the
    // operand under it and lies at or below nearLimit, in one compare.
    const uintptr_t wordOperandEnd;
    const uintptr_t longOperandEnd;
};

#ifdef QV_COUNT_PCODE
// Benchmark builds only: the number of instructions executed, reported at the end.
unsigned long long executedInstructions = 0;
#define COUNT_INSTRUCTION() ++executedInstructions
#elif defined(QV_PCODE_BUDGET)
// Fuzzing builds only: a program that never ends is stopped once it has spent its budget.
[[gnu::noinline, noreturn]] void budgetSpent() { throw FatalError("%s", pcodeBudgetSpent); }
#define COUNT_INSTRUCTION()                       \
    do {                                          \
        if (pcodeBudget-- == 0) [[unlikely]]      \
            budgetSpent();                        \
    } while (0)
#else
#define COUNT_INSTRUCTION() (void)0
#endif

// Entries of the position table after the code, which running off its end reaches.
constexpr size_t entriesPastCode = 8;

// The places in the loop that the position table leads to, by opcode. Only run can take
// their addresses; it fills them from the opcode table.
struct LoopPlaces {
    const void* plain[256];  // the instruction alone; the handler path unless inline
    const void* intoStore[256];  // handing its result to the compact store after it
    uint8_t resultBytes[256];
    const void* immediate[256];  // with the pushw before it (two for a long operation)
    const void* immediateIntoStore[256];
    const void* afterLoad[256];  // with the compact load before it (its right operand)
    const void* afterLoadIntoStore[256];
    const void* afterCmpl[256];  // with the cmpl before it
    const void* counterTest[256];  // with a compact long load, ldla and cmpl before it
    const void* pushwPair;  // two pushw, a long constant
    const void* callEnter;  // call and the enter at its target
    const void* callEnterLocals[5];  // the same where the enter makes 0, 2 or 4 bytes of locals
    const void* loadIncrementStore;  // cldl, incl, cstl: a long counter in the frame
    const void* adjspRoom[5];  // adjsp making room of 2 or 4 bytes (a word or long result slot)
    const void* outsideProgram;  // an instruction that does not fit in the program
    const void* wrapAround;  // past the end of code that fills all 64 KB
};

// The bytes a compact load moves (0 for every other opcode).
constexpr std::array<uint8_t, 256> compactLoadBytes = [] {
    std::array<uint8_t, 256> table{};
#define COMPACT(first, mnemonic, offset, access, bytes) \
    for (int k = 0; k < 16; ++k) table[first + k] = #access[0] == 'L' ? bytes : 0;
#include "vm/compact.def"
#undef COMPACT
    return table;
}();

// For every position of the code (and entriesPastCode past it) the place that
// executes it; a pair that runs as one is named at its first instruction, and only where
// its second fits in the program.
void buildPositionTable(const void** table, const uint8_t* cb, size_t codeLimit, uint32_t codeEnd,
                        const LoopPlaces& p)
{
    constexpr auto pushw = uint8_t(Opcode::pushw);
    constexpr auto cmpl = uint8_t(Opcode::cmpl);
    constexpr auto call = uint8_t(Opcode::call);
    constexpr auto enter = uint8_t(Opcode::enter);
    constexpr auto incl = uint8_t(Opcode::incl);
    constexpr auto ldla = uint8_t(Opcode::ldla);
    for (size_t k = 0; k < codeLimit; ++k)
        table[k] = k + opcodeLength[cb[k]] > codeEnd ? p.outsideProgram : p.plain[cb[k]];
    for (size_t k = codeLimit; k < codeLimit + entriesPastCode; ++k)
        table[k] = codeEnd >= 0x10000 ? p.wrapAround : p.outsideProgram;
    // adjsp making room for a word or a long, the zeroing a single store.
    for (size_t k = 0; k + 1 < codeLimit; ++k)
        if (cb[k] == uint8_t(Opcode::adjsp) && table[k] == p.plain[cb[k]] && (cb[k + 1] == 2 || cb[k + 1] == 4))
            table[k] = p.adjspRoom[cb[k + 1]];
    // A call whose target is an enter that fits in the program.
    for (size_t k = 0; k < codeLimit; ++k) {
        if (cb[k] != call || table[k] == p.outsideProgram) continue;
        const size_t target = get16(cb + k + 1);
        if (target < codeLimit && cb[target] == enter && table[target] == p.plain[enter]) {
            const uint8_t locals = cb[target + 1];
            table[k] = locals < std::size(p.callEnterLocals) && p.callEnterLocals[locals] ? p.callEnterLocals[locals]
                                                                                          : p.callEnter;
        }
    }
    // A compact long load, incl and a compact long store, all in the program.
    for (size_t k = 0; k + 2 < codeLimit; ++k)
        if (compactLoadBytes[cb[k]] == 4 && cb[k + 1] == incl && compactStoreBytes[cb[k + 2]] == 4 &&
            table[k + 2] != p.outsideProgram)
            table[k] = p.loadIncrementStore;
    // A result instruction followed by a compact store of its width.
    for (size_t k = 0; k + 1 < codeLimit; ++k) {
        const uint8_t op = cb[k], next = cb[k + 1];
        if (!p.intoStore[op] || table[k + 1] == p.outsideProgram) continue;
        if (compactStoreBytes[next] == p.resultBytes[op]) table[k] = p.intoStore[op];
    }
    // cmpl followed by a conditional jump on two words.
    for (size_t k = 0; k + 1 < codeLimit; ++k)
        if (cb[k] == cmpl && p.afterCmpl[cb[k + 1]] && table[k + 1] != p.outsideProgram)
            table[k] = p.afterCmpl[cb[k + 1]];
    // A compact long load and ldla before such a pair: a counter tested against a long in memory.
    for (size_t k = 0; k + 5 < codeLimit; ++k)
        if (compactLoadBytes[cb[k]] == 4 && cb[k + 1] == ldla && cb[k + 4] == cmpl && p.afterCmpl[cb[k + 5]] &&
            table[k + 4] == p.afterCmpl[cb[k + 5]])
            table[k] = p.counterTest[cb[k + 5]];
    // pushw followed by a word operation; the operation may itself hand its result to a store.
    for (size_t k = 0; k + 3 < codeLimit; ++k) {
        const uint8_t op = cb[k + 3];
        if (cb[k] != pushw || !p.immediate[op] || p.resultBytes[op] != 2 || table[k + 3] == p.outsideProgram)
            continue;
        table[k] = table[k + 3] == p.intoStore[op] ? p.immediateIntoStore[op] : p.immediate[op];
    }
    // A compact load followed by an operation of its width, which takes the loaded value as
    // its right operand; the operation may itself hand its result to a store.
    for (size_t k = 0; k + 1 < codeLimit; ++k) {
        const uint8_t op = cb[k + 1];
        if (!compactLoadBytes[cb[k]] || !p.afterLoad[op] || p.resultBytes[op] != compactLoadBytes[cb[k]] ||
            table[k + 1] == p.outsideProgram)
            continue;
        table[k] = table[k + 1] == p.intoStore[op] ? p.afterLoadIntoStore[op] : p.afterLoad[op];
    }
    // Two word immediates in a row, the way a long constant is pushed.
    for (size_t k = 0; k + 3 < codeLimit; ++k)
        if (cb[k] == pushw && cb[k + 3] == pushw && table[k + 3] == p.plain[pushw]) table[k] = p.pushwPair;
    // A long constant followed by a long operation.
    for (size_t k = 0; k + 6 < codeLimit; ++k) {
        const uint8_t op = cb[k + 6];
        if (table[k] != p.pushwPair || !p.immediate[op] || p.resultBytes[op] != 4 || table[k + 6] == p.outsideProgram)
            continue;
        table[k] = table[k + 6] == p.intoStore[op] ? p.immediateIntoStore[op] : p.immediate[op];
    }
}

}  // namespace

bool TerminalMachine::trapError()
{
    if (inErrorHandler) return false;
    uint16_t handler = sysWord(SysVar::ErrorHandler);
    if (handler == 0) return false;
    fp = 0;
    sp = 0;
    pushWord(pc);
    pushWord(sysByte(SysVar::PCodeError));
    nextPc = handler;
    inErrorHandler = true;
    return true;
}

// The steps the loop's code is made of, on its registers (locals of run).
// An error names the instruction at `at`; its nextPc does not matter, as a trap replaces
// it and an untrapped error ends the run.
#define AT() uint16_t(at)
#define WRITE_BACK() writeRegisters(*this, AT(), AT(), s, uint16_t(f))
#define DISPATCH()                                                                   \
    do {                                                                             \
        COUNT_INSTRUCTION();                                                         \
        goto* *reinterpret_cast<const void* const*>(cb + tableOffset + at * sizeof(void*)); \
    } while (0)
// A transfer of control may lead anywhere in the 64 KB; the table ends after the code,
// and its entry just after the code is the fault (naming `at`) for every such target.
#define DISPATCH_FAR()                                                                      \
    do {                                                                                    \
        COUNT_INSTRUCTION();                                                                \
        const uintptr_t entry_ = at < codeLimit ? at : codeLimit;                           \
        goto* *reinterpret_cast<const void* const*>(cb + tableOffset + entry_ * sizeof(void*)); \
    } while (0)
// The frame still holds after pure pops while sp stays at or above its boundary.
#define BOUND() bounds.frame
#define SET_BOUND(v) bounds.frame = intptr_t(v)
#define NEED_PUSH(n)                           \
    if (s + intptr_t(n) > limit) [[unlikely]]  \
        goto stackOverflow
// Pushes of up to 4 bytes look at the limit itself only within 4 bytes of it.
#define NEED_PUSH_SMALL(n)                              \
    if (s > nearLimit) [[unlikely]] {                   \
        if (s + intptr_t(n) > limit) goto stackOverflow; \
    }
#define NEED_POP(n)                  \
    if (s < intptr_t(n)) [[unlikely]]   \
        goto stackUnderflow
#define LOAD(a, n)                                \
    do {                                          \
        const uint16_t from = uint16_t(a);        \
        NEED_PUSH_SMALL(n);                       \
        std::memmove(data + s, data + from, n);   \
        s = s + (n);                              \
    } while (0)
#define PUSH_WORD(v)                          \
    do {                                      \
        const uint16_t value = uint16_t(v);   \
        NEED_PUSH_SMALL(2);                   \
        put16(data + s, value);               \
        s = s + 2;                            \
    } while (0)
// An overflow that does not stop the program goes on to the next instruction the plain
// way, so that nothing computed before the call has to outlive it.
//
// The rare exits (an overflow, a broken frame, a store that needs the whole check, a
// division by zero) go to one shared place each, after the loop's code: a call there
// clobbers registers once, not in every form, so that the forms keep data, sp, fp, the
// program counter and the guard in registers.
#define OVERFLOW_IF(condition)          \
    if (condition) [[unlikely]]         \
        goto overflowed
// The frame boundary word must lie between fp and sp; the guard and bound follow it.
// All three are below 0x10000, so the test is made at full width, without conversions.
#define FRAME_CHECK_OF_FRAME()                                                     \
    do {                                                                           \
        const intptr_t boundary = get16(data + uint16_t(f - 2));                   \
        if (((boundary - intptr_t(f)) | (s - boundary)) < 0) [[unlikely]]          \
            goto frameBroken;                                                      \
        guard = std::max<intptr_t>(boundary, intptr_t(f) + 4);                     \
        SET_BOUND(boundary);                                                       \
    } while (0)
#define FRAME_CHECK()                                                              \
    if (f != 0) {                                                                  \
        FRAME_CHECK_OF_FRAME();                                                    \
    } else {                                                                       \
        guard = 0;                                                                 \
        SET_BOUND(0);                                                              \
    }
// After a push nothing below the old sp has changed: the frame still holds.
#define NEXT_PUSHED(n)  \
    do {                \
        at += (n);      \
        DISPATCH();     \
    } while (0)
// The next instruction, after the whole frame check if sp went below `floor`.
#define NEXT_ABOVE(floor, n)                \
    do {                                    \
        if (s < (floor)) [[unlikely]] {     \
            FRAME_CHECK();                  \
        }                                   \
        at += (n);                          \
        DISPATCH();                         \
    } while (0)
// After sp went down the frame holds while sp stays at or above the guard.
#define NEXT(n) NEXT_ABOVE(guard, n)
// After an instruction that only dropped stack bytes (and wrote nothing, or only where
// it cannot reach the boundary word) the frame holds while sp stays at or above its
// boundary: below it the full check reports the fault.
#define NEXT_POPPED(n) NEXT_ABOVE(BOUND(), n)
#define JUMP_POPPED(target)                     \
    do {                                        \
        const uintptr_t to_ = (target);         \
        if (s < BOUND()) [[unlikely]] {         \
            FRAME_CHECK();                      \
        }                                       \
        at = to_;                               \
        DISPATCH_FAR();                         \
    } while (0)
#define JUMP_TO(target)                         \
    do {                                        \
        const uintptr_t to_ = (target);         \
        if (s < guard) [[unlikely]] {           \
            FRAME_CHECK();                      \
        }                                       \
        at = to_;                               \
        DISPATCH_FAR();                         \
    } while (0)
#define JUMP_TARGET() uint16_t(at + 2 + int8_t(cb[at + 1]))
// Whether an operand of n (2 or 4) bytes is missing below sp, or sp is within 4 bytes of the limit.
#define OPERAND_MISSING_OR_NEAR_LIMIT(n) \
    (uintptr_t(s - (n)) >= ((n) == 2 ? bounds.wordOperandEnd : bounds.longOperandEnd))
// Past that test: the compiler is told that the operand is there, so that the operation's
// own test for its operands goes.
#define OPERAND_PRESENT(n) \
    if (s < (n)) __builtin_unreachable()
// Whether a store of n (2 or 4) bytes at the address, below 0 or not, would pass the stack limit.
#define STORE_PASSES_LIMIT(address, n) \
    (uintptr_t(address) >= ((n) == 2 ? bounds.wordStoreEnd : bounds.longStoreEnd))
// The frame offset of the compact instruction at `position`, and the address it loads from.
#define FRAME_OFFSET(position) intptr_t(int8_t(cb[frameOffsetsOffset + cb[position]]))
#define COMPACT_SOURCE(position) (data + uint16_t(f + FRAME_OFFSET(position)))
// A store that stays below the stack limit cannot reach the cursor; one that also
// misses the boundary word leaves the frame as it was. Anything else is checked whole.
#define STORE(a, n, length)                                                             \
    do {                                                                                \
        const uint16_t to = uint16_t(a);                                                \
        NEED_POP(n);                                                                    \
        s = s - (n);                                                                    \
        std::memmove(data + to, data + s, n);                                           \
        if (int(to) + (n) > limit || (int(to) < int(f) && int(to) + (n) > int(f) - 2))  \
            [[unlikely]]                                                                \
            goto storeChecked##length;                                                  \
        NEXT_POPPED(length);                                                            \
    } while (0)

// The places of each path of the opcode table, and of the compact instructions.
#define PLACES_Handler(code, name)
#define PLACES_Inline(code, name) places.plain[code] = &&op_##name;
#define PLACES_RESULT(code, name, bytes) \
    PLACES_Inline(code, name) places.intoStore[code] = &&name##IntoStore; places.resultBytes[code] = bytes;
#define PLACES_WordResult(code, name) PLACES_RESULT(code, name, 2)
#define PLACES_LongResult(code, name) PLACES_RESULT(code, name, 4)
#define PLACES_IMMEDIATE(code, name)              \
    places.immediate[code] = &&name##Immediate; \
    places.immediateIntoStore[code] = &&name##ImmediateIntoStore; \
    places.afterLoad[code] = &&name##AfterLoad;                   \
    places.afterLoadIntoStore[code] = &&name##AfterLoadIntoStore;
#define PLACES_WordImmediate(code, name) PLACES_WordResult(code, name) PLACES_IMMEDIATE(code, name)
#define PLACES_LongImmediate(code, name) PLACES_LongResult(code, name) PLACES_IMMEDIATE(code, name)
#define PLACES_AfterCmpl(code, name)                                       \
    PLACES_Inline(code, name) places.afterCmpl[code] = &&name##AfterCmpl; \
    places.counterTest[code] = &&name##CounterTest;
#define SIXTEEN(M, ...)                                                                              \
    M(0, __VA_ARGS__) M(1, __VA_ARGS__) M(2, __VA_ARGS__) M(3, __VA_ARGS__) M(4, __VA_ARGS__)         \
    M(5, __VA_ARGS__) M(6, __VA_ARGS__) M(7, __VA_ARGS__) M(8, __VA_ARGS__) M(9, __VA_ARGS__)         \
    M(10, __VA_ARGS__) M(11, __VA_ARGS__) M(12, __VA_ARGS__) M(13, __VA_ARGS__) M(14, __VA_ARGS__) \
    M(15, __VA_ARGS__)
#define COMPACT_PLACE(first, k) compact_##first##_##k
#define PLACES_COMPACT(k, first) places.plain[first + k] = &&COMPACT_PLACE(first, k);

void TerminalMachine::run()
{
    const uint16_t cursorAddress = uint16_t(ramStart + SysVar::CursorX);
    uint16_t cursorSnapshot = readWordAt(cursorAddress);
    uint8_t* const data = dataMemory;
    const uint32_t codeEnd = codeSize;
    // The loop runs on its own copy of the code followed by a table that gives, for every
    // position of the program's code, the place that executes it: the jump that
    // dispatches is a single load. A position whose instruction would not fit in the
    // program leads to the fault, and so do the few entries after the code, which
    // instructions running off its end reach; a transfer of control (jump, call, return,
    // handler) to a position beyond the code is sent to the first of them. Code
    // that fills all 64 KB has the entries after it lead to the wrap-around instead (the
    // program counter is 16 bits wide). The table is made for this run's code only and
    // nothing beyond it is written, so an empty program starts without touching more
    // memory than its code needs. The code does not change while it runs. Between the
    // copy and the table lie the loop's bounds (LoopBounds) and the compact opcodes' frame offsets.
    constexpr size_t tableOffset = 0x10150;
    constexpr size_t copyLimit = 0x10008;  // instructions at 0xFFFF read operands past it
    constexpr size_t boundsOffset = 0x10010;  // the loop's bounds, past the operands
    // The frame offset of each compact opcode, next to the code: read at a constant distance
    // from it, without the address of a table of its own.
    constexpr size_t frameOffsetsOffset = 0x10050;
    static_assert(boundsOffset + sizeof(LoopBounds) <= frameOffsetsOffset);
    static_assert(frameOffsetsOffset + compactFrameOffset.size() <= tableOffset);
    const size_t codeLimit = std::min<size_t>(codeEnd, 0x10000);
    const size_t positions = codeLimit + entriesPastCode;
    const auto execution = std::make_unique_for_overwrite<uint8_t[]>(tableOffset + positions * sizeof(void*));
    uint8_t* const cb = execution.get();
    const size_t copied = std::min<size_t>(codeEnd, copyLimit);
    std::memcpy(cb, codeMemory, copied);
    std::memset(cb + copied, 0, std::min<size_t>(16, tableOffset - copied));
    LoopBounds& bounds = *new (cb + boundsOffset) LoopBounds{0, stackLimit, intptr_t(stackLimit) - 4,
                                                        uintptr_t(std::max(int(stackLimit) - 1, 0)),
                                                        uintptr_t(std::max(int(stackLimit) - 3, 0)),
                                                        uintptr_t(std::max(int(stackLimit) - 4 - 2 + 1, 0)),
                                                        uintptr_t(std::max(int(stackLimit) - 4 - 4 + 1, 0))};
    const intptr_t& limit = bounds.limit;
    const intptr_t& nearLimit = bounds.nearLimit;
    std::memcpy(cb + frameOffsetsOffset, compactFrameOffset.data(), compactFrameOffset.size());

    auto frameFault = [&] {
        uint16_t boundary = readWordAt(uint16_t(fp - 2));
        if (fp > boundary)
            throw FatalError("Internal error: Frame boundary corruption in Terminal program at PC=%04X", pc);
        throw FatalError("Internal error: Frame boundary violation in Terminal program at PC=%04X", pc);
    };
    auto frameHolds = [&] {
        if (fp == 0) return true;
        int boundary = readWordAt(uint16_t(fp - 2));
        return ((boundary - int(fp)) | (int(sp) - boundary)) >= 0;
    };
    auto syncCursor = [&] {
        const uint16_t cursor = readWordAt(cursorAddress);
        if (cursor != cursorSnapshot) [[unlikely]] {
            cursorSnapshot = cursor;
            if (serviceTable && serviceTable->placeCursor)
                serviceTable->placeCursor(*this, (cursor >> 8) - 1, (cursor & 0xFF) - 1);
        }
    };
    // One instruction through its handler, as the loop's reference path.
    auto executeOne = [&] {
        // Counted before the fit check, as the loop counts an instruction before its
        // position-table entry finds that it does not fit.
        COUNT_INSTRUCTION();
        const uint8_t opcode = codeMemory[pc];
        const uint32_t end = uint32_t(pc) + opcodeLength[opcode];
        if (end > codeEnd) outsideProgram(pc);
        nextPc = uint16_t(end);
        if (opcode < std::size(handlerTable))
            handlerTable[opcode](*this);
        else
            compactFrameOp(opcode);
        if (!frameHolds()) frameFault();
        syncCursor();
        pc = nextPc;
    };

    // The loop's places, from the opcode table, and the position table made of them.
    LoopPlaces places{};
    for (const void*& place : places.plain) place = &&generic;
#define OP(code, mnemonic, length, kind, path) PLACES_##path(code, mnemonic)
#include "vm/opcodes.def"
#undef OP
#define COMPACT(first, mnemonic, offset, access, bytes) SIXTEEN(PLACES_COMPACT, first)
#include "vm/compact.def"
#undef COMPACT
    places.pushwPair = &&pushwPair;
    places.callEnter = &&callEnter;
    places.callEnterLocals[0] = &&callEnterNoLocals;
    places.callEnterLocals[2] = &&callEnterWordLocals;
    places.callEnterLocals[4] = &&callEnterLongLocals;
    places.loadIncrementStore = &&loadIncrementStore;
    places.adjspRoom[2] = &&adjspWordRoom;
    places.adjspRoom[4] = &&adjspLongRoom;
    places.outsideProgram = &&outsideProgram;
    places.wrapAround = &&wrapAround;
    const void** const table = reinterpret_cast<const void**>(cb + tableOffset);
    buildPositionTable(table, cb, codeLimit, codeEnd, places);

    for (;;) {
        try {
            // Re-entered after an abandoned instruction or a trap: one instruction takes
            // the reference path, so that a frame it finds broken is reported at once.
            if (!frameHolds()) executeOne();

            // The registers live in locals (macros rather than lambdas keep them out of
            // memory); WRITE_BACK hands them to the machine before a handler or an error.
            uintptr_t at = pc;  // the instruction being executed
            intptr_t s = sp;  // stays within [0, stackLimit]: every change is checked
            uintptr_t f = fp;  // 0 to 0xFFFF, full width: addresses need no widening first
            unsigned opcode;
            // While sp stays at or above the frame boundary and at least 4 above fp, an
            // instruction that writes only the top 4 bytes of the stack cannot reach the
            // boundary word, so the frame still holds (guard 0: no frame).
            intptr_t guard = 0;
            FRAME_CHECK();
            DISPATCH_FAR();

        outsideProgram:
            WRITE_BACK();
            outsideProgram(AT());
        wrapAround:  // the program counter is 16 bits wide
            at &= 0xFFFF;
            goto* table[at];

#include "vm/InstructionBodies.inc"

        generic: {
            opcode = cb[at];
            pc = AT();
            nextPc = uint16_t(AT() + opcodeLength[opcode]);
            sp = uint16_t(s);
            fp = uint16_t(f);
            handlerTable[opcode % std::size(handlerTable)](*this);  // compact ones never come here
            const uint16_t after = nextPc;
            s = sp;
            f = fp;
            // The handler may have written the boundary word or the cursor.
            FRAME_CHECK();
            if (get16(data + cursorAddress) != cursorSnapshot) [[unlikely]] {
                WRITE_BACK();
                syncCursor();
            }
            at = after;
            DISPATCH_FAR();
        }

        // The shared rare exits of the forms (see OVERFLOW_IF).
        overflowed:  // an overflow that does not stop the program: on to the next instruction
            WRITE_BACK();
            reportOverflow();
            NEXT(1);
        frameBroken:
            WRITE_BACK();
            frameFault();
            __builtin_unreachable();
        divideByZero:
            WRITE_BACK();
            raisePCodeError(pcDivideByZero);
        // A store that reached the boundary word, the cursor or the stack limit: the whole
        // check, then on past the store (of 1, 2 or 3 bytes).
#define STORE_CHECKED(length)                                           \
        storeChecked##length:                                           \
            FRAME_CHECK();                                              \
            if (get16(data + cursorAddress) != cursorSnapshot) [[unlikely]] { \
                WRITE_BACK();                                           \
                syncCursor();                                           \
            }                                                           \
            at += (length);                                             \
            DISPATCH();
        STORE_CHECKED(1)
        STORE_CHECKED(2)
        STORE_CHECKED(3)
#undef STORE_CHECKED

        stackOverflow:
            WRITE_BACK();
            raisePCodeError(pcStackOverflow);
        stackUnderflow:
            WRITE_BACK();
            raisePCodeError(pcStackUnderflow);
        } catch (const FileException& e) {
            if (sysByte(SysVar::FileError) == 0) setSysByte(SysVar::FileError, e.code);
        } catch (const ExecutionException& e) {
            if (e.code == ExecutionException::endOfProgram) {
#ifdef QV_COUNT_PCODE
                std::fprintf(stderr, "P-code instructions executed: %llu\n", executedInstructions);
#endif
                return;
            }
            if (e.code != ExecutionException::pcodeError) throw;
            uint8_t error = sysByte(SysVar::PCodeError);
            if (error == pcPCodeDisabled || !trapError())
                throw FatalError("PCode error %d at PC=%04X", error, pc);
        }
        // The interrupted instruction is over: synchronise the cursor and go on.
        syncCursor();
        pc = nextPc;
    }
}


#undef PLACES_Handler
#undef PLACES_Inline
#undef PLACES_RESULT
#undef PLACES_WordResult
#undef PLACES_LongResult
#undef PLACES_IMMEDIATE
#undef PLACES_WordImmediate
#undef PLACES_LongImmediate
#undef PLACES_AfterCmpl
#undef PLACES_COMPACT
#undef COMPACT_PLACE
#undef SIXTEEN
#undef AT
#undef WRITE_BACK
#undef DISPATCH
#undef DISPATCH_FAR
#undef NEED_PUSH
#undef NEED_PUSH_SMALL
#undef NEED_POP
#undef LOAD
#undef PUSH_WORD
#undef OVERFLOW_IF
#undef FRAME_CHECK
#undef FRAME_CHECK_OF_FRAME
#undef NEXT_PUSHED
#undef NEXT
#undef JUMP_TO
#undef NEXT_POPPED
#undef NEXT_ABOVE
#undef BOUND
#undef SET_BOUND
#undef JUMP_POPPED
#undef JUMP_TARGET
#undef STORE_PASSES_LIMIT
#undef OPERAND_MISSING_OR_NEAR_LIMIT
#undef OPERAND_PRESENT
#undef FRAME_OFFSET
#undef COMPACT_SOURCE
#undef STORE
// clang-format on

}  // namespace tessaline
