// The serial port on the termios line, against a pseudo-terminal whose other end the
// test holds: exclusive open, the read time-out scheme, speeds, modem lines that a
// pseudo-terminal lacks, and the settings put back on close. Line errors (which a
// pseudo-terminal cannot carry) go through a simulated line.
#include "platform/StatusWords.h"
#include "card/serial/SerialPort.h"
#include "platform/Exceptions.h"
#include "platform/TtySerialLine.h"
#include "sim/KestrelDevice.h"
#include "sim/SimulatedSerialLine.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        path = ptsname(master);
    }
    void TearDown() override
    {
        if (master >= 0) close(master);
    }

    std::unique_ptr<SerialPort> makePort()
    {
        return std::make_unique<SerialPort>(1, std::make_unique<TtySerialLine>(path));
    }
    void deviceSends(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    int master = -1;
    std::string path;
};

TEST_F(PtyPort, HeldPortGivesTwoMissingDeviceThree)
{
    auto first = makePort();
    ASSERT_EQ(first->open(), serialOk);
    auto second = makePort();
    EXPECT_EQ(second->open(), serialAccessDenied);
    first->close();
    EXPECT_EQ(second->open(), serialOk) << "free again once closed";

    SerialPort missing(2, std::make_unique<TtySerialLine>("/nonexistent/ttyS9"));
    EXPECT_EQ(missing.open(), serialNotOpen);
    SerialPort notATerminal(3, std::make_unique<TtySerialLine>("/dev/null"));
    EXPECT_EQ(notATerminal.open(), serialNotOpen);
    SerialPort neverOpened(4, std::make_unique<TtySerialLine>(path));
    neverOpened.close();
    uint8_t b;
    EXPECT_EQ(neverOpened.readBytes(&b, 1, 10, 10), serialNotOpen);
    EXPECT_EQ(neverOpened.writeByte(0), serialNotOpen);
}

