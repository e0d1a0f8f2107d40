// The interpreter loop: fetch, dispatch, frame check, file errors, error trap and
// cursor synchronisation.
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
    for (;;) {
        try {
            for (;;) {
                // Code memory spans every 16-bit address, so the fetch is safe; an
                // instruction that does not lie wholly inside the code is stopped here.
                const uint8_t opcode = codeMemory[pc];
                const uint8_t length = opcodeLength[opcode];
                if (uint32_t(pc) + length > codeSize) [[unlikely]]
                    throw FatalError("P-code outside the program at PC=%04X", pc);
                nextPc = uint16_t(pc + length);
                if (opcode < 0x80)
                    (this->*dispatchTable[opcode])();
                else
                    compactFrameOp(opcode);
                if (fp != 0) {
                    uint16_t boundary = readWordAt(uint16_t(fp - 2));
                    if (fp > boundary) [[unlikely]]
                        throw FatalError("Internal error: Frame boundary corruption in Terminal program at PC=%04X", pc);
                    if (boundary > sp) [[unlikely]]
                        throw FatalError("Internal error: Frame boundary violation in Terminal program at PC=%04X", pc);
                }
                const uint16_t cursor = readWordAt(cursorAddress);
                if (cursor != cursorSnapshot) [[unlikely]] {
                    cursorSnapshot = cursor;
                    if (console) console->setCursor((cursor >> 8) - 1, (cursor & 0xFF) - 1);
                }
                pc = nextPc;
            }
        } catch (const FileException& e) {
            if (sysByte(SysVar::FileError) == 0) setSysByte(SysVar::FileError, e.code);
        } catch (const ExecutionException& e) {
            if (e.code == ExecutionException::endOfProgram) return;
            if (e.code != ExecutionException::pcodeError) throw;
            uint8_t error = sysByte(SysVar::PCodeError);
            if (error == pcPCodeDisabled || !trapError())
                throw FatalError("PCode error %d at PC=%04X", error, pc);
        }
        // The interrupted instruction is over: synchronise the cursor and go on.
        const uint16_t cursor = readWordAt(cursorAddress);
        if (cursor != cursorSnapshot) {
            cursorSnapshot = cursor;
            if (console) console->setCursor((cursor >> 8) - 1, (cursor & 0xFF) - 1);
        }
        pc = nextPc;
    }
}
