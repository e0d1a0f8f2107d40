// Library 192, functions 100-107: frames read and written in place below sp.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "crypto/SessionCrc.h"
#include "files_fixture.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// Calls library 192 with a frame of arguments on the machine's stack and checks results in that
// same frame. The calls leave sp where it was, so results are read at fixed distances below it,
// and sp is set to 0 before the next frame is built. Shell commands report through the LibError
// system variable and through files in the scratch directory.
struct Misc : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    // Seven words from year down to milliseconds; the first one pushed has the lowest address.
    void pushRecord(std::initializer_list<int> fields)
    {
        for (int f : fields) m.pushWord(uint16_t(f));
    }
    uint8_t call(uint8_t function)
    {
        return m.errorOf([&] { m.lib(192, function); });
    }
};

TEST_F(Misc, TimeDifferenceOfTwoRecords)
{
    // Room for the result, beneath two records of 14 bytes each: 4 + 14 + 14 = 32 below sp. The
    // result is the second record minus the first, in milliseconds, here 1100 - 900 = 200.
    m.pushLong(0);
    pushRecord({2026, 3, 1, 10, 0, 0, 900});
    pushRecord({2026, 3, 1, 10, 0, 1, 100});
    ASSERT_EQ(call(102), 0);
    EXPECT_EQ(m.nextPc, 3);
    EXPECT_EQ(int32_t(m.readLongAt(uint16_t(m.sp - 32))), 200);

    m.sp = 0;
    m.pushLong(0);
    pushRecord({2026, 3, 2, 0, 0, 0, 0});
    pushRecord({2026, 3, 1, 0, 0, 0, 0});
    ASSERT_EQ(call(102), 0);
    EXPECT_EQ(int32_t(m.readLongAt(uint16_t(m.sp - 32))), -86400000);
}

TEST_F(Misc, NowAndEpochTime)
{
    // Taking the time before and after the call keeps a change of second from failing the test.
    const std::time_t before = std::time(nullptr);
    m.pushLong(0);
    ASSERT_EQ(call(105), 0);
    const int64_t seconds = int64_t(m.readLongAt(uint16_t(m.sp - 4)));
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, std::time(nullptr));

    m.sp = 0;
    pushRecord({0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(call(101), 0);
    std::tm local = {};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
    EXPECT_EQ(m.readWordAt(0), local.tm_year + 1900);
    EXPECT_EQ(m.readWordAt(2), local.tm_mon + 1);
    EXPECT_EQ(m.readWordAt(4), local.tm_mday);
    EXPECT_LT(m.readWordAt(12), 1000);
}

TEST_F(Misc, SleepLastsAndANegativeTimeDoesNotHang)
{
    m.pushLong(30);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(call(100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    m.sp = 0;
    // This is -1 as a signed long; taken as unsigned milliseconds it would sleep for about 49
    // days.
    m.pushLong(0xFFFFFFFF);
    ASSERT_EQ(call(100), 0);
    m.sp = 0;
    m.pushWord(440);
    m.pushLong(1);
    ASSERT_EQ(call(103), 0);
}

TEST_F(Misc, CheckValuesRunFromTheStartValue)
{
    m.pushWord(0x1234);
    m.pushText("");
    ASSERT_EQ(call(106), 0);
    // The result replaces the start value. The pushed text takes 3 bytes whatever its length, so
    // the word is at sp - 5 and the long of call 107 at sp - 7.
    EXPECT_EQ(m.readWordAt(uint16_t(m.sp - 5)), 0x1234);  // no data: the start value

    const uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    m.sp = 0;
    m.pushWord(0xFFFF);
    m.pushText("123456789");
    ASSERT_EQ(call(106), 0);
    EXPECT_EQ(m.readWordAt(uint16_t(m.sp - 5)), SessionCrc16(0xFFFF, data, 9));
    EXPECT_EQ(m.readWordAt(uint16_t(m.sp - 5)), 0x6F91);  // the CCITT check value, reflected

    m.sp = 0;
    m.pushLong(0xFFFFFFFF);
    m.pushText("123456789");
    ASSERT_EQ(call(107), 0);
    // The call returns the running value without the final inversion of CRC-32, so the test
    // applies it.
    EXPECT_EQ(m.readLongAt(uint16_t(m.sp - 7)) ^ 0xFFFFFFFF, 0xCBF43926u);  // the CRC-32 check value
}

TEST_F(Misc, ShellResultsGoToLibError)
{
    m.setSysWord(SysVar::LibError, 0x1111);
    m.pushText("echo made > shell.txt");
    ASSERT_EQ(call(104), 0);
    EXPECT_EQ(fileBytes("shell.txt"), "made\n");
    EXPECT_EQ(m.sysWord(SysVar::LibError), 0x1111);  // success leaves it

    struct Case {
        const char* command;
        uint16_t libError;
    } cases[] = {
        {"exit 3", 0x4005},
        {"no-such-command-anywhere 2>/dev/null", 0x4002},
        {"./shell.txt 2>/dev/null", 0x4003},  // not executable
    };
    // Call 104 itself succeeds even when the command fails; LibError alone tells the cases apart.
    for (const Case& c : cases) {
        m.sp = 0;
        m.pushText(c.command);
        ASSERT_EQ(call(104), 0);
        EXPECT_EQ(m.sysWord(SysVar::LibError), c.libError) << c.command;
    }
}

// A command sees what the program has written to its open files; output that cannot be
// written then is reported when the program closes the file.
TEST_F(Misc, ShellCommandsSeeWhatWasWritten)
{
    ASSERT_EQ(m.open(1, "out.txt", modeByte(modeBinary, accessWrite)), 0);
    // Writes to /dev/full fail for lack of space, but buffering lets call 147 succeed. The error
    // then surfaces at close, not in the shell call.
    ASSERT_EQ(m.open(2, "/dev/full", modeByte(modeBinary, accessWrite)), 0);
    for (uint16_t number : {1, 2}) {
        m.pushWord(number);
        m.pushText("written");
        ASSERT_EQ(m.sys(147), 0);
    }
    m.pushText("cp out.txt copy.txt");
    ASSERT_EQ(call(104), 0);
    EXPECT_EQ(fileBytes("copy.txt"), "written");
    EXPECT_EQ(m.close(1), 0);
    EXPECT_EQ(m.close(2), FileError::closeFailed);
}

TEST_F(Misc, UnknownFunctionsLeaveTheFrame)
{
    // 99 and 108 are the direct neighbours of the valid range 100 to 107. A refused call leaves
    // nextPc at 2, where a handled one moves it to 3.
    for (uint8_t f : {99, 108, 239, 242}) {
        m.sp = 0;
        m.pushLong(0x01020304);
        EXPECT_EQ(call(f), pcBadLibraryCall) << int(f);
        EXPECT_EQ(m.readLongAt(0), 0x01020304u);
        EXPECT_EQ(m.nextPc, 2);
    }
}

}  // namespace

}  // namespace tessaline
