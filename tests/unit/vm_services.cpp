// The machine's side of its services: without a table every call, the card instruction
// and the random instruction fail as P-code errors; with one, calls and hooks reach the
// entries given, and an empty entry is a bad system call.
#include <gtest/gtest.h>

#include <string>

#include "support/VmTestMachine.h"

namespace tessaline {

namespace {

std::string trail;

TEST(VmServices, AMachineWithoutServices)
{
    const struct {
        std::vector<uint8_t> code;
        uint8_t error;
    } cases[] = {
        {{0x06, 0x00}, pcBadSystemCall},  // sys 0
        {{0x06, 64}, pcBadSystemCall},  // sys 64
        {{0x06, 194, 1}, pcBadSystemCall},  // a library
        {{0x7F, 0x00, 0x00}, pcNotImplemented},  // card
        {{0x04}, pcNotImplemented},  // rnd
    };
    for (const auto& c : cases) {
        VmTestMachine m;
        m.setCode(c.code);
        EXPECT_EQ(m.errorOf([&] { m.step(); }), c.error) << int(c.code[0]);
        EXPECT_EQ(m.sp, 0);
    }
    VmTestMachine m;
    m.reset();  // nothing to shut down or reset beyond the machine itself
    EXPECT_EQ(m.sysByte(SysVar::CursorX), 1);
}

TEST(VmServices, CallsAndHooksReachTheTableGiven)
{
    static constexpr ServiceTable table = [] {
        ServiceTable t;
        t.call[64] = [](TerminalMachine&) { trail += "call64 "; };
        t.library[194] = [](TerminalMachine&, uint8_t f) { trail += "lib194." + std::to_string(f) + " "; };
        t.cardInstruction = [](TerminalMachine&) { trail += "card "; };
        t.reset = [](TerminalMachine&) { trail += "reset "; };
        t.shutdown = [](TerminalMachine&) { trail += "shutdown "; };
        t.randomLong = [] { return 0x01020304u; };
        return t;
    }();
    trail.clear();
    VmTestMachine m;
    m.serviceTable = &table;
    m.setCode({0x06, 64, 0x06, 194, 7, 0x7F, 0x00, 0x00, 0x04, 0x06, 65});
    for (int i = 0; i < 4; ++i) m.step();
    EXPECT_EQ(trail, "call64 lib194.7 card ");
    EXPECT_EQ(m.pc, 9);
    EXPECT_EQ(m.popLong(), 0x01020304u);
    EXPECT_EQ(m.errorOf([&] { m.step(); }), pcBadSystemCall);  // sys 65: no entry
    m.reset();
    EXPECT_EQ(trail, "call64 lib194.7 card shutdown reset ");
}

}  // namespace

}  // namespace tessaline
