// The interpreter loop: fetch, dispatch, frame check, file errors, error trap and
// cursor synchronisation.
//
// The most frequent instructions (frame loads and stores, immediates, word and long
// arithmetic, jumps, calls) run inline with the program counter, sp and fp in local
// variables; every other opcode goes through the handler table with the registers
// written back first. The inline forms skip only checks that cannot fail: after a
// pure push nothing below the old sp has changed, so the frame boundary still holds,
// and an instruction that writes only inside the stack cannot move the cursor.
#include <algorithm>
#include <cstdio>

#include "console/Console.h"
#include "vm/Machine.h"
#include "vm/OpcodeTable.h"

namespace {

using Handler = void (TerminalMachine::*)();

constexpr Handler dispatchTable[128] = {
#define OP(code, mnemonic, length, kind) &TerminalMachine::op_##mnemonic,
#include "vm/opcodes.def"
#undef OP
};

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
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
    const uint8_t* const code = codeMemory;
    const uint32_t codeEnd = codeSize;
    const int limit = stackLimit;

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
        const uint8_t opcode = code[pc];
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
            const uint8_t* ip = code + pc;  // the instruction being executed
            const uint8_t* next = ip;       // the one after it
            const uint8_t* const codeLimit = code + codeEnd;
            const uintptr_t safeLimit = uintptr_t(codeLimit) - 4;
            unsigned s = sp;  // stays within [0, stackLimit]: every change is checked
            uint16_t f = fp;
            uint8_t opcode;
            const uint8_t* operand;
            // While sp stays at or above the frame boundary and at least 4 above fp, an
            // instruction that writes only the top 4 bytes of the stack cannot reach the
            // boundary word, so the frame still holds (guard 0: no frame).
            int guard = 0;

            // Threaded dispatch: one indirect jump per instruction.
            const void* labels[256];
            for (const void*& label : labels) label = &&generic;
            for (int k = 0; k < 16; ++k) {
                labels[0x80 + k] = &&loadWordBelow;
                labels[0x90 + k] = &&loadWordAbove;
                labels[0xA0 + k] = &&loadLongBelow;
                labels[0xB0 + k] = &&loadLongAbove;
                labels[0xC0 + k] = &&storeWordBelow;
                labels[0xD0 + k] = &&storeWordAbove;
                labels[0xE0 + k] = &&storeLongBelow;
                labels[0xF0 + k] = &&storeLongAbove;
            }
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
            labels[0x18] = &&ldwf;
            labels[0x19] = &&ldlf;
            labels[0x1B] = &&addrf;
            labels[0x1F] = &&ldwi;
            labels[0x25] = &&stwa;
            labels[0x26] = &&stla;
            labels[0x28] = &&stwf;
            labels[0x29] = &&stlf;
            labels[0x2B] = &&stwi;
            labels[0x2D] = labels[0x2F] = &&addSubWord;
            labels[0x2E] = labels[0x30] = &&addSubLong;
            labels[0x37] = labels[0x39] = labels[0x3B] = &&bitwiseWord;
            labels[0x38] = labels[0x3A] = labels[0x3C] = &&bitwiseLong;
            labels[0x31] = &&mulw;
            labels[0x33] = labels[0x35] = &&divModWord;
            labels[0x41] = &&incw;
            labels[0x42] = &&incl;
            labels[0x45] = &&call;
            labels[0x46] = &&enter;
            labels[0x47] = &&ret;
            labels[0x49] = &&jmp;
            labels[0x4A] = &&jmpa;
            labels[0x4B] = labels[0x4C] = &&jumpZero;
            for (int k = 0x4D; k <= 0x52; ++k) labels[k] = &&jumpCompare;

#define WRITE_BACK() writeRegisters(*this, uint16_t(ip - code), uint16_t(next - code), s, f)
#define AT() uint16_t(ip - code)
#define NEED_PUSH(n)                           \
    if (int(s) + int(n) > limit) [[unlikely]]  \
        goto stackOverflow
#define NEED_POP(n)                  \
    if (int(s) < (n)) [[unlikely]]   \
        goto stackUnderflow
#define LOAD(a, n)                                \
    do {                                          \
        const uint16_t from = uint16_t(a);        \
        NEED_PUSH(n);                             \
        std::memmove(data + s, data + from, n);   \
        s = s + (n);                    \
    } while (0)
#define STORE(a, n)                               \
    do {                                          \
        const uint16_t to = uint16_t(a);          \
        NEED_POP(n);                              \
        s = s - (n);                    \
        std::memmove(data + to, data + s, n);     \
    } while (0)
#define PUSH_WORD(v)                          \
    do {                                      \
        const uint16_t value = uint16_t(v);   \
        NEED_PUSH(2);                         \
        put16(data + s, value);               \
        s = s + 2;                  \
    } while (0)
#define OVERFLOW_IF(condition)          \
    if (condition) [[unlikely]] {       \
        WRITE_BACK();                   \
        reportOverflow();               \
    }
#define JUMP_TARGET() (code + uint16_t(AT() + 2 + int8_t(operand[0])))
// The frame boundary word must lie between fp and sp; the guard follows it.
#define FRAME_CHECK()                                                              \
    if (f != 0) {                                                                  \
        const int boundary = get16(data + uint16_t(f - 2));                        \
        if (((boundary - int(f)) | (int(s) - boundary)) < 0) [[unlikely]] {        \
            WRITE_BACK();                                                          \
            frameFault();                                                          \
        }                                                                          \
        guard = std::max(boundary, int(f) + 4);                                    \
    } else {                                                                       \
        guard = 0;                                                                 \
    }

