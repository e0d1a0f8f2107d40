// Text output and line input at the program's cursor, the keyboard items of the input
// statement, and the console calls, on a transcript console fed through pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "console/TerminalConsole.h"
#include "services/ConsoleCalls.h"
#include "services/ConsoleText.h"
#include "support/TestMachine.h"

namespace tessaline {

namespace {

struct ConsoleText : ::testing::Test {
    TestMachine machine;
    TerminalConsole console;
    // -1 marks an end that is not open, either because SetUp failed early or because type() has
    // closed it; TearDown skips those.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};

    void SetUp() override
    {
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(output), 0);
        // The console keeps the write end open, so a drained pipe never reports end of file.
        // Without O_NONBLOCK the last read in transcript() would hang instead of returning -1.
        fcntl(output[0], F_SETFL, O_NONBLOCK);
        console.inputHandle = input[0];
        console.outputHandle = output[1];
        console.open(80, 25);
        machine.services->console = &console;
        machine.setSysByte(SysVar::ForeColor, 7);
        machine.setSysByte(SysVar::BackColor, 0);
    }
    void TearDown() override
    {
        // The console goes back to its old mode while the descriptors it was given are still open.
        console.restoreTextMode();
        for (int fd : {input[0], input[1], output[0], output[1]})
            if (fd >= 0) close(fd);
    }

    // Cursor positions count from 1 and are stored as bytes, whereas console.cell counts from 0:
    // cursor (80, 1) is cell (79, 0).
    void cursorAt(int x, int y)
    {
        machine.setSysByte(SysVar::CursorX, uint8_t(x));
        machine.setSysByte(SysVar::CursorY, uint8_t(y));
    }
    int x() const { return machine.sysByte(SysVar::CursorX); }
    int y() const { return machine.sysByte(SysVar::CursorY); }

