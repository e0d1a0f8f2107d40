// The machine's stack, string and key operations, the stack/load/store/control-flow
// instructions and the interpreter loop's error handling.
#include <gtest/gtest.h>

#include <string>

#include "console/Console.h"
#include "support/TestMachine.h"

namespace tessaline {

namespace {

// Drives a TestMachine from outside: instruction cases load a few bytes of P-code with setCode,
// place operands on the stack or in memory, then step single instructions or run the program
// through fatalOf. The stack grows upwards from address 0 of the data memory that also holds
// variables, so the checks read stack contents by plain address. errorOf turns a P-code error into
// its number, 0 for none; fatalOf gives the fatal message, empty when the program ends normally.
// The frame cases rest on one layout: the saved fp at fp-4 and, at fp-2, a boundary word holding
// the address where the frame's locals end.
TEST(MachineStack, LimitAndUnderflowFollowCheckStack)
{
    TestMachine m(47);
    // The limit itself is a legal sp: a word pushed at 45 ends exactly at 47, and one more byte is
    // refused. A refused push or pop must leave sp as it was.
    m.sp = 45;
    EXPECT_EQ(m.errorOf([&] { m.pushWord(0x1234); }), 0);
    EXPECT_EQ(m.sp, 47);
    EXPECT_EQ(m.errorOf([&] { m.pushByte(1); }), pcStackOverflow);
    EXPECT_EQ(m.sp, 47);

    // One byte is on the stack and a word needs two, so the pop fails before it takes anything.
    m.sp = 1;
    EXPECT_EQ(m.errorOf([&] { m.popWord(); }), pcStackUnderflow);
    EXPECT_EQ(m.sp, 1);
}

TEST(MachineStack, ValuesAreBigEndian)
{
    TestMachine m;
    m.pushLong(0x01020304);
    EXPECT_EQ(m.readByteAt(0), 1);
    EXPECT_EQ(m.readByteAt(3), 4);
    // The high byte lies at the lowest address, so the low half of the long is on top and comes
    // off first.
    EXPECT_EQ(m.popWord(), 0x0304);
    EXPECT_EQ(m.popWord(), 0x0102);
}

TEST(MachineStack, WordAtTheTopOfMemoryUsesSpareBytes)
{
    TestMachine m;
    // The low byte 0xCD lands one past the 64K range. A wrap would overwrite address 0, which is
    // the bottom of the stack.
    m.writeWordAt(0xFFFF, 0xABCD);
    EXPECT_EQ(m.readByteAt(0xFFFF), 0xAB);
    EXPECT_EQ(m.readByteAt(0x0000), 0x00);  // no wrap to address 0
    EXPECT_EQ(m.readWordAt(0xFFFF), 0xABCD);
}

TEST(MachineStrings, FixedTargetsAreCutOrPadded)
{
    TestMachine m;
    std::memcpy(m.stringBuffer, "ABCDEFGHIJ", 10);
    // The second argument is the length of the text waiting in stringBuffer, the pair is target
    // address and size. Ten characters into four bytes keep the first four.
    m.assignString({0x2000, 4}, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.dataMemory + 0x2000), 4), "ABCD");
    m.assignString({0x2000, 4}, 2);
    // "AB" is 0x41 0x42; the two bytes left over are zeroed, so the C and D of the previous
    // assignment do not survive.
    EXPECT_EQ(m.readLongAt(0x2000), 0x41420000u);
    m.assignString({0, 4}, 2);  // address 0 is ignored
    EXPECT_EQ(m.readLongAt(0), 0u);
}

TEST(MachineStrings, DynamicVariableWithHandleZeroIsEmpty)
{
    TestMachine m;
    m.writeWordAt(0x2000, 0);
    // Length 255 marks a dynamic variable: the word at 0x2000 is then a handle to the text and not
    // the text itself.
    StringRef s = m.resolveString({0x2000, 255});
    EXPECT_EQ(s.address, 0);
    EXPECT_EQ(s.length, 0);
}

