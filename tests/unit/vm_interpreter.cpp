// The interpreter loop runs its frequent instructions inline. Random programs run once
// through the loop and once instruction by instruction through the handlers, with the
// loop's checks done by hand; both must end the same way with the same memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/VmTestMachine.h"
#include "vm/OpcodeTable.h"

namespace tessaline {

namespace {

// Every opcode the table runs inline (so every fused form meets its partners), and a few
// that go through their handlers, mixed in to check the hand-over. enter and ret come in
// the frames each program is built of.
const std::vector<uint8_t> inlineOpcodes = [] {
    std::vector<uint8_t> codes;
#define OP(code, mnemonic, length, kind, path)                                                                \
    if (std::string_view(#path) != "Handler" && Opcode(code) != Opcode::enter && Opcode(code) != Opcode::ret) \
        codes.push_back(code);
#include "vm/opcodes.def"
#undef OP
    for (Opcode handled : {Opcode::dup, Opcode::w2b, Opcode::mull, Opcode::negw, Opcode::notw, Opcode::notl})
        codes.push_back(uint8_t(handled));
    return codes;
}();

// The word and long operations that run as one with the compact load of their right operand.
std::vector<uint8_t> operationsOfPath(std::string_view wanted)
{
    std::vector<uint8_t> codes;
#define OP(code, mnemonic, length, kind, path) \
    if (std::string_view(#path) == wanted) codes.push_back(code);
#include "vm/opcodes.def"
#undef OP
    return codes;
}
const std::vector<uint8_t> wordOperations = operationsOfPath("WordImmediate");
const std::vector<uint8_t> longOperations = operationsOfPath("LongImmediate");

struct Program {
    std::vector<uint8_t> code;
    bool overflowCheck;
};

// enter n; random instructions; end; then a procedure: enter m, pushw 1, cstw 0, sometimes
// adjsp -k, ret. Calls run as one with the procedure's enter; its few locals and the pops
// after its store leave sp near or below its frame boundary.
Program randomProgram(std::mt19937& random)
{
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    std::vector<std::vector<uint8_t>> instructions;
    std::vector<int> jumps;  // indexes of instructions whose target is filled in below
    int count = 5 + pick(40);
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> in;
        if (pick(3) == 0) {
            in.push_back(uint8_t(0x80 + pick(128)));
            // now and then a long counter stepped on, which runs as one: cldl, incl, cstl
            if (pick(4) == 0) in = {uint8_t(0xA0 + pick(32)), 0x42, uint8_t(0xE0 + pick(32))};
            // a compact load and the operation taking it, sometimes into a compact store
            if (pick(3) == 0) {
                const bool word = pick(2) == 0;
                const auto& operations = word ? wordOperations : longOperations;
                in = {uint8_t((word ? 0x80 : 0xA0) + pick(32)), operations[pick(int(operations.size()))]};
                if (pick(2) == 0) in.push_back(uint8_t((word ? 0xC0 : 0xE0) + pick(32)));
            }
            // a long counter tested against a long in memory: cldl, ldla, cmpl and a jump
            if (pick(6) == 0) {
                const uint16_t a = uint16_t(0x0200 + pick(64));
                in = {uint8_t(0xA0 + pick(32)), 0x15, uint8_t(a >> 8), uint8_t(a), 0x03, uint8_t(0x4D + pick(6)), 0};
                jumps.push_back(i);
            }
        } else {
            uint8_t op = inlineOpcodes[pick(int(inlineOpcodes.size()))];
            in.push_back(op);
            switch (op) {
            case 0x01: in.push_back(uint8_t(pick(13) - 6)); break;
            case 0x02: in.push_back(uint8_t(pick(5))); break;
            case 0x0B:
            case 0x0C:
            case 0x0D: in.push_back(uint8_t(pick(256))); break;
            case 0x0E: {
                const uint16_t values[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFF, 17, uint16_t(pick(65536))};
                uint16_t v = values[pick(8)];
                in.push_back(uint8_t(v >> 8));
                in.push_back(uint8_t(v));
                break;
            }
            case 0x14:
            case 0x15:
            case 0x16:
            case 0x25:
            case 0x26: {
                // scratch RAM, or the cursor variables at ramStart + 16
                uint16_t a = pick(4) == 0 ? 0x0110 : uint16_t(0x0200 + pick(64));
                in.push_back(uint8_t(a >> 8));
                in.push_back(uint8_t(a));
                break;
            }
            case 0x18:
            case 0x19:
            case 0x1B:
            case 0x28:
            case 0x29: in.push_back(uint8_t(pick(40) - 24)); break;
            case 0x45:
            case 0x4A:
                in.push_back(0), in.push_back(0);
                jumps.push_back(i);
                break;
            case 0x49:
            case 0x4B:
            case 0x4C:
            case 0x4D:
            case 0x4E:
            case 0x4F:
            case 0x50:
            case 0x51:
            case 0x52:
                in.push_back(0);
                jumps.push_back(i);
                break;
            default: break;
            }
        }
        instructions.push_back(in);
    }
    std::vector<int> start(instructions.size() + 1);
    int at = 2;  // after enter n
    for (size_t i = 0; i < instructions.size(); ++i) {
        start[i] = at;
        at += int(instructions[i].size());
    }
    start[instructions.size()] = at;  // the end instruction
    const int procedure = at + 1;
    for (int i : jumps) {
        std::vector<uint8_t>& in = instructions[i];
        if (in[0] == 0x45) {
            in[1] = uint8_t(procedure >> 8), in[2] = uint8_t(procedure);
            continue;
        }
        // forward, to a later instruction or the end, within reach; a relative jump is the
        // last instruction of its sequence
        int target = start[i + 1 + pick(int(instructions.size()) - i)];
        int from = start[i] + int(in.size());
        if (in[0] == 0x4A) {
            in[1] = uint8_t(target >> 8), in[2] = uint8_t(target);
        } else {
            if (target - from > 127) target = start[i + 1];
            in.back() = uint8_t(target - from);
        }
    }
    const uint8_t locals[] = {0, 1, 2, 4, 8};
    Program p{{0x46, locals[pick(5)]}, pick(2) == 0};
    for (const auto& in : instructions) p.code.insert(p.code.end(), in.begin(), in.end());
    p.code.push_back(0x54);
    const uint8_t procedureLocals[] = {0, 1, 2, 4};
    const std::vector<uint8_t> body = {0x46, procedureLocals[pick(4)], 0x0E, 0, 1, 0xD0};
    p.code.insert(p.code.end(), body.begin(), body.end());
    if (pick(3) == 0) p.code.insert(p.code.end(), {0x01, uint8_t(-1 - pick(3))});
    p.code.push_back(0x47);
    return p;
}

// The loop's semantics, one handler call per instruction.
std::string stepByStep(VmTestMachine& m)
{
    char message[128];
    for (;;) {
        const uint16_t at = m.pc;
        try {
            m.step();
        } catch (const ExecutionException& e) {
            if (e.code == ExecutionException::endOfProgram) return "end";
            std::snprintf(message, sizeof message, "PCode error %d at PC=%04X", m.sysByte(SysVar::PCodeError), at);
            return message;
        }
        if (m.fp != 0) {
            uint16_t boundary = m.readWordAt(uint16_t(m.fp - 2));
            const char* fault = m.fp > boundary ? "corruption" : boundary > m.sp ? "violation" : nullptr;
            if (fault) {
                std::snprintf(message, sizeof message,
                              "Internal error: Frame boundary %s in Terminal program at PC=%04X", fault, at);
                return message;
            }
        }
    }
}

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

std::string looped(VmTestMachine& m)
{
    const std::string fatal = fatalOf(m);
    return fatal.empty() ? "end" : fatal;
}

TEST(VmInterpreter, InlineInstructionsMatchTheHandlers)
{
    std::mt19937 random(20261216);
    int ended = 0;
    for (int round = 0; round < 3000; ++round) {
        Program p = randomProgram(random);
        VmTestMachine reference, machine;
        // the scratch RAM the absolute loads read holds values (the same in both)
        std::vector<uint8_t> scratch(64);
        for (uint8_t& b : scratch) b = uint8_t(random());
        for (VmTestMachine* m : {&reference, &machine}) {
            m->setCode(p.code);
            m->overflowCheck = p.overflowCheck;
            std::copy(scratch.begin(), scratch.end(), m->dataMemory + 0x0200);
        }
        std::string expected = stepByStep(reference);
        std::string actual = looped(machine);
        ASSERT_EQ(actual, expected) << "round " << round << ", code " << hexOf(p.code);
        const auto differ =
            std::mismatch(reference.dataMemory, reference.dataMemory + TerminalMachine::dataSize, machine.dataMemory);
        ASSERT_EQ(differ.first, reference.dataMemory + TerminalMachine::dataSize)
            << "round " << round << ", code " << hexOf(p.code) << ": memory differs at "
            << (differ.first - reference.dataMemory);
        if (expected == "end") {
            ++ended;
            EXPECT_EQ(machine.sp, reference.sp) << "round " << round;
            EXPECT_EQ(machine.fp, reference.fp) << "round " << round;
        }
    }
    EXPECT_GT(ended, 100);  // enough programs run to their end, not only into errors
}

// Instructions that run as one table entry (two word immediates, a result and the store
// taking it), and inline pushes of more than one value, at the edges: the stack limit
// falling between them, and the second one not fitting in the program.
TEST(VmInterpreter, PairsMatchTheHandlersAtTheEdges)
{
    const std::vector<std::vector<uint8_t>> bodies = {
        {0x0E, 0x12, 0x34, 0x0E, 0x56, 0x78, 0x54},  // pushw, pushw, end
        {0x0E, 0x00, 0x05, 0x0E, 0x00, 0x07, 0x2D, 0xD0, 0x54},  // pushw, pushw, addw, cstw 0
        {0x0E, 0x7F, 0xFF, 0x0E, 0x00, 0x01, 0x2D, 0xD0, 0x54},  // the same overflowing
        {0x0E, 0x00, 0x00, 0x0E, 0x00, 0x05, 0x0E, 0x00, 0x07, 0x2E, 0xE0, 0x54},  // addl, cstl -21
        {0x16, 0x02, 0x10, 0x16, 0x02, 0x20, 0x54},  // ldsa, ldsa: three bytes each, at the limit
        {0x0E, 0x00, 0x05, 0x0E, 0x00, 0x07, 0x31, 0xD0, 0x54},  // pushw; pushw 7 and mulw as one, into cstw 0
        {0x0E, 0x00, 0x11, 0x0E, 0x00, 0x00, 0x35, 0x54},  // modw by an immediate 0
        {0x0E, 0x7F, 0xFF, 0x0E, 0x00, 0x02, 0x31, 0x54},  // mulw by an immediate, overflowing
        {0x0E, 0x00, 0x01, 0x0E, 0x00, 0x02, 0x03, 0x4F, 0x00, 0x54},  // cmpl and jle as one
        // cstl 0, then cldl 0, incl and cstl 4 as one: at the largest long, and below it
        {0x0E, 0x7F, 0xFF, 0x0E, 0xFF, 0xFF, 0xF0, 0xB0, 0x42, 0xF4, 0x54},
        {0x0E, 0x00, 0x00, 0x0E, 0x00, 0x05, 0xF0, 0xB0, 0x42, 0xF4, 0x54},
        // a long constant and andl as one (after a plain pushw pair)
        {0x0E, 0x12, 0x34, 0x0E, 0x56, 0x78, 0x0E, 0x00, 0xFF, 0x0E, 0x0F, 0x0F, 0x38, 0x54},
        // pushw 5, cldw 0 and mulw as one, into cstw 0
        {0x0E, 0x00, 0x05, 0x90, 0x31, 0xD0, 0x54},
        // cstw 0 of the largest word, then pushw 1, cldw 0 and addw as one: overflowing
        {0x0E, 0x7F, 0xFF, 0xD0, 0x0E, 0x00, 0x01, 0x90, 0x2D, 0x54},
        // cstl 0 of the largest long, then a long 1, cldl 0 and addl as one: overflowing
        {0x0E, 0x7F, 0xFF, 0x0E, 0xFF, 0xFF, 0xF0, 0x0E, 0x00, 0x00, 0x0E, 0x00, 0x01, 0xB0, 0x2E, 0x54},
        // a long 3 and cldl 0 and subl as one, into cstl 4
        {0x0E, 0x00, 0x00, 0x0E, 0x00, 0x03, 0xB0, 0x30, 0xF4, 0x54},
        // a long 7 to 0x0200, a long 5 to cstl 0, then cldl 0, ldla 0x0200, cmpl and jle as one
        {0x0E, 0x00, 0x00, 0x0E, 0x00, 0x07, 0x26, 0x02, 0x00, 0x0E, 0x00, 0x00,
         0x0E, 0x00, 0x05, 0xF0, 0xB0, 0x15, 0x02, 0x00, 0x03, 0x4F, 0x00, 0x54},
        // pushw over the room, then adjsp -2, adjsp 2 and adjsp 4, each zeroing with one store
        {0x0E, 0x12, 0x34, 0x01, 0xFE, 0x01, 0x02, 0x01, 0x04, 0x54},
    };
    for (const auto& body : bodies) {
        for (int fill = 240; fill <= 256; ++fill) {
            for (bool overflowCheck : {false, true}) {
                // enter 0, then adjsp up to the fill level, then the body
                std::vector<uint8_t> code = {0x46, 0x00};
                for (int left = fill - 4; left > 0; left -= 127)
                    code.insert(code.end(), {0x01, uint8_t(std::min(left, 127))});
                code.insert(code.end(), body.begin(), body.end());
                VmTestMachine reference, machine;
                for (VmTestMachine* m : {&reference, &machine}) {
                    m->setCode(code);
                    m->overflowCheck = overflowCheck;
                }
                const std::string expected = stepByStep(reference);
                ASSERT_EQ(looped(machine), expected) << "fill " << fill << ", code " << hexOf(code);
                if (body == bodies.front()) {
                    // The same pair as the last bytes of the program, the second one cut short.
                    VmTestMachine cut;
                    std::vector<uint8_t> shortened(code.begin(), code.end() - 2);
                    cut.setCode(shortened);
                    const int first = int(shortened.size()) - 5;
                    char message[64];
                    if (fill + 2 > 256)
                        std::snprintf(message, sizeof message, "PCode error 1 at PC=%04X", first);
                    else
                        std::snprintf(message, sizeof message, "P-code outside the program at PC=%04X", first + 3);
                    EXPECT_EQ(looped(cut), message) << "fill " << fill;
                }
                if (body.back() == 0x54 && body[body.size() - 2] >= 0x2D && body[body.size() - 2] <= 0x3C) {
                    // The same with the operation as the last byte of the program.
                    // Where the whole program ends, this one runs off its end.
                    VmTestMachine cut;
                    std::vector<uint8_t> shortened(code.begin(), code.end() - 1);
                    cut.setCode(shortened);
                    cut.overflowCheck = overflowCheck;
                    char message[64];
                    std::snprintf(message, sizeof message, "P-code outside the program at PC=%04X",
                                  int(shortened.size()));
                    EXPECT_EQ(looped(cut), expected == "end" ? std::string(message) : expected) << "fill " << fill;
                }
                ASSERT_EQ(0, std::memcmp(reference.dataMemory, machine.dataMemory, TerminalMachine::dataSize))
                    << "fill " << fill << ", code " << hexOf(code);
            }
        }
    }
}

// A call runs as one with the enter at its target: near the stack limit the return
// address, the frame words and the locals each fit or not, and the error must come at the
// same instruction with the same memory as one by one.
TEST(VmInterpreter, CallWithEnterMatchesTheHandlersAtTheStackLimit)
{
    for (uint8_t locals : {0, 1, 2, 3, 4, 5, 9}) {
        for (int fill = 236; fill <= 256; ++fill) {
            // enter 0, adjsp up to the fill level, call p, end; p: enter locals, pushw 1, cstw 0, ret
            std::vector<uint8_t> code = {0x46, 0x00};
            for (int left = fill - 4; left > 0; left -= 127)
                code.insert(code.end(), {0x01, uint8_t(std::min(left, 127))});
            const int procedure = int(code.size()) + 4;
            code.insert(code.end(), {0x45, uint8_t(procedure >> 8), uint8_t(procedure), 0x54});
            code.insert(code.end(), {0x46, locals, 0x0E, 0x00, 0x01, 0xD0, 0x47});
            VmTestMachine reference, machine;
            reference.setCode(code);
            machine.setCode(code);
            const std::string expected = stepByStep(reference);
            ASSERT_EQ(looped(machine), expected) << "fill " << fill << ", code " << hexOf(code);
            ASSERT_EQ(0, std::memcmp(reference.dataMemory, machine.dataMemory, TerminalMachine::dataSize))
                << "fill " << fill << ", code " << hexOf(code);
            EXPECT_EQ(machine.sp, reference.sp) << "fill " << fill;
        }
    }
}

// Pairs taking an immediate with too little below it on the stack run one by one, so the
// underflow names the operation.
TEST(VmInterpreter, ImmediatePairsWithTooLittleOnTheStack)
{
    const std::vector<std::vector<uint8_t>> codes = {
        {0x0E, 0x00, 0x00, 0x0E, 0x00, 0x01, 0x2E, 0x54},  // pushw pair and addl on an empty stack
        {0x0E, 0x00, 0x03, 0x31, 0x54},  // pushw and mulw on an empty stack
        {0x90, 0x31, 0x54},  // cldw 0 and mulw on an empty stack
        {0xB0, 0x2E, 0x54},  // cldl 0 and addl on an empty stack
    };
    for (const auto& code : codes) {
        VmTestMachine reference, machine;
        reference.setCode(code);
        machine.setCode(code);
        const std::string expected = stepByStep(reference);
        EXPECT_EQ(expected.rfind("PCode error 22", 0), 0u) << expected;
        EXPECT_EQ(looped(machine), expected) << hexOf(code);
    }
}

// The loop's table covers only the program's code: every transfer of control to a
// position beyond it (forward, backwards across 0, by call, by return) stops the program,
// naming the target.
TEST(VmInterpreter, TransfersBeyondTheCodeAreFaults)
{
    const struct {
        std::vector<uint8_t> code;
        const char* expected;
    } cases[] = {
        {{0x4A, 0x12, 0x34}, "P-code outside the program at PC=1234"},  // jmpa
        {{0x49, 0x05}, "P-code outside the program at PC=0007"},  // jmp past the end
        {{0x49, 0x80}, "P-code outside the program at PC=FF82"},  // jmp backwards across 0
        {{0x0E, 0x00, 0x00, 0x4B, 0x01}, "P-code outside the program at PC=0006"},  // jz to the end + 1
        {{0x45, 0x20, 0x00}, "P-code outside the program at PC=2000"},  // call
        // enter 0; call 6; end; 6: enter 0; pushw 0x3000; stwf -6 (the return address); ret
        {{0x46, 0x00, 0x45, 0x00, 0x06, 0x54, 0x46, 0x00, 0x0E, 0x30, 0x00, 0x28, 0xFA, 0x47},
         "P-code outside the program at PC=3000"},
        // cmpl, then a jle cut short by the end of the code: cmpl runs alone
        {{0x0E, 0x00, 0x01, 0x0E, 0x00, 0x02, 0x0E, 0x00, 0x03, 0x0E, 0x00, 0x04, 0x03, 0x4F},
         "P-code outside the program at PC=000D"},
        // a jump to the last position: the instruction there must fit as well
        {{0x49, 0x00, 0x0E}, "P-code outside the program at PC=0002"},
        // cldl, incl and cstl as one, then off the end; and with the cstl cut off
        {{0x46, 0x04, 0xB0, 0x42, 0xF0}, "P-code outside the program at PC=0005"},
        {{0x46, 0x04, 0xB0, 0x42}, "P-code outside the program at PC=0004"},
        // cldl 0, ldla, cmpl and jle as one, then off the end; and with the jle cut short
        {{0x46, 0x04, 0xB0, 0x15, 0x02, 0x00, 0x03, 0x4F, 0x00}, "P-code outside the program at PC=0009"},
        {{0x46, 0x04, 0xB0, 0x15, 0x02, 0x00, 0x03, 0x4F}, "P-code outside the program at PC=0007"},
        // cldw 0 and addw as one, then off the end; and with the addw cut off
        {{0x46, 0x00, 0x0E, 0x00, 0x01, 0x90, 0x2D}, "P-code outside the program at PC=0007"},
        {{0x46, 0x00, 0x0E, 0x00, 0x01, 0x90}, "P-code outside the program at PC=0006"},
        // adjsp with its operand cut off by the end of the code
        {{0x46, 0x00, 0x01}, "P-code outside the program at PC=0002"},
        // a call to an enter cut short by the end of the code: the call runs alone
        {{0x46, 0x00, 0x45, 0x00, 0x05, 0x46}, "P-code outside the program at PC=0005"},
    };
    for (const auto& c : cases) {
        VmTestMachine machine;
        machine.setCode(c.code);
        EXPECT_EQ(looped(machine), c.expected) << hexOf(c.code);
    }
}

}  // namespace

}  // namespace tessaline
