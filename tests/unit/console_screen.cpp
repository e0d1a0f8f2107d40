// The text console: the transcript written when standard output is not a terminal, keys
// from standard input, and, on a pseudo-terminal, the painted screen, the decoded keyboard
// and the terminal handed back as it was found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "console/TerminalConsole.h"
#include "platform/Exceptions.h"

namespace tessaline {

namespace {

// Takes what is ready now and does not wait for more, so the writing end may stay open.
std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A pipe whose writer has closed keeps polling as ready; leaving on a read of 0 bytes
        // prevents an endless loop.
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

// Writes straight into the console's image, two bytes a cell: the character, then its attribute.
// The caller has to keep the text inside the row, as nothing here checks it.
void put(Console& console, int column, int row, const std::string& text, uint8_t attribute = 0x07)
{
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t* cell = console.cell(column + int(i), row);
        cell[0] = uint8_t(text[i]);
        cell[1] = attribute;
    }
}

// A console whose standard input and output are pipes: transcript mode.
struct TranscriptConsole : ::testing::Test {
    TerminalConsole console;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};

    void SetUp() override
    {
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(output), 0);
        // The handles have to be in place before open, which starts the console on them.
        console.inputHandle = input[0];
        console.outputHandle = output[1];
        console.open(80, 25);
    }
    void TearDown() override
    {
        // The console comes first because it may still write its remaining rows, and for that the
        // output pipe must be open.
        console.restoreTextMode();
        for (int fd : {input[0], input[1], output[0], output[1]})
            if (fd >= 0) close(fd);
    }
    void type(const std::string& bytes, bool thenEnd = true)
    {
        ASSERT_EQ(write(input[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (thenEnd) {
            // Closing the writing end is what the console sees as the end of input. The -1 keeps
            // TearDown from closing the same descriptor again.
            close(input[1]);
            input[1] = -1;
        }
    }
    std::string written() { return drain(output[0]); }
};

TEST_F(TranscriptConsole, StartsBlankWithTheCursorAtTheTopLeft)
{
    EXPECT_TRUE(console.inTranscriptMode());
    EXPECT_EQ(console.columns, 80);
    EXPECT_EQ(console.rows, 25);
    int column = -1, row = -1;
    console.readCursor(column, row);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(row, 0);
    // A refresh writes nothing in transcript mode; rows go out when they scroll off, when the
    // screen is cleared and at the end.
    console.refresh();
    EXPECT_EQ(written(), "");
}

TEST_F(TranscriptConsole, RowsScrollingOffBecomeTrimmedLinesWithCodePageGlyphs)
{
    put(console, 0, 0, "Hello   ");
    // The length is given because the text contains a zero byte, where a plain literal would end.
    // That byte comes out as a blank, and the escape byte as an arrow glyph, so it does not act as
    // a control.
    put(console, 0, 1, std::string("\x01\xC9\xCD\xBB\x7F\x00\x1B[2J", 10));
    console.scrollUp();
    EXPECT_EQ(written(), "Hello\n");
    console.scrollUp();
    EXPECT_EQ(written(), "☺╔═╗⌂ ←[2J\n");
    // The rows that moved up and the new bottom row are blank cells again, a space with attribute
    // 07.
    EXPECT_EQ(console.cell(0, 0)[0], 0x20);
    EXPECT_EQ(console.cell(0, 24)[1], 0x07);
}

// Output stops at the last row with text. Row 4 holds only blanks, so three lines are written:
// rows 0 and 2, with the empty row 1 between them.
TEST_F(TranscriptConsole, ClearingAndTheEndWriteTheRowsDownToTheLastText)
{
    put(console, 0, 0, "first");
    put(console, 3, 2, "third", 0x1F);
    put(console, 0, 4, "    ", 0x70);  // coloured blanks are no text
    console.clear();
    EXPECT_EQ(written(), "first\n\n   third\n");
    console.clear();
    EXPECT_EQ(written(), "");

    put(console, 79, 24, "z");
    console.restoreTextMode();
    EXPECT_EQ(written(), std::string(24, '\n') + std::string(79, ' ') + "z\n");
    // A second call has nothing left to write. TearDown depends on this, as it calls the method
    // once more.
    console.restoreTextMode();
    EXPECT_EQ(written(), "");
}

TEST_F(TranscriptConsole, KeysAreTheInputBytesWithLineEndsAsEnter)
{
    // CR LF must give a single Enter, and a lone LF gives one too. The other bytes pass through
    // unchanged, 0xE9 and 0x08 included.
    type("ab\r\nc\nd\xE9\x08");
    std::vector<uint16_t> keys;
    while (console.waitForKey(0)) keys.push_back(console.takeKey(0));
    EXPECT_EQ(keys, (std::vector<uint16_t>{'a', 'b', 13, 'c', 13, 'd', 0xE9, 8}));
    // At the end of input a limited wait just gives 0; the fatal error is kept for a wait without
    // limit.
    EXPECT_EQ(console.takeKey(0), 0);
    EXPECT_EQ(console.takeKey(100), 0);
}

// Input still in the pipe does not count as queued keys, so redirected input survives a program
// that clears its keyboard queue.
TEST_F(TranscriptConsole, DiscardingQueuedKeysKeepsTheUnreadInput)
{
    type("xy");
    console.discardKeys();
    EXPECT_EQ(console.takeKey(Console::infiniteWait), 'x');
    EXPECT_EQ(console.takeKey(Console::infiniteWait), 'y');
}

// No key can come after the end of input, so a wait without limit would hang for ever. Both
// waiting methods end the run instead.
TEST_F(TranscriptConsole, WaitingForAKeyAtTheEndOfInputEndsTheRun)
{
    type("");
    try {
        console.takeKey(Console::infiniteWait);
        FAIL() << "no fatal error";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "End of keyboard input while the program waits for a key");
    }
    EXPECT_THROW(console.waitForKey(Console::infiniteWait), FatalError);
}

TEST_F(TranscriptConsole, WaitsOnlyAsLongAsAsked)
{
    using namespace std::chrono;
    auto start = steady_clock::now();
    EXPECT_EQ(console.takeKey(0), 0);
    EXPECT_FALSE(console.waitForKey(0));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

    start = steady_clock::now();
    EXPECT_EQ(console.takeKey(120), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(110));

    // The key is written while the main thread is already waiting. The pipe stays open, so the
    // wait ends through the key and not through the end of input.
    std::thread typist([this] {
        std::this_thread::sleep_for(milliseconds(50));
        type("k", false);
    });
    EXPECT_EQ(console.takeKey(Console::infiniteWait), 'k');
    typist.join();
}

// A console on a pseudo-terminal: the terminal mode. The test plays the terminal: it
// answers the cursor report and collects everything painted.
struct TerminalModeConsole : ::testing::Test {
    // The test holds the master side and plays the terminal; the console gets the slave side as
    // its input and output.
    int master = -1, slave = -1;
    struct termios originalModes = {};
    // Set by the test's thread and read by the terminal thread, hence atomic. The collected text
    // is shared between the two as well and is touched under the lock.
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::string screen;
    std::thread terminal;
    TerminalConsole console;

    void openConsole(int columns, int rows, const char* cursorAnswer)
    {
        struct winsize size = {};
        size.ws_col = uint16_t(columns);
        size.ws_row = uint16_t(rows);
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        // Taken before the console opens, as the state that must be restored in the end.
        ASSERT_EQ(tcgetattr(slave, &originalModes), 0);
        // The thread starts before the console opens, so that a cursor query finds someone to
        // answer it.
        terminal = std::thread([this, cursorAnswer] {
            bool answered = false;
            while (!stop) {
                struct pollfd p = {master, POLLIN, 0};
                // The short wait brings the loop back to look at the stop flag even when nothing
                // is painted.
                if (poll(&p, 1, 10) <= 0) continue;
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard<std::mutex> hold(lock);
                screen.append(buffer, size_t(n));
                // The search covers everything collected, since a query may arrive split over two
                // reads. The query stays in that text, so the flag is needed to answer it just
                // once.
                if (!answered && screen.find("\x1b[6n") != std::string::npos) {
                    answered = true;
                    ASSERT_EQ(write(master, cursorAnswer, strlen(cursorAnswer)), ssize_t(strlen(cursorAnswer)));
                }
            }
        });
        console.inputHandle = slave;
        console.outputHandle = slave;
        console.open(80, 25);
    }
    void TearDown() override
    {
        // The terminal thread still runs here and reads what the console writes on closing. Then
        // it is stopped and joined, and only after that are the descriptors it uses closed.
        console.restoreTextMode();
        stop = true;
        if (terminal.joinable()) terminal.join();
        close(master);
        close(slave);
    }
    void press(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits until the keyboard thread has read every byte pressed.
    void settle()
    {
        // Starts at 1 so that the loop is entered. It asks for the unread bytes every 5 ms, for 2
        // seconds at most.
        int unread = 1;
        for (int i = 0; i < 400 && unread > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(ioctl(slave, FIONREAD, &unread), 0);
        }
        // The last bytes have been read but may not be decoded yet; the pause gives the keyboard
        // thread time to queue them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Waits for the painting to reach the terminal, then gives all of it.
    std::string seen(const std::string& expected)
    {
        // Gives up after about a second and returns what has arrived, so the caller's own check
        // fails and not the wait.
        for (int i = 0; i < 200; ++i) {
            {
                // The inner block frees the lock before the sleep, or the terminal thread could
                // not add text meanwhile.
                std::lock_guard<std::mutex> hold(lock);
                if (screen.find(expected) != std::string::npos) return screen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> hold(lock);
        return screen;
    }
};

TEST_F(TerminalModeConsole, ASmallerTerminalGivesASmallerImageAndTheCursorComesFromTheTerminal)
{
    // The console asks for 80 by 25 and gets the smaller of each: 60 columns and 25 rows. The
    // report names the row first and counts from 1, so 3;5 becomes column 4, row 2.
    openConsole(60, 40, "\x1b[3;5R");
    EXPECT_FALSE(console.inTranscriptMode());
    EXPECT_EQ(console.columns, 60);
    EXPECT_EQ(console.rows, 25);
    int column = -1, row = -1;
    console.readCursor(column, row);
    EXPECT_EQ(column, 4);
    EXPECT_EQ(row, 2);
}

TEST_F(TerminalModeConsole, PaintsChangedRowsInColourAndPlacesTheCursor)
{
    openConsole(80, 25, "\x1b[1;1R");
    put(console, 0, 3, "X", 0x1E);
    put(console, 1, 3, "\x03", 0x1E);
    console.setCursor(2, 3);
    const std::string painted = seen("\x1b[4;3H");
    // Attribute 1E is bright yellow on blue, 93 and 44 in the terminal's colour numbers, and byte
    // 03 is shown as a heart. Row 3 of the image is row 4 on the terminal, which counts from 1.
    EXPECT_NE(painted.find("\x1b[4;1H\x1b[0;93;44mX♥\x1b[0;37;40m "), std::string::npos) << painted;
    EXPECT_NE(painted.find("\x1b[4;3H\x1b[?25h"), std::string::npos);
    // Rows the program never touched still show what was there.
    EXPECT_EQ(painted.find("\x1b[1;1H\x1b[0;37;40m"), std::string::npos);
}

TEST_F(TerminalModeConsole, ScrollingMovesTheTerminalsRowsWithTheImage)
{
    // With the cursor on terminal row 30 the image of 25 rows covers rows 6 to 30, and the cursor
    // is on its last row, 24.
    openConsole(80, 40, "\x1b[30;1R");  // cursor below the image's height: the image ends on its row
    int column = -1, row = -1;
    console.readCursor(column, row);
    EXPECT_EQ(row, 24);
    console.scrollUp();
    console.refresh();
    // The scroll region is limited to the image, moved by one line and then reset, so the five
    // rows above the image stay where they are.
    EXPECT_NE(seen("S\x1b[r").find("\x1b[6;30r\x1b[1S\x1b[r"), std::string::npos);
}

TEST_F(TerminalModeConsole, KeysArriveDecodedInOrder)
{
    openConsole(80, 25, "\x1b[1;1R");
    press("a\x1bOP\x01\x1b[1;3H\x7f\r");
    std::vector<uint16_t> keys;
    // The keys are decoded on another thread, so each take allows up to 2 seconds for its key to
    // arrive.
    for (int i = 0; i < 6; ++i) keys.push_back(console.takeKey(2000));
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x61, 0x0170, 0x0401, 0x0B24, 8, 13}));
    EXPECT_EQ(console.takeKey(0), 0);
    EXPECT_FALSE(console.waitForKey(0));
}

TEST_F(TerminalModeConsole, AFullQueueDropsFurtherKeysAndResetEmptiesIt)
{
    openConsole(80, 25, "\x1b[1;1R");
    press(std::string(300, 'q'));
    // The bytes must be read before the first key is taken; otherwise taking would make room in
    // the queue while input still comes in. Of the 300 keys 256 fit and 44 are lost.
    settle();
    int taken = 0;
    while (console.takeKey(0) != 0) ++taken;
    EXPECT_EQ(taken, 256);

    press("zz");
    EXPECT_TRUE(console.waitForKey(2000));
    // Both keys have to be in the queue before it is emptied, or the second could arrive after the
    // discard and be taken below.
    settle();
    console.discardKeys();
    EXPECT_EQ(console.takeKey(0), 0);
}

TEST_F(TerminalModeConsole, TheTerminalIsHandedBackAsItWasFound)
{
    openConsole(80, 25, "\x1b[1;1R");
    struct termios during = {};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    // Shows that the console did change the modes; without this the comparison after closing would
    // prove nothing.
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    console.restoreTextMode();
    struct termios after = {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, originalModes.c_lflag);
    EXPECT_EQ(after.c_iflag, originalModes.c_iflag);
    EXPECT_EQ(0, memcmp(after.c_cc, originalModes.c_cc, sizeof after.c_cc));
    // These sequences restore plain colours, automatic line wrap and a visible cursor.
    const std::string painted = seen("\x1b[0m\x1b[?7h\x1b[?25h");
    EXPECT_NE(painted.find("\x1b[0m\x1b[?7h\x1b[?25h"), std::string::npos);
}

}  // namespace

}  // namespace tessaline