TEST(MachineKeys, KeyTableEntries)
{
    TestMachine m;
    m.setSysWord(SysVar::KeyTable, 0x3000);
    // The table holds one two-byte address per key number, so entry 5 is at 0x300A. It points to a
    // length byte followed by the key bytes.
    m.writeWordAt(0x3000 + 2 * 5, 0x3400);
    m.writeByteAt(0x3400, 3);
    std::memcpy(m.dataMemory + 0x3401, "\x11\x22\x33", 3);
    uint8_t length = 99;
    // Entry 4 is zero, meaning no key. The 99 in length shows that the call also resets the length
    // and does not just return null.
    EXPECT_EQ(m.services->encryption.getKey(4, length), nullptr);
    EXPECT_EQ(length, 0);
    const uint8_t* key = m.services->encryption.getKey(5, length);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(key[2], 0x33);
    EXPECT_EQ(m.services->encryption.keyLength(5), 3);
}

TEST(StackInstructions, ShapingAndImmediates)
{
    TestMachine m;
    // In order: move sp by +3, move sp by -2, push a byte sign-extended, push a byte
    // zero-extended, push a word, duplicate the top 2 bytes. From sp = 2 this gives 5, 3, 5, 7, 9
    // and 11.
    m.setCode({0x01, 0x03, 0x01, 0xFE, 0x0C, 0xFF, 0x0D, 0xFF, 0x0E, 0x12, 0x34, 0x02, 0x02});
    m.sp = 2;
    m.writeWordAt(0, 0xAAAA);
    m.step();
    EXPECT_EQ(m.sp, 5);
    EXPECT_EQ(m.readWordAt(2), 0);
    EXPECT_EQ(m.readByteAt(4), 0);
    m.step();
    EXPECT_EQ(m.sp, 3);
    m.step();
    EXPECT_EQ(m.readWordAt(3), 0xFFFF);
    m.step();
    EXPECT_EQ(m.readWordAt(5), 0x00FF);
    m.step();
    EXPECT_EQ(m.readWordAt(7), 0x1234);
    m.step();  // dup the top two bytes
    EXPECT_EQ(m.sp, 11);
    EXPECT_EQ(m.readWordAt(9), 0x1234);
}

TEST(StackInstructions, DupBelowTheBottomIsUnderflow)
{
    TestMachine m;
    m.setCode({0x02, 0x04});
    // Four bytes are to be copied but only three lie on the stack.
    m.sp = 3;
    EXPECT_EQ(m.errorOf([&] { m.step(); }), pcStackUnderflow);
}

TEST(StackInstructions, CallEnterAndReturn)
{
    std::vector<uint8_t> code(0x1300, 0x00);
    code[0x0100] = 0x45;
    code[0x0101] = 0x12;
    code[0x0102] = 0x34;
    code[0x1234] = 0x46;
    code[0x1235] = 0x04;
    TestMachine m;
    m.setCode(code, 0x0100);
    m.sp = 8;
    m.step();
    EXPECT_EQ(m.pc, 0x1234);
    // The return address is that of the instruction after the three-byte call: 0x0100 + 3.
    EXPECT_EQ(m.readWordAt(8), 0x0103);
    EXPECT_EQ(m.sp, 10);
    m.step();
    // Enter pushes the old fp (0) at 10 and the boundary word at 12, which puts fp at 14. Four
    // bytes of zeroed locals follow, so both the boundary word and sp are 18.
    EXPECT_EQ(m.readWordAt(10), 0);
    EXPECT_EQ(m.readWordAt(12), 18);
    EXPECT_EQ(m.fp, 14);
    EXPECT_EQ(m.sp, 18);
    EXPECT_EQ(m.readLongAt(14), 0u);

    // Returning from the outermost frame ends the program without a return address.
    m.setCode({0x47});
    try {
        m.step();
        FAIL() << "no end of program";
    } catch (const ExecutionException& e) {
        EXPECT_EQ(e.code, ExecutionException::endOfProgram);
    }
    // The saved fp of 0 marks the outermost frame. The frame is dropped down to fp-4 = 10, and the
    // return address at 8 stays on the stack.
    EXPECT_EQ(m.fp, 0);
    EXPECT_EQ(m.sp, 10);
}

