// Stack shaping, immediates, loads and stores, calls, frames, jumps and the end
// instruction, plus the compact frame loads and stores 0x80-0xFF.
#include "vm/Machine.h"

namespace tessaline {

void TerminalMachine::op_nop() {}

void TerminalMachine::op_adjsp()
{
    int n = operandSigned();
    // Checked before the fill, so that clearing new bytes cannot run past stackLimit. A negative n
    // only lowers sp.
    checkStack(n);
    if (n > 0) std::memset(dataMemory + sp, 0, size_t(n));
    sp = uint16_t(sp + n);
}

void TerminalMachine::op_dup()
{
    uint8_t n = operandByte();
    // Copying from below address 0 is refused like any other pop past the bottom.
    if (n > sp) raisePCodeError(pcStackUnderflow);
    checkStack(n);
    // With sp = 20 and n = 4, bytes 16 to 19 are copied to 20 to 23; the ranges touch but never
    // overlap.
    std::memcpy(dataMemory + sp, dataMemory + sp - n, n);
    sp = uint16_t(sp + n);
}

void TerminalMachine::op_error() { raisePCodeError(operandByte()); }

void TerminalMachine::op_pushb() { pushByte(operandByte()); }
// Sign-extends the operand, so 0xFE is pushed as 0xFFFE; op_pushub pushes the same byte as 0x00FE.
void TerminalMachine::op_pushsb() { pushWord(uint16_t(int16_t(operandSigned()))); }
void TerminalMachine::op_pushub() { pushWord(operandByte()); }
void TerminalMachine::op_pushw() { pushWord(operandWord()); }

void TerminalMachine::op_ldb() { loadByte(operandByte()); }
void TerminalMachine::op_ldw() { loadWord(operandByte()); }
void TerminalMachine::op_ldl() { loadLong(operandByte()); }
// Pushes a reference, not text: length 255 makes resolveString look up the handle at this address
// when the string is popped.
void TerminalMachine::op_lds() { pushStringRef(255, operandByte()); }
void TerminalMachine::op_ldba() { loadByte(operandWord()); }
void TerminalMachine::op_ldwa() { loadWord(operandWord()); }
void TerminalMachine::op_ldla() { loadLong(operandWord()); }
void TerminalMachine::op_ldsa() { pushStringRef(255, operandWord()); }
void TerminalMachine::op_ldbf() { loadByte(frameAddress()); }
void TerminalMachine::op_ldwf() { loadWord(frameAddress()); }
void TerminalMachine::op_ldlf() { loadLong(frameAddress()); }
void TerminalMachine::op_ldsf() { pushStringRef(255, frameAddress()); }
void TerminalMachine::op_addrf() { pushWord(frameAddress()); }
// The address is worked out from sp before the push moves it.
void TerminalMachine::op_addrsp() { pushWord(uint16_t(sp - operandByte())); }

void TerminalMachine::op_ldsdf()
{
    // Three bytes are a whole string reference, the length byte and then the address word, in the
    // order popStringRef expects.
    checkStack(3);
    std::memmove(dataMemory + sp, dataMemory + frameAddress(), 3);
    sp = uint16_t(sp + 3);
}

void TerminalMachine::op_ldbi() { loadByte(popWord()); }
void TerminalMachine::op_ldwi() { loadWord(popWord()); }
void TerminalMachine::op_ldli() { loadLong(popWord()); }

void TerminalMachine::op_stb() { storeByte(operandByte()); }
void TerminalMachine::op_stw() { storeWord(operandByte()); }
void TerminalMachine::op_stl() { storeLong(operandByte()); }
void TerminalMachine::op_stba() { storeByte(operandWord()); }
void TerminalMachine::op_stwa() { storeWord(operandWord()); }
void TerminalMachine::op_stla() { storeLong(operandWord()); }
void TerminalMachine::op_stbf() { storeByte(frameAddress()); }
void TerminalMachine::op_stwf() { storeWord(frameAddress()); }
void TerminalMachine::op_stlf() { storeLong(frameAddress()); }
// The address lies on top of the value, so it is popped first and the store helper then pops the
// value.
void TerminalMachine::op_stbi() { storeByte(popWord()); }
void TerminalMachine::op_stwi() { storeWord(popWord()); }
void TerminalMachine::op_stli() { storeLong(popWord()); }

void TerminalMachine::op_inita()
{
    uint8_t n = codeMemory[pc + 3];
    if (uint32_t(pc) + 4 + n > codeSize) outsideProgram(pc);
    uint16_t address = operandWord();
    for (unsigned i = 0; i < n; ++i) writeByteAt(uint16_t(address + i), codeMemory[pc + 4 + i]);
    nextPc = uint16_t(nextPc + n);
}

void TerminalMachine::op_initf()
{
    uint8_t n = codeMemory[pc + 2];
    if (uint32_t(pc) + 3 + n > codeSize) outsideProgram(pc);
    uint16_t address = frameAddress();
    for (unsigned i = 0; i < n; ++i) writeByteAt(uint16_t(address + i), codeMemory[pc + 3 + i]);
    nextPc = uint16_t(nextPc + n);
}

void TerminalMachine::op_call()
{
    // The return address skips the opcode and its two operand bytes.
    pushWord(uint16_t(pc + 3));
    nextPc = operandWord();
}

void TerminalMachine::op_enter()
{
    uint8_t locals = operandByte();
    pushWord(fp);
    // Records the value sp will have once the locals are reserved, which op_retsub compares
    // against. With sp = 100 and 6 locals, the old fp goes to 100, the word 110 to 102, fp becomes
    // 104 and sp 110.
    pushWord(uint16_t(locals + sp + 2));
    fp = sp;
    checkStack(locals);
    std::memset(dataMemory + sp, 0, locals);
    sp = uint16_t(sp + locals);
}

void TerminalMachine::op_ret()
{
    // Drops the locals and the recorded sp in one step, leaving the saved fp on top and the return
    // address below it. A saved fp of 0 marks the outermost frame; op_end then throws, so no
    // return address is popped.
    sp = uint16_t(fp - 2);
    fp = popWord();
    if (fp == 0) op_end();
    nextPc = popWord();
}

void TerminalMachine::op_retsub()
{
    // Outside any procedure there is no frame to return into.
    if (fp == 0) raisePCodeError(pcReturnWithoutGoSub);
    // If sp is still at the recorded level, nothing was pushed above the locals and there is no
    // address to return to.
    if (readWordAt(uint16_t(fp - 2)) == sp) raisePCodeError(pcReturnWithoutGoSub);
    nextPc = popWord();
}

// The offset counts from the end of a two-byte instruction, so -2 jumps back to the instruction
// itself.
void TerminalMachine::op_jmp() { nextPc = uint16_t(pc + 2 + operandSigned()); }
void TerminalMachine::op_jmpa() { nextPc = operandWord(); }

void TerminalMachine::op_jz()
{
    // The word is popped whether or not the jump is taken; otherwise nextPc stays as it was.
    if (popWord() == 0) op_jmp();
}

void TerminalMachine::op_jnz()
{
    if (popWord() != 0) op_jmp();
}

// The right operand is on top of the stack. Both are compared as signed, so 0xFFFF is less than 0.
#define COMPARE_JUMP(name, relation)    \
    void TerminalMachine::op_##name()   \
    {                                   \
        int16_t y = int16_t(popWord()); \
        int16_t x = int16_t(popWord()); \
        if (x relation y) op_jmp();     \
    }
COMPARE_JUMP(jeq, ==)
COMPARE_JUMP(jne, !=)
COMPARE_JUMP(jle, <=)
COMPARE_JUMP(jgt, >)
COMPARE_JUMP(jge, >=)
COMPARE_JUMP(jlt, <)
#undef COMPARE_JUMP

void TerminalMachine::op_jfor()
{
    int16_t step = int16_t(popWord());
    int16_t y = int16_t(popWord());
    int16_t x = int16_t(popWord());
    // The sign of the step picks the direction, and a step of 0 counts as upward. With step -1 and
    // y = 1, x = 1 still jumps and x = 0 falls through.
    if (step < 0 ? x >= y : x <= y) op_jmp();
}

void TerminalMachine::op_end()
{
    // Services close before the throw. This never returns to its caller, which op_ret relies on.
    shutdownServices();
    throw ExecutionException(ExecutionException::endOfProgram);
}

// The operation and frame offset come from the compact table (vm/compact.def).
void TerminalMachine::compactFrameOp(uint8_t opcode)
{
    const unsigned k = opcode & 0x0F;
#define COMPACT_Load2 loadWord
#define COMPACT_Load4 loadLong
#define COMPACT_Store2 storeWord
#define COMPACT_Store4 storeLong
// The high nibble selects the table row and the low nibble moves the address: a row offset of -16
// with k = 3 reaches fp - 13. Pasting access and bytes together names one of the four helpers
// above, so a row with another combination does not compile.
#define COMPACT(first, mnemonic, offset, access, bytes) \
    if ((opcode & 0xF0) == first) return COMPACT_##access##bytes(uint16_t(fp + (offset) + k));
#include "vm/compact.def"
#undef COMPACT
#undef COMPACT_Load2
#undef COMPACT_Load4
#undef COMPACT_Store2
#undef COMPACT_Store4
}

}  // namespace tessaline