// A program that opened the device before us and took no lock (a cat on the port): its
// descriptor is found, also when it ends up in a process of its own; exclusive mode that
// another opener set is honoured even by root, and left as it was. Our own descriptors
// are not another program's.
TEST_F(PtyPort, ADeviceOpenedFirstByAnotherProgramIsHeld)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (write(ready[1], fd >= 0 ? "y" : "n", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(answer, 'y');
    auto port = makePort();
    EXPECT_EQ(port->open(), serialAccessDenied) << "another process has it open";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(port->open(), serialOk) << "free once the holder is gone";
    port->close();

    const int own = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(own, 0);
    EXPECT_EQ(port->open(), serialOk) << "our own descriptor";
    port->close();
    ASSERT_EQ(ioctl(own, TIOCEXCL), 0);
    EXPECT_EQ(port->open(), serialAccessDenied) << "exclusive mode set by another opener";
    int exclusive = 0;
    ASSERT_EQ(ioctl(own, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the other opener's exclusive mode stays";
    close(own);
}

TEST_F(PtyPort, SettingsAsFoundComeBackOnClose)
{
    struct termios before = {};
    const int other = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(tcgetattr(other, &before), 0);
    auto port = makePort();
    ASSERT_EQ(port->open(), serialOk);
    ASSERT_EQ(port->configurePort(28800, false, true), serialOk) << "28,800 bit/s through BOTHER";
    LineSettings now;
    ASSERT_TRUE(port->line->getSettings(now));
    EXPECT_EQ(now.baud, 28800u);
    port->close();
    struct termios after = {};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_EQ(memcmp(before.c_cc, after.c_cc, NCCS), 0);
    close(other);
}

TEST_F(PtyPort, ModemLinesOfAPseudoTerminalReadAsOff)
{
    auto port = makePort();
    ASSERT_EQ(port->open(), serialOk);
    port->setDtr();
    port->setRts();
    EXPECT_FALSE(port->cts());
    EXPECT_FALSE(port->dsr());
    EXPECT_FALSE(port->carrierDetect());
}

// readBytes of 5 with first 1000 and next 100: up to 1060 ms for the first byte, then
// 100 ms between bytes, or 4 x 100 + 60 ms for the rest when none comes.
TEST_F(PtyPort, ReadTimeoutsFollowTheScheme)
{
    auto port = makePort();
    ASSERT_EQ(port->open(), serialOk);
    ASSERT_EQ(port->configurePort(9600, false, false), serialOk);
    struct Case {
        std::string sent;
        long expectedMs;
    };
    for (const Case& c : {Case{"", 1060}, Case{"a", 460}, Case{"ab", 100}}) {
        port->purgeAll();
        if (!c.sent.empty()) deviceSends(c.sent);
        uint8_t buffer[5];
        const auto start = Clock::now();
        EXPECT_EQ(port->readBytes(buffer, 5, 1000, 100), serialTimedOut);
        const long elapsed = msSince(start);
        // A late wake-up of a loaded machine may add to the wait, never take from it.
        EXPECT_GE(elapsed, c.expectedMs) << "sent " << c.sent.size();
        EXPECT_LT(elapsed, c.expectedMs + 150) << "sent " << c.sent.size();
    }
    deviceSends("hello");
    uint8_t buffer[5];
    EXPECT_EQ(port->readBytes(buffer, 5, 1000, 100), serialOk);
    EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
    EXPECT_EQ(port->pollByte(buffer), serialNoByte);
    deviceSends("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(port->pollByte(buffer), serialOk);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(PtyPort, DrainStopsWhenTheLineIsQuiet)
{
    auto port = makePort();
    ASSERT_EQ(port->open(), serialOk);
    deviceSends("noise");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port->drain(50, 50);
    uint8_t b;
    EXPECT_EQ(port->pollByte(&b), serialNoByte);
}

// The device end closes in the middle of a frame: the read ends at once, as a reader
// that is gone, instead of polling a hung-up line until its deadline (4 s or more here);
// a poll and a write say the same.
TEST_F(PtyPort, AHangUpEndsTheWaitAsAReaderGone)
{
    auto port = makePort();
    ASSERT_EQ(port->open(), serialOk);
    ASSERT_EQ(port->configurePort(9600, false, true), serialOk);
    deviceSends("601A0047656D436F7265");  // 20 characters of a frame of 61
    close(master);
    master = -1;
    uint8_t buffer[61];
    const auto start = Clock::now();
    try {
        port->readBytes(buffer, 40, 4000, 100);
        ADD_FAILURE() << "the read ended without an exception";
    } catch (const CommsException& e) {
        EXPECT_EQ(e.statusWord, swNoCardReader);
    }
    EXPECT_LT(msSince(start), 2000) << "ended before the read's deadline";
    try {
        port->pollByte(buffer);
        ADD_FAILURE() << "pollByte found the line alive";
    } catch (const CommsException& e) {
        EXPECT_EQ(e.statusWord, swNoCardReader);
    }
    EXPECT_NE(port->writeByte(0x60), serialOk);
}

// The marks PARMRK puts in the data, also when a read ends inside one.
TEST(LineMarks, BreakParityAndDoubledFF)
{
    struct Case {
        std::vector<uint8_t> raw;
        std::vector<uint8_t> data;
        uint32_t errors;
    };
    const Case cases[] = {
        {{0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}, 0},
        {{0x41, 0xFF, 0x00, 0x00, 0x42}, {0x41, 0x42}, lineBreak},
        {{0xFF, 0x00, 0x37}, {0x37}, lineParity},
    };
    for (const Case& c : cases)
        for (size_t cut = 0; cut <= c.raw.size(); ++cut) {
            int state = 0;
            uint32_t errors = 0;
            uint8_t out[8];
            size_t n = TtySerialLine::unmark(state, errors, c.raw.data(), cut, out);
            n += TtySerialLine::unmark(state, errors, c.raw.data() + cut, c.raw.size() - cut, out + n);
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.data) << "cut at " << cut;
            EXPECT_EQ(errors, c.errors) << "cut at " << cut;
            EXPECT_EQ(state, 0);
        }
}

// Line errors through a simulated line: a break before a read is ignored, one during
// it is 7; so is a parity error; an overrun throws.
TEST(SerialPortErrors, BreakParityAndOverrun)
{
    KestrelDevice device;
    SerialPort port(1, std::make_unique<SimulatedSerialLine>(device));
    ASSERT_EQ(port.open(), serialOk);
    port.configurePort(9600, false, true);
    uint8_t buffer[32];

    // Raising DTR makes the device greet (14 characters); a break comes before it and
    // is there already when the read starts.
    port.purgeAll();
    device.modemControl(false, false);
    device.faults.breakBeforeAnswer = true;
    device.modemControl(true, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(port.readBytes(buffer, 14, 100, 100), serialOk) << "a break before the read is ignored";
    port.purgeAll();

    struct Case {
        const char* what;
        void (*arm)(DeviceFaults&);
        uint8_t expected;
    };
    const Case cases[] = {
        {"break during the read", [](DeviceFaults& f) { f.breakBeforeAnswer = true; }, serialLineError},
        {"parity error", [](DeviceFaults& f) { f.parityErrors = 1; }, serialLineError},
    };
    for (const Case& c : cases) {
        c.arm(device.faults);
        device.faults.answerDelayMs = 30;
        device.modemControl(false, false);
        device.modemControl(true, false);
        EXPECT_EQ(port.readBytes(buffer, 14, 200, 100), c.expected) << c.what;
        device.faults.answerDelayMs = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        port.purgeAll();
    }

    device.faults.overrun = true;
    device.modemControl(false, false);
    device.modemControl(true, false);
    try {
        port.readBytes(buffer, 14, 200, 100);
        ADD_FAILURE() << "no overrun";
    } catch (const CommsException& e) {
        EXPECT_EQ(e.statusWord, swDataOverrun);
    }
}

}  // namespace

}  // namespace tessaline