TEST(StackInstructions, NestedReturnResumesTheCaller)
{
    TestMachine m;
    // outer frame, call inner at 8, inner frame, return, end
    m.setCode({0x46, 0x00, 0x45, 0x00, 0x08, 0x54, 0x00, 0x00, 0x46, 0x02, 0x47});
    EXPECT_EQ(fatalOf(m), "");
    // The outer frame has fp = 4, so the inner return restores a non-zero fp and pops address 5,
    // where the end instruction stops the program.
    EXPECT_EQ(m.pc, 5);
}

TEST(StackInstructions, Jumps)
{
    // Relative jumps count a signed byte from the end of the two-byte instruction: offset 5 leads
    // to 2 + 5 = 7, and 0xFE (-2) back to 0. Not jumping leaves pc at 2. Comparisons are signed,
    // so 0x8000 is less than 0x7FFF. Opcode 0x53 takes value, limit and step: with step -1 it
    // jumps because 5 >= 3, with step 1 it does not because 5 <= 3 is false.
    struct Case {
        std::vector<uint8_t> code;
        std::vector<uint16_t> stack;  // words pushed in order
        uint16_t expectedPc;
    } cases[] = {
        {{0x49, 0xFE}, {}, 0},
        {{0x4A, 0x00, 0x07}, {}, 7},
        {{0x4B, 0x05}, {0}, 7},
        {{0x4B, 0x05}, {1}, 2},
        {{0x4C, 0x05}, {1}, 7},
        {{0x4D, 0x05}, {3, 3}, 7},
        {{0x4E, 0x05}, {3, 3}, 2},
        {{0x4F, 0x05}, {0xFFFF, 0}, 7},  // -1 <= 0
        {{0x50, 0x05}, {0xFFFF, 0}, 2},
        {{0x51, 0x05}, {3, 3}, 7},
        {{0x52, 0x05}, {0x8000, 0x7FFF}, 7},
        {{0x53, 0x05}, {5, 3, 0xFFFF}, 7},
        {{0x53, 0x05}, {5, 3, 1}, 2},
    };
    for (const Case& c : cases) {
        // A fresh machine for each case keeps sp at 0 before the operands are pushed, which the
        // last check relies on.
        TestMachine m;
        m.setCode(c.code);
        for (uint16_t w : c.stack) m.pushWord(w);
        m.step();
        EXPECT_EQ(m.pc, c.expectedPc) << "opcode " << int(c.code[0]);
        EXPECT_EQ(m.sp, 0) << "operands are popped whether or not the jump is taken";
    }
}

TEST(StackInstructions, LoadsStoresAndCompactFrameAccess)
{
    TestMachine m;
    m.fp = 40;
    m.sp = 60;
    // Builds by hand what enter would leave: a boundary word at fp-2 that agrees with sp = 60.
    m.writeWordAt(40 - 2, 60);
    m.pushWord(0xBEEF);
    // The offset is part of the opcode in these compact forms, so the program is a single byte
    // with no operand.
    m.setCode({0xCB});  // store word at fp-8
    m.step();
    EXPECT_EQ(m.readWordAt(32), 0xBEEF);
    m.pushLong(0x01020304);
    m.setCode({0xF3});  // store long at fp+3
    m.step();
    EXPECT_EQ(m.readLongAt(43), 0x01020304u);
    // Loads the long at fp+3, loads the word at fp-8, then pushes the address fp-4 = 36. The pops
    // below take them in reverse order.
    m.setCode({0xB3, 0x8B, 0x1B, 0xFC});
    m.step();
    m.step();
    m.step();
    EXPECT_EQ(m.popWord(), 36);
    EXPECT_EQ(m.popWord(), 0xBEEF);
    EXPECT_EQ(m.popLong(), 0x01020304u);

    // Push address 0x2000 and store through it, then push the same address and load through it.
    m.setCode({0x0E, 0x20, 0x00, 0x2B, 0x0E, 0x20, 0x00, 0x1F});
    m.pushWord(0x5A5A);
    m.step();
    m.step();  // indirect store: address on top, value below
    EXPECT_EQ(m.readWordAt(0x2000), 0x5A5A);
    m.step();
    m.step();
    EXPECT_EQ(m.popWord(), 0x5A5A);
}