            FRAME_CHECK();
        dispatch:
            // Within the last 4 bytes of the code an instruction may not fit; each
            // handler then sets `next` from its own length.
            opcode = *ip;
            COUNT_INSTRUCTION();
            operand = ip + 1;
            if (uintptr_t(ip) > safeLimit) [[unlikely]] {
                if (ip + opcodeLength[opcode] > codeLimit) {
                    next = ip;
                    WRITE_BACK();
                    throw FatalError("P-code outside the program at PC=%04X", AT());
                }
            }
            goto* labels[opcode];

        loadWordBelow:
            next = ip + 1;
            LOAD(f - 19 + (opcode & 15), 2); goto pushed;
        loadWordAbove:
            next = ip + 1;
            LOAD(f + (opcode & 15), 2); goto pushed;
        loadLongBelow:
            next = ip + 1;
            LOAD(f - 21 + (opcode & 15), 4); goto pushed;
        loadLongAbove:
            next = ip + 1;
            LOAD(f + (opcode & 15), 4); goto pushed;
        storeWordBelow:
            next = ip + 1;
            STORE(f - 19 + (opcode & 15), 2); goto stored;
        storeWordAbove:
            next = ip + 1;
            STORE(f + (opcode & 15), 2); goto stored;
        storeLongBelow:
            next = ip + 1;
            STORE(f - 21 + (opcode & 15), 4); goto stored;
        storeLongAbove:
            next = ip + 1;
            STORE(f + (opcode & 15), 4); goto stored;

        pushb:
            next = ip + 2;
            NEED_PUSH(1);
            data[s] = operand[0];
            s = s + 1;
            goto pushed;
        pushsb:
            next = ip + 2;
            PUSH_WORD(int16_t(int8_t(operand[0]))); goto pushed;
        pushub:
            next = ip + 2;
            PUSH_WORD(operand[0]); goto pushed;
        pushw:
            next = ip + 3;
            PUSH_WORD(get16(operand)); goto pushed;
        ldwa:
            next = ip + 3;
            LOAD(get16(operand), 2); goto pushed;
        ldla:
            next = ip + 3;
            LOAD(get16(operand), 4); goto pushed;
        ldwf:
            next = ip + 2;
            LOAD(f + int8_t(operand[0]), 2); goto pushed;
        ldlf:
            next = ip + 2;
            LOAD(f + int8_t(operand[0]), 4); goto pushed;
        addrf:
            next = ip + 2;
            PUSH_WORD(f + int8_t(operand[0])); goto pushed;
        stwa:
            next = ip + 3;
            STORE(get16(operand), 2); goto stored;
        stla:
            next = ip + 3;
            STORE(get16(operand), 4); goto stored;
        stwf:
            next = ip + 2;
            STORE(f + int8_t(operand[0]), 2); goto stored;
        stlf:
            next = ip + 2;
            STORE(f + int8_t(operand[0]), 4); goto stored;
        ldwi:
            next = ip + 1;
            NEED_POP(2);
            s = s - 2;
            LOAD(get16(data + s), 2);
            goto stack;
        stwi:
            next = ip + 1;
            NEED_POP(2);
            s = s - 2;
            STORE(get16(data + s), 2);
            goto stored;