    void print(const std::string& text)
    {
        std::memcpy(machine.stringBuffer, text.data(), text.size());
        consoleWrite(machine, uint16_t(text.size()));
    }
    // Row r (0-based) of the image, trailing blanks removed.
    std::string row(int r)
    {
        std::string text;
        for (int c = 0; c < console.columns; ++c) text += char(console.cell(c, r)[0]);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    void type(const std::string& keys)
    {
        ASSERT_EQ(write(input[1], keys.data(), keys.size()), ssize_t(keys.size()));
        close(input[1]);
        input[1] = -1;
    }
    std::string transcript()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        return text;
    }
    void setLine(const std::string& text)
    {
        std::memcpy(machine.stringBuffer, text.data(), text.size());
        machine.stringBuffer[text.size()] = 0;
        machine.services->lineInputLength = uint16_t(text.size());
    }
    std::string line()
    {
        return std::string(reinterpret_cast<char*>(machine.stringBuffer), machine.services->lineInputLength);
    }
};

TEST_F(ConsoleText, WritesInTheProgramsColoursAndWrapsAtTheRightEdge)
{
    // The expected attribute 0x1E is background 1 in the high half and 0xE, the low half of this
    // foreground, below it.
    machine.setSysByte(SysVar::ForeColor, 0x1E);  // only the low four bits count
    machine.setSysByte(SysVar::BackColor, 0x01);
    cursorAt(80, 1);
    print("ab");
    EXPECT_EQ(console.cell(79, 0)[0], 'a');
    EXPECT_EQ(console.cell(79, 0)[1], 0x1E);
    EXPECT_EQ(console.cell(0, 1)[0], 'b');
    EXPECT_EQ(x(), 2);
    EXPECT_EQ(y(), 2);

    cursorAt(0, 0);  // a zero cursor counts as the first column and row
    print("\r\n!");  // line ends are characters like any other
    // The three characters fill columns 1 to 3, 76 blanks follow, and the "a" printed earlier is
    // still in column 80.
    EXPECT_EQ(row(0), std::string("\r\n!") + std::string(76, ' ') + "a");
    EXPECT_EQ(x(), 4);
}

TEST_F(ConsoleText, ANewLineOnTheLastRowScrollsOnce)
{
    cursorAt(1, 1);
    print("top");
    cursorAt(5, 25);
    print("bottom");
    consoleNewLine(machine);
    EXPECT_EQ(x(), 1);
    EXPECT_EQ(y(), 25);
    EXPECT_EQ(row(23), "    bottom");
    EXPECT_EQ(row(24), "");
    // A row reaches the transcript when it scrolls off the top, with its trailing blanks dropped.
    // "bottom" is still on the screen, so it is absent here.
    EXPECT_EQ(transcript(), "top\n");

    cursorAt(1, 200);  // far below: at most one screen scrolls away
    consoleNewLine(machine);
    EXPECT_EQ(y(), 25);
    // All 25 rows leave: 23 empty ones, then "bottom" from row(23), then the empty last row.
    EXPECT_EQ(transcript(), std::string(23, '\n') + "    bottom\n\n");
}

TEST_F(ConsoleText, WritingPastTheLastRowScrolls)
{
    cursorAt(1, 1);
    for (int i = 1; i <= 30; ++i) {
        print("line " + std::to_string(i));
        consoleNewLine(machine);
    }
    EXPECT_EQ(row(0), "line 7");
    EXPECT_EQ(row(23), "line 30");
    EXPECT_EQ(y(), 25);
    EXPECT_EQ(transcript(), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n");
}

TEST_F(ConsoleText, ZonesStartEveryFourteenColumns)
{
    // Zones begin at columns 1, 15, 29, 43, 57 and 71. From 71 and 79 the cursor stops at 81, one
    // past the edge and still on row 3; from 80 it goes to the start of row 4.
    const struct {
        int from, toX, toY;
    } cases[] = {{1, 15, 3}, {3, 15, 3}, {14, 15, 3}, {15, 29, 3}, {57, 71, 3}, {71, 81, 3}, {79, 81, 3}, {80, 1, 4}};
    for (const auto& c : cases) {
        cursorAt(c.from, 3);
        consoleNextZone(machine);
        EXPECT_EQ(x(), c.toX) << "from column " << c.from;
        EXPECT_EQ(y(), c.toY) << "from column " << c.from;
    }
}

TEST_F(ConsoleText, TabsMoveRightOrStartANewRow)
{
    cursorAt(10, 2);
    print("X");
    cursorAt(10, 2);
    // Column 5 lies left of the cursor, so the move is made on the next row.
    consoleTab(machine, 5);
    EXPECT_EQ(x(), 5);
    EXPECT_EQ(y(), 3);
    EXPECT_EQ(row(2), "");
    consoleTab(machine, 30);
    EXPECT_EQ(x(), 30);
    // A tab to the column the cursor is already in moves nothing and starts no row.
    consoleTab(machine, 30);
    EXPECT_EQ(x(), 30);
    EXPECT_EQ(y(), 3);
    cursorAt(1, 5);
    consoleTab(machine, 100);  // past the edge: the spaces wrap
    // Going from column 1 to 100 takes 99 spaces: 80 fill row 5 and 19 go on row 6, leaving the
    // cursor in column 20.
    EXPECT_EQ(x(), 20);
    EXPECT_EQ(y(), 6);
}

TEST_F(ConsoleText, TheLineEditorEchoesAndBackspaceRestoresTheCellsItUncovers)
{
    machine.setSysByte(SysVar::ForeColor, 0x25);  // the editor keeps all bits of ForeColor
    machine.setSysByte(SysVar::BackColor, 0x01);
    cursorAt(3, 4);
    for (int c = 0; c < 10; ++c) console.cell(c, 3)[0] = '.';
    // Both input lines are queued at once because type() closes the pipe. In the first, "\x01\xff"
    // adds one character in total, since the single backspace after it leaves "ac".
    type(
        "ab\bc\x01\xff\b\r"
        "abc\b\b\r");
    consoleLineInput(machine);
    EXPECT_EQ(line(), "ac");
    EXPECT_EQ(machine.stringBuffer[2], 0);
    EXPECT_EQ(row(3), "..ac......");  // as the row was when this input began
    // Background 1 gives 0x10, which with the unmasked 0x25 makes 0x35; consoleWrite would have
    // used 0x15. The next cell, whose character was erased, has its old attribute 0x07 back.
    EXPECT_EQ(console.cell(3, 3)[1], 0x35);
    EXPECT_EQ(console.cell(4, 3)[1], 0x07);
    EXPECT_EQ(x(), 1);
    EXPECT_EQ(y(), 5);

    // The second input types over the first one's text. Its two backspaces put back the "c" and
    // the dot, so the row still shows "ac" although the line is just "a".
    cursorAt(3, 4);
    consoleLineInput(machine);
    EXPECT_EQ(line(), "a");
    EXPECT_EQ(row(3), "..ac......");  // as the row was when this input began
}

TEST_F(ConsoleText, TheLineEndsAtTheRightEdge)
{
    // Only columns 79 and 80 are left, so "c" and "d" are dropped. The return then scrolls the
    // last row up to row(23).
    cursorAt(79, 25);
    type("abcd\r");
    consoleLineInput(machine);
    EXPECT_EQ(line(), "ab");
    EXPECT_EQ(row(23), std::string(78, ' ') + "ab");
    EXPECT_EQ(y(), 25);
}

TEST_F(ConsoleText, LineInputBelowTheScreenScrollsFirst)
{
    // Column 81 is past the edge, so input starts on a fresh row, which scrolls the screen once;
    // the return scrolls again and lifts "z" to row(23).
    cursorAt(81, 25);
    type("z\r");
    consoleLineInput(machine);
    EXPECT_EQ(line(), "z");
    EXPECT_EQ(row(23), "z");
}

// A successful call removes the number, the blanks after it and at most one comma, then moves the
// rest to the front of the buffer. The blank after the comma stays, as in " 34 x".
TEST_F(ConsoleText, KeyboardLongsAreTakenFromTheLineOneByOne)
{
    int32_t value = 0;
    setLine(" 12 , 34 x");
    ASSERT_TRUE(keyboardInputLong(machine, value));
    EXPECT_EQ(value, 12);
    EXPECT_EQ(line(), " 34 x");
    ASSERT_TRUE(keyboardInputLong(machine, value));
    EXPECT_EQ(value, 34);
    EXPECT_EQ(line(), "x");
    EXPECT_FALSE(keyboardInputLong(machine, value));

    // A refused line is left whole. A semicolon is no separator, a fraction stays behind as ".9",
    // and numbers out of range are clamped to the nearest 32-bit limit.
    const struct {
        const char* text;
        bool ok;
        int32_t value;
        const char* rest;
    } cases[] = {
        {"-15", true, -15, ""},
        {"7,8", true, 7, "8"},
        {"7 ;8", true, 7, ";8"},
        {"- 5", false, 0, "- 5"},
        {"", false, 0, ""},
        {"abc", false, 0, "abc"},
        {"3.9", true, 3, ".9"},
        {"99999999999", true, 2147483647, ""},
        {"-99999999999", true, -2147483647 - 1, ""},
    };
    for (const auto& c : cases) {
        setLine(c.text);
        value = 0;
        EXPECT_EQ(keyboardInputLong(machine, value), c.ok) << c.text;
        // The value is compared only on success; what a refused call leaves in it is not pinned
        // down.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(line(), c.rest) << c.text;
    }
}

TEST_F(ConsoleText, KeyboardRealsTakeNoSign)
{
    float value = 0;
    setLine("-1.5");
    EXPECT_FALSE(keyboardInputReal(machine, value));
    // Unlike the sign, leading blanks and an exponent are accepted: 1.5e2 is 150. The comma is
    // used up as it is for longs.
    setLine("  1.5e2 , 7");
    ASSERT_TRUE(keyboardInputReal(machine, value));
    EXPECT_EQ(value, 150.0f);
    EXPECT_EQ(line(), " 7");
    setLine("0.1");
    ASSERT_TRUE(keyboardInputReal(machine, value));
    EXPECT_EQ(value, 0.1f);
}

// A console that hands out one given key, for the calls that read keys.
struct OneKeyConsole : Console {
    uint16_t key = 0;
    void pollInput() override {}
    bool waitForKey(uint32_t) override { return key != 0; }
    uint16_t takeKey(uint32_t) override { return std::exchange(key, 0); }
    void refresh() override {}
    void setCursor(int, int) override {}
};

TEST_F(ConsoleText, ReadKeyGivesNoneOneOrTwoCharacters)
{
    OneKeyConsole keys;
    machine.services->console = &keys;
    const uint16_t variable = 0x2000;
    const struct {
        // The low byte is stored first: 0x0170 becomes 0x70, 0x01. Texts holding a zero are built
        // with an explicit length, as a plain literal would end there.
        uint16_t key;
        std::string text;
    } cases[] = {{0, std::string("\0\0", 2)}, {'A', std::string("A\0", 2)}, {0x0170, "\x70\x01"}, {0x0B24, "\x24\x0B"}};
    for (const auto& c : cases) {
        keys.key = c.key;
        // The 0xEE fill shows that readKey itself writes both bytes, zeros included.
        std::memset(machine.dataMemory + variable, 0xEE, 2);
        machine.pushStringRef(2, variable);
        readKey(machine);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(machine.dataMemory + variable), 2), c.text) << c.key;
        EXPECT_EQ(machine.sp, 0);
    }
}

