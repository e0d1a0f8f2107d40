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
// it), and the positions where an instruction would not fit in the program.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console/Console.h"
#include "vm/Machine.h"
#include "vm/OpcodeTable.h"
#include "vm/PCodeBudget.h"

namespace {

using Handler = void (TerminalMachine::*)();

constexpr Handler dispatchTable[128] = {
#define OP(code, mnemonic, length, kind) &TerminalMachine::op_##mnemonic,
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
    // memory than its code needs. The code does not change while it runs.
    constexpr size_t tableOffset = 0x10010;
    constexpr size_t copyLimit = 0x10008;  // instructions at 0xFFFF read operands past it
    const size_t codeLimit = std::min<size_t>(codeEnd, 0x10000);
    const size_t positions = codeLimit + 8;
    const auto execution = std::make_unique_for_overwrite<uint8_t[]>(tableOffset + positions * sizeof(void*));
    uint8_t* const cb = execution.get();
    const size_t copied = std::min<size_t>(codeEnd, copyLimit);
    std::memcpy(cb, codeMemory, copied);
    std::memset(cb + copied, 0, std::min<size_t>(16, tableOffset - copied));
    bool tableBuilt = false;
    const intptr_t limit = stackLimit;
    const intptr_t nearLimit = limit - 4;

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
            if (console) console->setCursor((cursor >> 8) - 1, (cursor & 0xFF) - 1);
        }
    };
    // One instruction through its handler, as the loop's reference path.
    auto executeOne = [&] {
        const uint8_t opcode = codeMemory[pc];
        const uint32_t end = uint32_t(pc) + opcodeLength[opcode];
        if (end > codeEnd) throw FatalError("P-code outside the program at PC=%04X", pc);
        nextPc = uint16_t(end);
        COUNT_INSTRUCTION();
        if (opcode < 0x80)
            (this->*dispatchTable[opcode])();
        else
            compactFrameOp(opcode);
        if (!frameHolds()) frameFault();
        syncCursor();
        pc = nextPc;
    };

    for (;;) {
        try {
            // Re-entered after an abandoned instruction or a trap: one instruction takes
            // the reference path, so that a frame it finds broken is reported at once.
            if (!frameHolds()) executeOne();

            // The registers live in locals (macros rather than lambdas keep them out of
            // memory); WRITE_BACK hands them to the machine before a handler or an error.
            uintptr_t at = pc;  // the instruction being executed
            intptr_t s = sp;  // stays within [0, stackLimit]: every change is checked
            uint16_t f = fp;
            unsigned opcode;
            // While sp stays at or above the frame boundary and at least 4 above fp, an
            // instruction that writes only the top 4 bytes of the stack cannot reach the
            // boundary word, so the frame still holds (guard 0: no frame).
            intptr_t guard = 0;

            // Threaded dispatch: one indirect jump per instruction, replicated at the end
            // of every inline instruction so that each has its own branch history.
            const void* labels[256];
            for (const void*& label : labels) label = &&generic;
            // The compact frame instructions: one label per opcode, so that the frame
            // offset is a constant of the code.
#define SIXTEEN(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define COMPACT_LABELS(k)                          \
    labels[0x80 + k] = &&loadWordBelow##k;         \
    labels[0x90 + k] = &&loadWordAbove##k;         \
    labels[0xA0 + k] = &&loadLongBelow##k;         \
    labels[0xB0 + k] = &&loadLongAbove##k;         \
    labels[0xC0 + k] = &&storeWordBelow##k;        \
    labels[0xD0 + k] = &&storeWordAbove##k;        \
    labels[0xE0 + k] = &&storeLongBelow##k;        \
    labels[0xF0 + k] = &&storeLongAbove##k;
            SIXTEEN(COMPACT_LABELS)
#undef COMPACT_LABELS
            labels[0x01] = &&adjsp;
            labels[0x03] = &&cmpl;
            labels[0x07] = &&b2w;
            labels[0x09] = &&w2l;
            labels[0x0A] = &&l2w;
            labels[0x0B] = &&pushb;
            labels[0x0C] = &&pushsb;
            labels[0x0D] = &&pushub;
            labels[0x0E] = &&pushw;
            labels[0x14] = &&ldwa;
            labels[0x15] = &&ldla;
            labels[0x16] = &&ldsa;
            labels[0x18] = &&ldwf;
            labels[0x19] = &&ldlf;
            labels[0x1B] = &&addrf;
            labels[0x1F] = &&ldwi;
            labels[0x25] = &&stwa;
            labels[0x26] = &&stla;
            labels[0x28] = &&stwf;
            labels[0x29] = &&stlf;
            labels[0x2B] = &&stwi;
            labels[0x2D] = &&addw;
            labels[0x2E] = &&addl;
            labels[0x2F] = &&subw;
            labels[0x30] = &&subl;
            labels[0x31] = &&mulw;
            labels[0x33] = &&divw;
            labels[0x35] = &&modw;
            labels[0x37] = &&andw;
            labels[0x38] = &&andl;
            labels[0x39] = &&orw;
            labels[0x3A] = &&orl;
            labels[0x3B] = &&xorw;
            labels[0x3C] = &&xorl;
            labels[0x41] = &&incw;
            labels[0x42] = &&incl;
            labels[0x45] = &&call;
            labels[0x46] = &&enter;
            labels[0x47] = &&ret;
            labels[0x49] = &&jmp;
            labels[0x4A] = &&jmpa;
            labels[0x4B] = &&jz;
            labels[0x4C] = &&jnz;
            labels[0x4D] = &&jeq;
            labels[0x4E] = &&jne;
            labels[0x4F] = &&jle;
            labels[0x50] = &&jgt;
            labels[0x51] = &&jge;
            labels[0x52] = &&jlt;

            // The result instructions whose result a compact store takes next (see
            // INTO_STORE below), and the stores that take it.
#define RESULT_INSTRUCTIONS(M)                                               \
    M(0x2D, addw, WORD, WORD_ARITHMETIC, __builtin_add_overflow)             \
    M(0x2F, subw, WORD, WORD_ARITHMETIC, __builtin_sub_overflow)             \
    M(0x2E, addl, LONG, LONG_ARITHMETIC, __builtin_add_overflow)             \
    M(0x30, subl, LONG, LONG_ARITHMETIC, __builtin_sub_overflow)             \
    M(0x37, andw, WORD, WORD_BITWISE, &)                                     \
    M(0x39, orw, WORD, WORD_BITWISE, |)                                      \
    M(0x3B, xorw, WORD, WORD_BITWISE, ^)                                     \
    M(0x38, andl, LONG, LONG_BITWISE, &)                                     \
    M(0x3A, orl, LONG, LONG_BITWISE, |)                                      \
    M(0x3C, xorl, LONG, LONG_BITWISE, ^)                                     \
    M(0x33, divw, WORD, WORD_DIVISION, /)                                    \
    M(0x35, modw, WORD, WORD_DIVISION, %)
#define RESULT_INSTRUCTIONS_PLAIN(M)          \
    M(0x31, mulw, WORD, MULTIPLY_WORD)        \
    M(0x41, incw, WORD, INCREMENT_WORD)       \
    M(0x42, incl, LONG, INCREMENT_LONG)       \
    M(0x07, b2w, WORD, BYTE_TO_WORD)          \
    M(0x09, w2l, LONG, WORD_TO_LONG)          \
    M(0x0A, l2w, WORD, LONG_TO_WORD)
            // The word operations that take a pushw before them as an immediate operand.
#define WORD_IMMEDIATE_INSTRUCTIONS(M)                   \
    M(0x2D, addw, WORD_ARITHMETIC, __builtin_add_overflow) \
    M(0x2F, subw, WORD_ARITHMETIC, __builtin_sub_overflow) \
    M(0x37, andw, WORD_BITWISE, &)                        \
    M(0x39, orw, WORD_BITWISE, |)                         \
    M(0x3B, xorw, WORD_BITWISE, ^)                        \
    M(0x33, divw, WORD_DIVISION, /)                       \
    M(0x35, modw, WORD_DIVISION, %)                       \
    M(0x31, mulw, MULTIPLY_WORD)
            const void* immediate[128] = {};
            const void* immediateIntoStore[128] = {};
            // The long operations that take two pushw before them (a long constant).
#define LONG_IMMEDIATE_INSTRUCTIONS(M)                   \
    M(0x2E, addl, LONG_ARITHMETIC, __builtin_add_overflow) \
    M(0x30, subl, LONG_ARITHMETIC, __builtin_sub_overflow) \
    M(0x38, andl, LONG_BITWISE, &)                        \
    M(0x3A, orl, LONG_BITWISE, |)                         \
    M(0x3C, xorl, LONG_BITWISE, ^)
#define IMMEDIATE_LABELS(code, name, ...)              \
    immediate[code] = &&name##Immediate;               \
    immediateIntoStore[code] = &&name##ImmediateIntoStore;
            WORD_IMMEDIATE_INSTRUCTIONS(IMMEDIATE_LABELS)
#undef IMMEDIATE_LABELS
            const void* longImmediate[128] = {};
            const void* longImmediateIntoStore[128] = {};
#define LONG_IMMEDIATE_LABELS(code, name, ...)             \
    longImmediate[code] = &&name##Immediate;               \
    longImmediateIntoStore[code] = &&name##ImmediateIntoStore;
            LONG_IMMEDIATE_INSTRUCTIONS(LONG_IMMEDIATE_LABELS)
#undef LONG_IMMEDIATE_LABELS
            const void* intoStore[128] = {};
            bool longResult[128] = {};
#define INTO_STORE_LABEL(code, name, width, ...) \
    intoStore[code] = &&name##IntoStore;         \
    longResult[code] = #width[0] == 'L';
            RESULT_INSTRUCTIONS(INTO_STORE_LABEL)
            RESULT_INSTRUCTIONS_PLAIN(INTO_STORE_LABEL)
#undef INTO_STORE_LABEL

            const void** const table = reinterpret_cast<const void**>(cb + tableOffset);
            if (!tableBuilt) {
                for (size_t k = 0; k < codeLimit; ++k)
                    table[k] = k + opcodeLength[cb[k]] > codeEnd ? &&outsideProgram : labels[cb[k]];
                for (size_t k = codeLimit; k < positions; ++k)
                    table[k] = codeEnd >= 0x10000 ? &&wrapAround : &&outsideProgram;
                // A result instruction followed by a compact store of its width.
                for (size_t k = 0; k + 1 < codeLimit; ++k) {
                    const uint8_t op = cb[k], next = cb[k + 1];
                    if (op >= 0x80 || !intoStore[op] || table[k + 1] == &&outsideProgram) continue;
                    if (longResult[op] ? next >= 0xE0 : next >= 0xC0 && next < 0xE0) table[k] = intoStore[op];
                }
                // cmpl followed by a conditional jump on two words that fits in the program.
                const void* const compareJumps[] = {&&cmplJeq, &&cmplJne, &&cmplJle, &&cmplJgt, &&cmplJge, &&cmplJlt};
                for (size_t k = 0; k + 1 < codeLimit; ++k)
                    if (cb[k] == 0x03 && cb[k + 1] >= 0x4D && cb[k + 1] <= 0x52 && table[k + 1] != &&outsideProgram)
                        table[k] = compareJumps[cb[k + 1] - 0x4D];
                // pushw followed by a word operation that fits in the program; the
                // operation may itself hand its result to a store.
                for (size_t k = 0; k + 3 < codeLimit; ++k) {
                    const uint8_t op = cb[k + 3];
                    if (cb[k] != 0x0E || op >= 0x80 || !immediate[op] || table[k + 3] == &&outsideProgram) continue;
                    table[k] = table[k + 3] == intoStore[op] ? immediateIntoStore[op] : immediate[op];
                }
                // Two word immediates in a row, the way a long constant is pushed.
                for (size_t k = 0; k + 3 < codeLimit; ++k)
                    if (cb[k] == 0x0E && cb[k + 3] == 0x0E && table[k + 3] == &&pushw) table[k] = &&pushwPair;
                // A long constant followed by a long operation that fits in the program.
                for (size_t k = 0; k + 6 < codeLimit; ++k) {
                    const uint8_t op = cb[k + 6];
                    if (table[k] != &&pushwPair || op >= 0x80 || !longImmediate[op] || table[k + 6] == &&outsideProgram)
                        continue;
                    table[k] = table[k + 6] == intoStore[op] ? longImmediateIntoStore[op] : longImmediate[op];
                }
                tableBuilt = true;
            }

// An error names the instruction at `at`; its nextPc does not matter, as a trap replaces
// it and an untrapped error ends the run.
#define AT() uint16_t(at)
#define WRITE_BACK() writeRegisters(*this, AT(), AT(), s, f)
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
#define OVERFLOW_IF(condition)          \
    if (condition) [[unlikely]] {       \
        WRITE_BACK();                   \
        reportOverflow();               \
        NEXT(1);                        \
    }
// The frame boundary word must lie between fp and sp; the guard follows it.
#define FRAME_CHECK()                                                              \
    if (f != 0) {                                                                  \
        const int boundary = get16(data + uint16_t(f - 2));                        \
        if (((boundary - int(f)) | (int(s) - boundary)) < 0) [[unlikely]] {        \
            WRITE_BACK();                                                          \
            frameFault();                                                          \
            __builtin_unreachable();                                               \
        }                                                                          \
        guard = std::max<intptr_t>(boundary, int(f) + 4);                                   \
    } else {                                                                       \
        guard = 0;                                                                 \
    }
// After a push nothing below the old sp has changed: the frame still holds.
#define NEXT_PUSHED(n)  \
    do {                \
        at += (n);      \
        DISPATCH();     \
    } while (0)
// After sp went down the frame holds while sp stays at or above the guard.
#define NEXT(n)                             \
    do {                                    \
        if (s < guard) [[unlikely]] {       \
            FRAME_CHECK();                  \
        }                                   \
        at += (n);                          \
        DISPATCH();                         \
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
// A store that stays below the stack limit cannot reach the cursor; one that also
// misses the boundary word leaves the frame as it was. Anything else is checked whole.
#define STORE(a, n, length)                                                             \
    do {                                                                                \
        const uint16_t to = uint16_t(a);                                                \
        NEED_POP(n);                                                                    \
        s = s - (n);                                                                    \
        std::memmove(data + to, data + s, n);                                           \
        if (int(to) + (n) > limit || (int(to) < int(f) && int(to) + (n) > int(f) - 2))  \
            [[unlikely]] {                                                              \
            FRAME_CHECK();                                                              \
            if (get16(data + cursorAddress) != cursorSnapshot) [[unlikely]] {           \
                WRITE_BACK();                                                           \
                syncCursor();                                                           \
            }                                                                           \
            at += (length);                                                             \
            DISPATCH();                                                                 \
        }                                                                               \
        NEXT(length);                                                                   \
    } while (0)

            FRAME_CHECK();
            DISPATCH_FAR();

        outsideProgram:
            WRITE_BACK();
            throw FatalError("P-code outside the program at PC=%04X", AT());
        wrapAround:  // the program counter is 16 bits wide
            at &= 0xFFFF;
            goto* table[at];

// A compact store's offset lies below fp - 2 or at or above fp, so it reaches neither the
// boundary word nor the cursor unless the address wraps or passes the stack limit.
#define COMPACT_STORE(offset, n)                                  \
    do {                                                          \
        const intptr_t address = intptr_t(f) + (offset);          \
        if (address < 0 || address + (n) > limit) [[unlikely]]   \
            STORE(address, n, 1);                                 \
        NEED_POP(n);                                              \
        s = s - (n);                                              \
        std::memmove(data + address, data + s, n);                \
        NEXT(1);                                                  \
    } while (0)
#define COMPACT_HANDLERS(k)                            \
    loadWordBelow##k : LOAD(f - 19 + k, 2);            \
    NEXT_PUSHED(1);                                    \
    loadWordAbove##k : LOAD(f + k, 2);                 \
    NEXT_PUSHED(1);                                    \
    loadLongBelow##k : LOAD(f - 21 + k, 4);            \
    NEXT_PUSHED(1);                                    \
    loadLongAbove##k : LOAD(f + k, 4);                 \
    NEXT_PUSHED(1);                                    \
    storeWordBelow##k : COMPACT_STORE(-19 + k, 2);     \
    storeWordAbove##k : COMPACT_STORE(k, 2);           \
    storeLongBelow##k : COMPACT_STORE(-21 + k, 4);     \
    storeLongAbove##k : COMPACT_STORE(k, 4);
            SIXTEEN(COMPACT_HANDLERS)
#undef COMPACT_HANDLERS
#undef COMPACT_STORE

        pushb:
            NEED_PUSH_SMALL(1);
            data[s] = cb[at + 1];
            s = s + 1;
            NEXT_PUSHED(2);
        pushsb:
            PUSH_WORD(int16_t(int8_t(cb[at + 1])));
            NEXT_PUSHED(2);
        pushub:
            PUSH_WORD(cb[at + 1]);
            NEXT_PUSHED(2);
        pushw:
            PUSH_WORD(get16(cb + at + 1));
            NEXT_PUSHED(3);
        pushwPair:  // one 32-bit store, so that a long read of the pair comes straight from it
            if (s > nearLimit) [[unlikely]]
                goto pushw;
            put32(data + s, uint32_t(get16(cb + at + 1)) << 16 | get16(cb + at + 4));
            s = s + 4;
            at += 6;
            COUNT_INSTRUCTION();
            DISPATCH();
        ldwa:
            LOAD(get16(cb + at + 1), 2);
            NEXT_PUSHED(3);
        ldla:
            LOAD(get16(cb + at + 1), 4);
            NEXT_PUSHED(3);
        ldsa:  // a dynamic string variable: length 255 and its address
            if (s + 3 > limit) [[unlikely]]
                goto generic;  // the handler pushes what fits before the error
            data[s] = 255;
            std::memcpy(data + s + 1, cb + at + 1, 2);
            s = s + 3;
            NEXT_PUSHED(3);
        ldwf:
            LOAD(f + int8_t(cb[at + 1]), 2);
            NEXT_PUSHED(2);
        ldlf:
            LOAD(f + int8_t(cb[at + 1]), 4);
            NEXT_PUSHED(2);
        addrf:
            PUSH_WORD(f + int8_t(cb[at + 1]));
            NEXT_PUSHED(2);
        stwa:
            STORE(get16(cb + at + 1), 2, 3);
        stla:
            STORE(get16(cb + at + 1), 4, 3);
        stwf:
            STORE(f + int8_t(cb[at + 1]), 2, 2);
        stlf:
            STORE(f + int8_t(cb[at + 1]), 4, 2);
        ldwi:
            NEED_POP(2);
            s = s - 2;
            LOAD(get16(data + s), 2);
            NEXT(1);
        stwi:
            NEED_POP(2);
            s = s - 2;
            STORE(get16(data + s), 2, 1);

        adjsp: {
            const intptr_t n = int8_t(cb[at + 1]);
            if (n > 0) {  // room made on the stack is zeroed; a push leaves the frame as it was
                NEED_PUSH(n);
                zeroFill(data + s, size_t(n));
                s = s + n;
                NEXT_PUSHED(2);
            }
            NEED_POP(-n);
            s = s + n;
            NEXT(2);
        }

// The arithmetic whose result a compact store of the same width takes next comes twice:
// once going on as usual (ONWARD), once handing the result to that store in a register
// (INTO_STORE), so that the value does not make a round trip through the stack's memory
// on its way to the frame. The stack bytes are written all the same.
#define ONWARD(value) NEXT(1)
// The store's frame offset comes from its opcode: bit 4 set is fp + k, clear is below the
// boundary word (fp - 19 + k for a word, fp - 21 + k for a long).
#define INTO_STORE(value, n, below, PUT)                                          \
    do {                                                                          \
        if (s < guard) [[unlikely]] {                                             \
            FRAME_CHECK();                                                        \
        }                                                                         \
        const auto result_ = (value);                                             \
        at += 1;                                                                  \
        COUNT_INSTRUCTION();                                                      \
        const unsigned store_ = cb[at];                                           \
        const intptr_t address = intptr_t(f) + intptr_t(store_ & 15) -            \
                                 ((store_ & 0x10) ? 0 : (below));                 \
        if (address < 0 || address + (n) > limit) [[unlikely]]                   \
            STORE(address, n, 1);                                                 \
        s = s - (n);                                                              \
        PUT(data + address, result_);                                             \
        NEXT(1);                                                                  \
    } while (0)
#define INTO_WORD_STORE(value) INTO_STORE(value, 2, 19, put16)
#define INTO_LONG_STORE(value) INTO_STORE(value, 4, 21, put32)
#define WORD_ARITHMETIC(label, builtin, TAIL, ENTRY)                            \
    label: {                                                             \
        ENTRY;                                                           \
        NEED_POP(4);                                                     \
        const int16_t y = int16_t(get16(data + s - 2));                  \
        const int16_t x = int16_t(get16(data + s - 4));                  \
        int16_t r;                                                       \
        const bool overflowed = builtin(x, y, &r);                       \
        s = s - 2;                                                       \
        put16(data + s - 2, uint16_t(r));                                \
        OVERFLOW_IF(overflowed);                                         \
        TAIL(uint16_t(r));                                               \
    }
#define LONG_ARITHMETIC(label, builtin, TAIL, ENTRY)                            \
    label: {                                                             \
        ENTRY;                                                           \
        NEED_POP(8);                                                     \
        const int32_t y = int32_t(get32(data + s - 4));                  \
        const int32_t x = int32_t(get32(data + s - 8));                  \
        int32_t r;                                                       \
        const bool overflowed = builtin(x, y, &r);                       \
        s = s - 4;                                                       \
        put32(data + s - 4, uint32_t(r));                                \
        OVERFLOW_IF(overflowed);                                         \
        TAIL(uint32_t(r));                                               \
    }
#define WORD_BITWISE(label, op, TAIL, ENTRY)                                    \
    label: {                                                             \
        ENTRY;                                                           \
        NEED_POP(4);                                                     \
        const uint16_t y = get16(data + s - 2), x = get16(data + s - 4); \
        const uint16_t r = uint16_t(x op y);                             \
        s = s - 2;                                                       \
        put16(data + s - 2, r);                                          \
        TAIL(r);                                                         \
    }
#define LONG_BITWISE(label, op, TAIL, ENTRY)                                    \
    label: {                                                             \
        ENTRY;                                                           \
        NEED_POP(8);                                                     \
        const uint32_t y = get32(data + s - 4), x = get32(data + s - 8); \
        const uint32_t r = x op y;                                       \
        s = s - 4;                                                       \
        put32(data + s - 4, r);                                          \
        TAIL(r);                                                         \
    }
#define MULTIPLY_WORD(label, TAIL, ENTRY)                                                                  \
    label: {                                                                                        \
        ENTRY;                                                           \
        NEED_POP(4);                                                                                \
        const int32_t product = int32_t(int16_t(get16(data + s - 2))) * int16_t(get16(data + s - 4)); \
        s = s - 2;                                                                                  \
        put16(data + s - 2, uint16_t(product));                                                     \
        OVERFLOW_IF(product < -32768 || product > 32767);                                           \
        TAIL(uint16_t(product));                                                                    \
    }
// On the sign-extended values: -32768 / -1 is -32768, no error.
#define WORD_DIVISION(label, op, TAIL, ENTRY)                                                    \
    label: {                                                                              \
        ENTRY;                                                           \
        NEED_POP(4);                                                                      \
        const int32_t y = int16_t(get16(data + s - 2)), x = int16_t(get16(data + s - 4)); \
        s = s - 4;                                                                        \
        if (y == 0) [[unlikely]] {                                                        \
            WRITE_BACK();                                                                 \
            raisePCodeError(pcDivideByZero);                                              \
        }                                                                                 \
        const uint16_t r = uint16_t(x op y);                                              \
        put16(data + s, r);                                                               \
        s = s + 2;                                                                        \
        TAIL(r);                                                                          \
    }
#define INCREMENT_WORD(label, TAIL, ENTRY)               \
    label: {                                      \
        ENTRY;                                                           \
        NEED_POP(2);                              \
        const uint16_t v = get16(data + s - 2);   \
        put16(data + s - 2, uint16_t(v + 1));     \
        OVERFLOW_IF(v == 0x7FFF);                 \
        TAIL(uint16_t(v + 1));                    \
    }
#define INCREMENT_LONG(label, TAIL, ENTRY)               \
    label: {                                      \
        ENTRY;                                                           \
        NEED_POP(4);                              \
        const uint32_t v = get32(data + s - 4);   \
        put32(data + s - 4, v + 1);               \
        OVERFLOW_IF(v == 0x7FFFFFFF);             \
        TAIL(v + 1);                              \
    }
#define BYTE_TO_WORD(label, TAIL, ENTRY)                 \
    label: {                                      \
        ENTRY;                                                           \
        NEED_POP(1);                              \
        s = s - 1;                                \
        const uint16_t v = data[s];               \
        PUSH_WORD(v);                             \
        TAIL(v);                                  \
    }
#define WORD_TO_LONG(label, TAIL, ENTRY)                                               \
    label: {                                                                    \
        ENTRY;                                                           \
        NEED_POP(2);                                                            \
        const uint32_t v = uint32_t(int32_t(int16_t(get16(data + s - 2))));     \
        s = s - 2;                                                              \
        NEED_PUSH_SMALL(4);                                                     \
        put32(data + s, v);                                                     \
        s = s + 4;                                                              \
        TAIL(v);                                                                \
    }
#define LONG_TO_WORD(label, TAIL, ENTRY)                           \
    label: {                                                \
        ENTRY;                                                           \
        NEED_POP(4);                                        \
        const int32_t v = int32_t(get32(data + s - 4));     \
        s = s - 2;                                          \
        put16(data + s - 2, uint16_t(v));                   \
        OVERFLOW_IF(v < -32768 || v > 32767);               \
        TAIL(uint16_t(v));                                  \
    }
#define NO_ENTRY (void)0
// pushw followed by a word operation: the immediate goes to the stack as pushw leaves it,
// and the operation reads it back from there, in the same piece of code. Near the stack
// limit and with too little on the stack the two run one by one.
#define IMMEDIATE_ENTRY                                      \
    if (s > nearLimit || s < 2) [[unlikely]]                 \
        goto pushw;                                          \
    put16(data + s, get16(cb + at + 1));                     \
    s = s + 2;                                               \
    at += 3;                                                 \
    COUNT_INSTRUCTION()
// Two pushw (a long constant) followed by a long operation, in the same way.
#define LONG_IMMEDIATE_ENTRY                                                 \
    if (s > nearLimit || s < 4) [[unlikely]]                                 \
        goto pushw;                                                          \
    put32(data + s, uint32_t(get16(cb + at + 1)) << 16 | get16(cb + at + 4)); \
    s = s + 4;                                                               \
    at += 6;                                                                 \
    COUNT_INSTRUCTION();                                                     \
    COUNT_INSTRUCTION()
#define BOTH_FORMS(code, name, width, FORM, operation)            \
    FORM(name, operation, ONWARD, NO_ENTRY)                       \
    FORM(name##IntoStore, operation, INTO_##width##_STORE, NO_ENTRY)
#define BOTH_FORMS_PLAIN(code, name, width, FORM) \
    FORM(name, ONWARD, NO_ENTRY)                  \
    FORM(name##IntoStore, INTO_##width##_STORE, NO_ENTRY)
#define IMMEDIATE_FORMS(code, name, FORM, ...)                                         \
    FORM(name##Immediate, __VA_ARGS__ __VA_OPT__(,) ONWARD, IMMEDIATE_ENTRY)          \
    FORM(name##ImmediateIntoStore, __VA_ARGS__ __VA_OPT__(,) INTO_WORD_STORE, IMMEDIATE_ENTRY)
            RESULT_INSTRUCTIONS(BOTH_FORMS)
            RESULT_INSTRUCTIONS_PLAIN(BOTH_FORMS_PLAIN)
            WORD_IMMEDIATE_INSTRUCTIONS(IMMEDIATE_FORMS)
#define LONG_IMMEDIATE_FORMS(code, name, FORM, operation)                    \
    FORM(name##Immediate, operation, ONWARD, LONG_IMMEDIATE_ENTRY)             \
    FORM(name##ImmediateIntoStore, operation, INTO_LONG_STORE, LONG_IMMEDIATE_ENTRY)
            LONG_IMMEDIATE_INSTRUCTIONS(LONG_IMMEDIATE_FORMS)
#undef LONG_IMMEDIATE_FORMS
#undef LONG_IMMEDIATE_ENTRY
#undef BOTH_FORMS
#undef BOTH_FORMS_PLAIN
#undef IMMEDIATE_FORMS
#undef IMMEDIATE_ENTRY
#undef NO_ENTRY

#undef SIXTEEN
#undef RESULT_INSTRUCTIONS
#undef RESULT_INSTRUCTIONS_PLAIN
#undef WORD_IMMEDIATE_INSTRUCTIONS
#undef LONG_IMMEDIATE_INSTRUCTIONS
#undef ONWARD
#undef INTO_STORE
#undef INTO_WORD_STORE
#undef INTO_LONG_STORE
#undef WORD_ARITHMETIC
#undef LONG_ARITHMETIC
#undef WORD_BITWISE
#undef LONG_BITWISE
#undef MULTIPLY_WORD
#undef WORD_DIVISION
#undef INCREMENT_WORD
#undef INCREMENT_LONG
#undef BYTE_TO_WORD
#undef WORD_TO_LONG
#undef LONG_TO_WORD

        cmpl: {
            NEED_POP(8);
            const int32_t y = int32_t(get32(data + s - 4)), x = int32_t(get32(data + s - 8));
            s = s - 4;
            put16(data + s - 4, uint16_t(x < y ? -1 : x > y ? 1 : 0));
            put16(data + s - 2, 0);
            NEXT(1);
        }

        call:
            PUSH_WORD(AT() + 3);
            at = get16(cb + at + 1);
            DISPATCH_FAR();
        enter: {  // the new frame holds by construction: its boundary is the new sp
            const unsigned locals = cb[at + 1];
            if (s + 4 + intptr_t(locals) > limit) [[unlikely]] {
                // Too little room: the pushes go as far as they can before the error.
                PUSH_WORD(f);
                PUSH_WORD(locals + s + 2);
                f = uint16_t(s);
                NEED_PUSH(locals);
            }
            put16(data + s, f);
            f = uint16_t(s + 4);
            put16(data + s + 2, uint16_t(f + locals));
            zeroFill(data + f, locals);
            s = f + locals;
            guard = std::max(s, intptr_t(f) + 4);
            at += 2;
            DISPATCH();
        }
        ret: {  // the outermost frame, and frames the pops would refuse, take the handler
            const int frame = uint16_t(f - 2);
            if (frame < 4 || frame > limit || get16(data + frame - 2) == 0) goto generic;
            f = get16(data + frame - 2);
            const uintptr_t back = get16(data + frame - 4);
            s = frame - 4;
            FRAME_CHECK();
            at = back;
            DISPATCH_FAR();
        }
        jmp:
            at = JUMP_TARGET();
            DISPATCH_FAR();
        jmpa:
            at = get16(cb + at + 1);
            DISPATCH_FAR();
#define JUMP_IF(label, condition)                     \
    label: {                                          \
        NEED_POP(2);                                  \
        s = s - 2;                                    \
        const uint16_t x = get16(data + s);           \
        if (condition) JUMP_TO(JUMP_TARGET());        \
        NEXT(2);                                      \
    }
#define JUMP_COMPARE(label, op)                                                          \
    label: {                                                                             \
        NEED_POP(4);                                                                     \
        const int16_t y = int16_t(get16(data + s - 2)), x = int16_t(get16(data + s - 4)); \
        s = s - 4;                                                                       \
        if (x op y) JUMP_TO(JUMP_TARGET());                                              \
        NEXT(2);                                                                         \
    }
            JUMP_IF(jz, x == 0)
            JUMP_IF(jnz, x != 0)
            JUMP_COMPARE(jeq, ==)
            JUMP_COMPARE(jne, !=)
            JUMP_COMPARE(jle, <=)
            JUMP_COMPARE(jgt, >)
            JUMP_COMPARE(jge, >=)
            JUMP_COMPARE(jlt, <)
// cmpl followed by a conditional jump on its result: the result word and its 0 are
// written where cmpl leaves them, and the frame is checked after each as it would be.
#define COMPARE_LONG_JUMP(label, op)                                                      \
    label: {                                                                              \
        NEED_POP(8);                                                                      \
        const int32_t y = int32_t(get32(data + s - 4)), x = int32_t(get32(data + s - 8)); \
        const int r = x < y ? -1 : x > y ? 1 : 0;                                         \
        s = s - 4;                                                                        \
        put16(data + s - 4, uint16_t(r));                                                 \
        put16(data + s - 2, 0);                                                           \
        if (s < guard) [[unlikely]] {                                                     \
            FRAME_CHECK();                                                                \
        }                                                                                 \
        at += 1;                                                                          \
        COUNT_INSTRUCTION();                                                              \
        s = s - 4;                                                                        \
        if (r op 0) JUMP_TO(JUMP_TARGET());                                               \
        NEXT(2);                                                                          \
    }
            COMPARE_LONG_JUMP(cmplJeq, ==)
            COMPARE_LONG_JUMP(cmplJne, !=)
            COMPARE_LONG_JUMP(cmplJle, <=)
            COMPARE_LONG_JUMP(cmplJgt, >)
            COMPARE_LONG_JUMP(cmplJge, >=)
            COMPARE_LONG_JUMP(cmplJlt, <)
#undef COMPARE_LONG_JUMP
#undef JUMP_IF
#undef JUMP_COMPARE

        generic: {
            opcode = cb[at];
            writeRegisters(*this, AT(), uint16_t(AT() + opcodeLength[opcode]), s, f);
            (this->*dispatchTable[opcode & 0x7F])();  // 0x80-0xFF never come here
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

        stackOverflow:
            WRITE_BACK();
            raisePCodeError(pcStackOverflow);
        stackUnderflow:
            WRITE_BACK();
            raisePCodeError(pcStackUnderflow);
#undef WRITE_BACK
#undef DISPATCH
#undef DISPATCH_FAR
#undef NEXT
#undef NEXT_PUSHED
#undef JUMP_TO
#undef NEED_PUSH
#undef NEED_POP
#undef LOAD
#undef STORE
#undef PUSH_WORD
#undef OVERFLOW_IF
#undef JUMP_TARGET
#undef FRAME_CHECK
#undef AT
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