TEST(StackInstructions, InlineDataIsCopiedAndSkipped)
{
    TestMachine m;
    // Target address 0x2000, count 3, then the data itself. Execution must go on behind the data,
    // at 4 + 3 = 7, or the letters would run as opcodes.
    m.setCode({0x6F, 0x20, 0x00, 0x03, 'a', 'b', 'c', 0x54});
    EXPECT_EQ(fatalOf(m), "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.dataMemory + 0x2000), 3), "abc");
    EXPECT_EQ(m.pc, 7);
}

TEST(StackInstructions, SubroutineReturnNeedsSomethingPushed)
{
    TestMachine m;
    m.setCode({0x48});
    EXPECT_EQ(m.errorOf([&] { m.step(); }), pcReturnWithoutGoSub);  // fp = 0
    m.fp = 10;
    m.sp = 12;
    // The boundary word equals sp, so nothing lies above the locals that could be a return
    // address. The failed step left pc on the opcode, so the same instruction runs again here.
    m.writeWordAt(8, 12);
    EXPECT_EQ(m.errorOf([&] { m.step(); }), pcReturnWithoutGoSub);
}

TEST(Interpreter, UntrappedErrorIsFatalWithTheInstructionAddress)
{
    TestMachine m;
    // Two one-byte instructions come first, so the address in the message can be told apart from
    // the start of the program: opcode 0x05 raises the error given by its operand, at 2.
    m.setCode({0x00, 0x00, 0x05, 0x02});
    EXPECT_EQ(fatalOf(m), "PCode error 2 at PC=0002");
    EXPECT_EQ(m.sysByte(SysVar::PCodeError), 2);
}

TEST(Interpreter, TrappedErrorEntersTheHandlerOnce)
{
    TestMachine m;
    // 0: error 2; 2: handler: end unless a second error
    m.setCode({0x05, 0x02, 0x54});
    m.setSysWord(SysVar::ErrorHandler, 2);
    m.sp = 9;
    m.fp = 0;
    EXPECT_EQ(fatalOf(m), "");
    // The nine bytes in use are discarded before the handler starts: it finds just two words, with
    // the error number on top.
    EXPECT_EQ(m.sp, 4);
    EXPECT_EQ(m.readWordAt(0), 0);
    EXPECT_EQ(m.readWordAt(2), 2);

    TestMachine again;
    // The handler at 2 raises error 7 itself. Trapping that too would re-enter the handler without
    // end, so it becomes fatal.
    again.setCode({0x05, 0x02, 0x05, 0x07});
    again.setSysWord(SysVar::ErrorHandler, 2);
    EXPECT_EQ(fatalOf(again), "PCode error 7 at PC=0002");
}

TEST(Interpreter, ErrorEighteenIsNeverTrapped)
{
    TestMachine m;
    // The handler at 2 would end the program normally; an empty message here would mean the error
    // had been trapped.
    m.setCode({0x05, 18, 0x54});
    m.setSysWord(SysVar::ErrorHandler, 2);
    EXPECT_EQ(fatalOf(m), "PCode error 18 at PC=0000");
}

TEST(Interpreter, FrameFaultsAreFatal)
{
    // Enter 2 gives fp = 4 and a boundary of 6; dropping four bytes takes sp to 2. The message
    // names the instruction that did the damage, not the next one.
    TestMachine m;
    // enter 2, then drop 4 bytes: sp falls below the frame's locals
    m.setCode({0x46, 0x02, 0x01, 0xFC});
    EXPECT_EQ(fatalOf(m), "Internal error: Frame boundary violation in Terminal program at PC=0002");

    TestMachine n;
    // enter 0, then store 0 over the boundary word at fp-2
    n.setCode({0x46, 0x00, 0x0D, 0x00, 0x28, 0xFE});
    EXPECT_EQ(fatalOf(n), "Internal error: Frame boundary corruption in Terminal program at PC=0004");
}

TEST(Interpreter, RunningOffTheCodeIsFatal)
{
    TestMachine m;
    // The word operand at 1 needs two bytes and only one is left. An instruction cut short is
    // reported at its opcode, whereas the jump to 0x1234 below succeeds and is reported at its
    // target.
    m.setCode({0x00, 0x0E, 0x12});
    EXPECT_EQ(fatalOf(m), "P-code outside the program at PC=0001");
    m.setCode({0x6F, 0x20, 0x00, 0x09, 1, 2});
    EXPECT_EQ(fatalOf(m), "P-code outside the program at PC=0000");
    m.setCode({0x4A, 0x12, 0x34});
    EXPECT_EQ(fatalOf(m), "P-code outside the program at PC=1234");
}

TEST(Interpreter, RunningPastTheLastAddressWrapsToZero)
{
    // A program of 64K: at 0 it stores a flag and jumps to 0xFFFE, where pushsb runs up to
    // 0x10000 and execution goes on at 0, which now sees the flag and ends.
    std::vector<uint8_t> code(0x10000, 0x00);
    const uint8_t start[] = {0x14, 0x02, 0x00,  // ldwa 0x0200
                             0x4C, 0x09,  // jnz +9 (the end)
                             0x0E, 0x00, 0x01,  // pushw 1
                             0x25, 0x02, 0x00,  // stwa 0x0200
                             0x4A, 0xFF, 0xFE,  // jmpa 0xFFFE
                             0x54};  // end
    std::copy(std::begin(start), std::end(start), code.begin());
    code[0xFFFE] = 0x0C;  // pushsb 5
    code[0xFFFF] = 0x05;
    TestMachine m;
    m.setCode(code);
    EXPECT_EQ(fatalOf(m), "");
    // The jump popped the flag and the store popped its value, so only the 5 pushed at 0xFFFE is
    // left.
    EXPECT_EQ(m.sp, 2);
    EXPECT_EQ(m.readWordAt(0), 5);
    EXPECT_EQ(m.readWordAt(0x0200), 1);
}

// Records where the cursor was put and how often. Its input methods report no key at once, so a
// program never waits on it.
class CursorConsole : public Console {
public:
    void pollInput() override {}
    bool waitForKey(uint32_t) override { return false; }
    uint16_t takeKey(uint32_t) override { return 0; }
    void refresh() override {}
    void setCursor(int x, int y) override
    {
        ++moves;
        cursorX = x;
        cursorY = y;
    }
    int moves = 0;
};

TEST(Interpreter, CursorFollowsTheSystemVariables)
{
    TestMachine m;
    CursorConsole console;
    m.services->console = &console;
    // The system variables live in data memory from ramStart, so P-code can reach them with an
    // ordinary absolute store, whose address is split high byte first.
    const uint16_t cursorX = uint16_t(m.ramStart + SysVar::CursorX);
    // store 5 into CursorX twice, then end
    m.setCode({0x0B, 0x05, 0x24, uint8_t(cursorX >> 8), uint8_t(cursorX), 0x0B, 0x05, 0x24, uint8_t(cursorX >> 8),
               uint8_t(cursorX), 0x54});
    EXPECT_EQ(fatalOf(m), "");
    // The second store does not change the value and so causes no further move. The variable
    // counts from 1 and the console from 0: 5 arrives as 4.
    EXPECT_EQ(console.moves, 1);
    EXPECT_EQ(console.cursorX, 4);
    EXPECT_EQ(console.cursorY, 0);
}

TEST(Interpreter, RandomCodeNeverCrashes)
{
    // The fixed seed gives the same programs on each run, so a failure can be repeated. Bits 16 to
    // 23 are used because the low bits of such a generator repeat after short periods.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 2000; ++round) {
        // Between 1 and 64 bytes, never an empty program.
        std::vector<uint8_t> code(1 + next() % 64);
        for (auto& b : code) b = next();
        TestMachine m;
        m.setCode(code);
        // Handler addresses 0 to 3 may lie outside a very short program or inside an instruction.
        // Either machine exception is an acceptable end; another type would leave the test body
        // and fail it.
        m.setSysWord(SysVar::ErrorHandler, uint16_t(next() % 4));
        try {
            m.run();
        } catch (const FatalError&) {
        } catch (const ExecutionException&) {
        }
    }
}

}  // namespace

}  // namespace tessaline
