// System-call dispatch: call 0, the three handler tables, numbers outside every
// group, library calls with their function byte and the mode-byte calls.
#include <gtest/gtest.h>

#include "card/ReaderManager.h"
#include "support/TestMachine.h"

namespace tessaline {

namespace {

TEST(SystemCalls, ResponseTimeoutFromCallZero)
{
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 0}, {1, 1000}, {30, 30000}, {255, 1000000000u}};
    for (const auto& [seconds, expected] : cases) {
        TestMachine m;
        m.setCode({0x06, 0x00});
        m.pushByte(seconds);
        m.step();
        EXPECT_EQ(m.services->readerManager->responseTimeout, expected) << int(seconds);
        EXPECT_EQ(m.sp, 0);
        EXPECT_EQ(m.pc, 2);
    }
}

TEST(SystemCalls, NumbersWithoutAHandlerPopNothing)
{
    for (uint8_t n : {1, 63, 85, 88, 127, 171, 191, 201, 255}) {
        TestMachine m;
        m.setCode({0x06, n, 0x00});
        m.pushWord(0xAAAA);
        EXPECT_EQ(m.errorOf([&] { m.step(); }), pcBadSystemCall) << int(n);
        EXPECT_EQ(m.sp, 2) << int(n);
        EXPECT_EQ(m.nextPc, 2) << int(n);
    }
}

TEST(SystemCalls, LibraryCallsTakeTheFunctionByte)
{
    // An unknown function of a known library: error 21, next instruction still pc + 2.
    TestMachine unknown;
    unknown.setCode({0x06, 193, 250});
    EXPECT_EQ(unknown.errorOf([&] { unknown.step(); }), pcBadLibraryCall);
    EXPECT_EQ(unknown.nextPc, 2);

    // A library call that returns normally continues three bytes after the opcode:
    // SHA-1 function 0 (initialise) takes no frame.
    TestMachine known;
    known.setCode({0x06, 194, 0, 0x54});
    known.step();
    EXPECT_EQ(known.pc, 3);
}

TEST(SystemCalls, ThroughTheInterpreterLoop)
{
    // Error 19 of a bad call number reaches the handler like any P-code error.
    TestMachine m;
    m.setCode({0x06, 85, 0x54});
    m.setSysWord(SysVar::ErrorHandler, 2);
    m.run();
    EXPECT_EQ(m.readWordAt(0), 0);
    EXPECT_EQ(m.readWordAt(2), pcBadSystemCall);
}

}  // namespace

}  // namespace tessaline