        adjsp: {
            next = ip + 2;
            const int n = int8_t(operand[0]);
            NEED_PUSH(n);
            NEED_POP(-n);
            if (n > 0) std::memset(data + s, 0, size_t(n));
            s = s + n;
            goto stack;
        }

        addSubWord: {
            next = ip + 1;
            NEED_POP(4);
            const int16_t y = int16_t(get16(data + s - 2));
            const int16_t x = int16_t(get16(data + s - 4));
            int16_t r;
            const bool overflowed = opcode == 0x2D ? __builtin_add_overflow(x, y, &r) : __builtin_sub_overflow(x, y, &r);
            s = s - 2;
            put16(data + s - 2, uint16_t(r));
            OVERFLOW_IF(overflowed);
            goto stack;
        }
        addSubLong: {
            next = ip + 1;
            NEED_POP(8);
            const int32_t y = int32_t(get32(data + s - 4));
            const int32_t x = int32_t(get32(data + s - 8));
            int32_t r;
            const bool overflowed = opcode == 0x2E ? __builtin_add_overflow(x, y, &r) : __builtin_sub_overflow(x, y, &r);
            s = s - 4;
            put32(data + s - 4, uint32_t(r));
            OVERFLOW_IF(overflowed);
            goto stack;
        }
        bitwiseWord: {
            next = ip + 1;
            NEED_POP(4);
            const uint16_t y = get16(data + s - 2), x = get16(data + s - 4);
            s = s - 2;
            put16(data + s - 2, uint16_t(opcode == 0x37 ? x & y : opcode == 0x39 ? x | y : x ^ y));
            goto stack;
        }
        bitwiseLong: {
            next = ip + 1;
            NEED_POP(8);
            const uint32_t y = get32(data + s - 4), x = get32(data + s - 8);
            s = s - 4;
            put32(data + s - 4, opcode == 0x38 ? x & y : opcode == 0x3A ? x | y : x ^ y);
            goto stack;
        }
        mulw: {
            next = ip + 1;
            NEED_POP(4);
            const int32_t product = int32_t(int16_t(get16(data + s - 2))) * int16_t(get16(data + s - 4));
            s = s - 2;
            put16(data + s - 2, uint16_t(product));
            OVERFLOW_IF(product < -32768 || product > 32767);
            goto stack;
        }
        divModWord: {  // on the sign-extended values: -32768 / -1 is -32768, no error
            next = ip + 1;
            NEED_POP(4);
            const int32_t y = int16_t(get16(data + s - 2)), x = int16_t(get16(data + s - 4));
            s = s - 4;
            if (y == 0) [[unlikely]] {
                WRITE_BACK();
                raisePCodeError(pcDivideByZero);
            }
            put16(data + s, uint16_t(opcode == 0x33 ? x / y : x % y));
            s = s + 2;
            goto stack;
        }
        incw: {
            next = ip + 1;
            NEED_POP(2);
            const uint16_t v = get16(data + s - 2);
            put16(data + s - 2, uint16_t(v + 1));
            OVERFLOW_IF(v == 0x7FFF);
            goto stack;
        }
        incl: {
            next = ip + 1;
            NEED_POP(4);
            const uint32_t v = get32(data + s - 4);
            put32(data + s - 4, v + 1);
            OVERFLOW_IF(v == 0x7FFFFFFF);
            goto stack;
        }
        b2w:
            next = ip + 1;
            NEED_POP(1);
            s = s - 1;
            PUSH_WORD(data[s]);
            goto stack;
        w2l: {
            next = ip + 1;
            NEED_POP(2);
            const uint32_t v = uint32_t(int32_t(int16_t(get16(data + s - 2))));
            s = s - 2;
            NEED_PUSH(4);
            put32(data + s, v);
            s = s + 4;
            goto stack;
        }
        l2w: {
            next = ip + 1;
            NEED_POP(4);
            const int32_t v = int32_t(get32(data + s - 4));
            s = s - 2;
            put16(data + s - 2, uint16_t(v));
            OVERFLOW_IF(v < -32768 || v > 32767);
            goto stack;
        }
        cmpl: {
            next = ip + 1;
            NEED_POP(8);
            const int32_t y = int32_t(get32(data + s - 4)), x = int32_t(get32(data + s - 8));
            s = s - 4;
            put16(data + s - 4, uint16_t(x < y ? -1 : x > y ? 1 : 0));
            put16(data + s - 2, 0);
            goto stack;
        }

