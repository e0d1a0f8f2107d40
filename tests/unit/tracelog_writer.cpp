// The card I/O trace log. Its state lasts as long as the log, so the whole story runs
// in one test, in order: the first event of the process, the "Port" rule across logs,
// the calls 83 and 84, and last the write failure that silences the trace for good.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "services/FileServices.h"
#include "services/TraceLog.h"

#include <functional>

namespace tessaline {

namespace {

uint8_t errorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const FileException& e) {
        return e.code;
    }
    return 0;
}

TEST(TraceLog, LinesPortsAndFailures)
{
    ScratchDirectory scratch;
    FileMachine m;
    auto event = [&](int port, std::vector<uint8_t> bytes, int kind) {
        m.traceLog.cardIo(port, bytes.data(), uint16_t(bytes.size()), kind);
    };

    m.pushText("first.log");
    ASSERT_EQ(m.sys(83), 0);
    event(1, {0x3B, 0x00}, 0);  // the process's first event names its port
    event(1, {0x00, 0xA4}, 1);
    event(1, {0x90, 0x00}, 2);
    event(1, {}, 1);
    event(1, {0x01}, 7);
    event(101, {0x00, 0xA4}, 1);
    EXPECT_EQ(fileBytes("first.log"), "Port 1\nATR: 3B 00\n-> 00 A4\n<- 90 00\n->\n 01\nPort 101\n-> 00 A4\n");

    // Opening a log while one is open closes it and starts the new one empty.
    writeFileBytes("second.log", "old contents");
    m.pushText("second.log");
    ASSERT_EQ(m.sys(83), 0);
    EXPECT_EQ(fileBytes("second.log"), "");
    event(101, {0x61, 0x10}, 2);  // same port as before: no "Port" line
    ASSERT_EQ(m.sys(84), 0);
    ASSERT_EQ(m.sys(84), 0);  // closing twice is harmless
    event(5, {0x01}, 1);  // traced with no log: the port is still remembered
    m.pushText("third.log");
    ASSERT_EQ(m.sys(83), 0);
    event(5, {0x02}, 1);
    event(1, {0x03}, 1);
    EXPECT_EQ(fileBytes("second.log"), "<- 61 10\n");
    EXPECT_EQ(fileBytes("third.log"), "-> 02\nPort 1\n-> 03\n");

    EXPECT_EQ(errorOf([&] { m.traceLog.open("another.log"); }), FileError::alreadyOpen);
    m.traceLog.closeAtExit();
    m.pushText("no/such/dir.log");
    EXPECT_EQ(m.sys(83), FileError::cannotWrite);

    m.pushText("/dev/full");
    ASSERT_EQ(m.sys(83), 0);
    EXPECT_EQ(errorOf([&] { event(2, {0x00}, 1); }), FileError::writeFailed);
    m.traceLog.closeAtExit();
    m.pushText("after.log");
    ASSERT_EQ(m.sys(83), 0);
    event(3, {0x00}, 1);
    EXPECT_EQ(errorOf([&] { m.traceLog.close(); }), 0);
    EXPECT_EQ(fileBytes("after.log"), "");
}

}  // namespace

}  // namespace tessaline