TEST_F(ConsoleText, ClearScreenBlanksTheImageAndHomesTheCursor)
{
    machine.setSysByte(SysVar::BackColor, 4);
    cursorAt(1, 1);
    print("old text");
    clearScreen(machine);
    EXPECT_EQ(row(0), "");
    // Cleared cells get attribute 0x07 even though the program's background is 4.
    EXPECT_EQ(console.cell(0, 0)[1], 0x07);
    EXPECT_EQ(x(), 1);
    EXPECT_EQ(y(), 1);
    // The old text is kept in the transcript, but the blank rows below it add no lines, unlike
    // blank rows that scroll away.
    EXPECT_EQ(transcript(), "old text\n");
}

TEST_F(ConsoleText, DateAndTimeAreTwentyFourCharacters)
{
    std::tm time = {};
    // std::tm counts years from 1900 and months from 0, so month 2 is March.
    time.tm_year = 2026 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 1;
    time.tm_wday = 0;
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 3;
    char text[25];
    formatDateTime(time, text);
    EXPECT_STREQ(text, "Sun Mar 01 09:05:03 2026");

    const uint16_t variable = 0x2000;
    machine.pushStringRef(30, variable);
    dateTimeText(machine);
    // The clock's text is not known in advance, so only fixed places are checked: the blanks after
    // the weekday and before the year, and the zero after the 24 characters.
    EXPECT_EQ(machine.dataMemory[variable + 3], ' ');
    EXPECT_EQ(machine.dataMemory[variable + 19], ' ');
    EXPECT_EQ(machine.dataMemory[variable + 24], 0);
}

TEST_F(ConsoleText, SwitchCalls)
{
    overflowCheckOff(machine);
    EXPECT_FALSE(machine.overflowCheck);
    overflowCheckOn(machine);
    EXPECT_TRUE(machine.overflowCheck);
    encryptionOff(machine);
    EXPECT_EQ(machine.services->encryption.encryptionEnabled, 0);
    encryptionOn(machine);
    EXPECT_EQ(machine.services->encryption.encryptionEnabled, 1);
    EXPECT_EQ(machine.errorOf([&] { imageServiceCall(machine); }), pcNotImplemented);
}

}  // namespace

}  // namespace tessaline