        call:
            next = ip + 3;
            PUSH_WORD(AT() + 3);
            next = code + get16(operand);
            goto pushed;
        enter: {
            next = ip + 2;
            const uint8_t locals = operand[0];
            PUSH_WORD(f);
            PUSH_WORD(locals + s + 2);
            f = s;
            NEED_PUSH(locals);
            std::memset(data + s, 0, locals);
            s = s + locals;
            goto framed;
        }
        ret: {  // the outermost frame, and frames the pops would refuse, take the handler
            next = ip + 1;
            const int frame = uint16_t(f - 2);
            if (frame < 4 || frame > limit || get16(data + frame - 2) == 0) goto generic;
            f = get16(data + frame - 2);
            next = code + get16(data + frame - 4);
            s = frame - 4;
            goto framed;
        }
        jmp:
            next = ip + 2;
            next = JUMP_TARGET(); goto pushed;
        jmpa:
            next = ip + 3;
            next = code + get16(operand); goto pushed;
        jumpZero:
            next = ip + 2;
            NEED_POP(2);
            s = s - 2;
            if ((get16(data + s) == 0) == (opcode == 0x4B)) next = JUMP_TARGET();
            goto stack;
        jumpCompare: {
            next = ip + 2;
            NEED_POP(4);
            const int16_t y = int16_t(get16(data + s - 2)), x = int16_t(get16(data + s - 4));
            s = s - 4;
            bool jump;
            switch (opcode) {
            case 0x4D: jump = x == y; break;
            case 0x4E: jump = x != y; break;
            case 0x4F: jump = x <= y; break;
            case 0x50: jump = x > y; break;
            case 0x51: jump = x >= y; break;
            default: jump = x < y; break;
            }
            if (jump) next = JUMP_TARGET();
            goto stack;
        }

        generic:
            next = ip + opcodeLength[opcode];
            WRITE_BACK();
            (this->*dispatchTable[opcode & 0x7F])();  // 0x80-0xFF never come here
            next = code + nextPc;
            s = sp;
            f = fp;
        stored:  // a store may have written the boundary word or the cursor
            FRAME_CHECK();
            if (get16(data + cursorAddress) != cursorSnapshot) [[unlikely]] {
                WRITE_BACK();
                syncCursor();
            }
            ip = next;
            goto dispatch;
        framed:
            FRAME_CHECK();
            ip = next;
            goto dispatch;
        stack:
            if (int(s) < guard) [[unlikely]] {
                FRAME_CHECK();
            }
        pushed:
            ip = next;
            goto dispatch;

        stackOverflow:
            WRITE_BACK();
            raisePCodeError(pcStackOverflow);
        stackUnderflow:
            WRITE_BACK();
            raisePCodeError(pcStackUnderflow);
#undef WRITE_BACK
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
