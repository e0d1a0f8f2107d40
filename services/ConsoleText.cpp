#include "services/ConsoleText.h"

#include <cstring>
#include <limits>
#include <vector>

#include "console/Console.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"
#include "vm/RealText.h"

namespace tessaline {

namespace {

Console& consoleOf(TerminalMachine& machine)
{
    if (machine.services->console == nullptr) throw FatalError("No console attached to the machine");
    return *machine.services->console;
}

int cursorX(const TerminalMachine& m) { return m.sysByte(SysVar::CursorX); }
int cursorY(const TerminalMachine& m) { return m.sysByte(SysVar::CursorY); }
void setCursorX(TerminalMachine& m, int x) { m.setSysByte(SysVar::CursorX, uint8_t(x)); }
void setCursorY(TerminalMachine& m, int y) { m.setSysByte(SysVar::CursorY, uint8_t(y)); }

// A cursor coordinate of 0 is taken as 1, because the cell lookup subtracts 1 from both.
void writeBytes(TerminalMachine& machine, const uint8_t* bytes, int n)
{
    Console& console = consoleOf(machine);
    if (cursorX(machine) == 0) setCursorX(machine, 1);
    if (cursorY(machine) == 0) setCursorY(machine, 1);
    // The background fills the high four bits and the foreground the low four: background 1 with
    // foreground 7 gives 0x17.
    const uint8_t attribute =
        uint8_t(machine.sysByte(SysVar::BackColor) * 16 + (machine.sysByte(SysVar::ForeColor) & 15));
    for (int i = 0; i < n; ++i) {
        // Tested before each byte rather than after it, so text that ends exactly in the last
        // column of the last row does not scroll the screen.
        if (cursorX(machine) > console.columns || cursorY(machine) > console.rows) consoleNewLine(machine);
        uint8_t* cell = console.cell(cursorX(machine) - 1, cursorY(machine) - 1);
        cell[0] = bytes[i];
        cell[1] = attribute;
        setCursorX(machine, cursorX(machine) + 1);
    }
}

// Goes out in pieces of at most 256, the size of the shared block: 600 spaces are written as 256,
// 256 and 88. Zero or less writes nothing.
void writeSpaces(TerminalMachine& machine, int n)
{
    static const std::vector<uint8_t> spaces(256, ' ');
    while (n > 0) {
        const int chunk = n < 256 ? n : 256;
        writeBytes(machine, spaces.data(), chunk);
        n -= chunk;
    }
}

bool isWhiteSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The keyboard line as the input items consume it.
struct KeyboardLine {
    TerminalMachine& machine;

    char* text() { return reinterpret_cast<char*>(machine.stringBuffer); }
    size_t length() const { return machine.services->lineInputLength; }
    uint8_t at(size_t i) const { return i < length() ? machine.stringBuffer[i] : 0; }

    void removeFront(size_t n)
    {
        if (n > length()) n = length();
        std::memmove(machine.stringBuffer, machine.stringBuffer + n, length() - n);
        machine.services->lineInputLength = uint16_t(length() - n);
        machine.stringBuffer[machine.services->lineInputLength] = 0;
    }
    void removeLeadingWhiteSpace()
    {
        size_t i = 0;
        while (i < length() && isWhiteSpace(at(i))) ++i;
        removeFront(i);
    }
    // After a number of the given length: its trailing white space, and a ',' after that.
    void removeNumber(size_t numberLength)
    {
        size_t i = numberLength;
        while (i < length() && isWhiteSpace(at(i))) ++i;
        if (at(i) == ',') ++i;
        removeFront(i);
    }
};

}  // namespace

void consoleWrite(TerminalMachine& machine, uint16_t n) { writeBytes(machine, machine.stringBuffer, n); }

void consoleNewLine(TerminalMachine& machine)
{
    Console& console = consoleOf(machine);
    setCursorX(machine, 1);
    int y = cursorY(machine);
    if (y == 0) y = 1;
    ++y;
    // Bounds the loop below to one screen height of scrolls, however far down the program set
    // CursorY. With 25 rows, a CursorY of 200 becomes 50, and 25 scrolls bring the cursor to row
    // 25.
    if (y > 2 * console.rows) y = 2 * console.rows;
    setCursorY(machine, y);
    while (cursorY(machine) > console.rows) consoleScroll(machine);
}

void consoleScroll(TerminalMachine& machine)
{
    // The cursor moves up with the text, which is also what ends the loop in consoleNewLine.
    setCursorY(machine, cursorY(machine) - 1);
    consoleOf(machine).scrollUp();
}

void consoleNextZone(TerminalMachine& machine)
{
    const int columns = consoleOf(machine).columns;
    if (cursorX(machine) == 0) setCursorX(machine, 1);
    if (cursorY(machine) == 0) setCursorY(machine, 1);
    const int x = cursorX(machine);
    if (x >= columns) {
        consoleNewLine(machine);
        return;
    }
    // The distance to the next zone start: column 1 gives 14 and leads to 15, column 14 gives 1
    // and leads to 15 too. Near the edge it is cut to fill the row: with 80 columns, column 71
    // gives 10, and the cursor rests at 81 until the next byte wraps.
    int n = 14 - (x + 13) % 14;
    if (x + n > columns) n = columns + 1 - x;
    writeSpaces(machine, n);
}

void consoleTab(TerminalMachine& machine, int column)
{
    // After the new line the cursor is in column 1, so from column 20 a tab to 5 writes four
    // spaces on the next row. A tab to the current column writes nothing.
    if (column < cursorX(machine)) consoleNewLine(machine);
    writeSpaces(machine, column - cursorX(machine));
}

void consoleLineInput(TerminalMachine& machine)
{
    Console& console = consoleOf(machine);
    if (cursorX(machine) == 0) setCursorX(machine, 1);
    if (cursorX(machine) > console.columns) {
        setCursorX(machine, 1);
        setCursorY(machine, cursorY(machine) + 1);
    }
    if (cursorY(machine) == 0) setCursorY(machine, 1);
    if (cursorY(machine) > console.rows) {
        setCursorY(machine, console.rows + 1);
        consoleScroll(machine);
    }

    uint16_t length = 0;
    const int row = cursorY(machine) - 1;
    const std::vector<uint8_t> before(console.cell(0, row), console.cell(0, row) + 2 * console.columns);
    for (;;) {
        console.setCursor(cursorX(machine) - 1, row);
        const uint16_t key = console.takeKey(Console::infiniteWait);
        if (key == 8) {
            if (length == 0) continue;
            --length;
            setCursorX(machine, cursorX(machine) - 1);
            const int column = cursorX(machine) - 1;
            std::memcpy(console.cell(column, row), before.data() + 2 * column, 2);
        } else if (key == 13) {
            break;
        } else if (key >= 255 || cursorX(machine) > console.columns) {
            continue;  // not a character, or the row is full
        } else {
            machine.stringBuffer[length++] = uint8_t(key);
            uint8_t* cell = console.cell(cursorX(machine) - 1, row);
            cell[0] = uint8_t(key);
            cell[1] = uint8_t(machine.sysByte(SysVar::BackColor) * 16 | machine.sysByte(SysVar::ForeColor));
            setCursorX(machine, cursorX(machine) + 1);
        }
    }
    machine.stringBuffer[length] = 0;
    machine.services->lineInputLength = length;
    consoleNewLine(machine);
    console.setCursor(cursorX(machine) - 1, cursorY(machine) - 1);
}

// Takes an optional '-' and digits; a '+' is not accepted. When it returns false, value is
// untouched and the line has lost only its leading white space.
bool keyboardInputLong(TerminalMachine& machine, int32_t& value)
{
    KeyboardLine line{machine};
    line.removeLeadingWhiteSpace();
    size_t i = line.at(0) == '-' ? 1 : 0;
    const size_t firstDigit = i;
    int64_t magnitude = 0;
    // Digits past the limit are still consumed but no longer added, so the 64-bit magnitude cannot
    // overflow. For "99999999999" it stops at 9999999999, and the value becomes 2147483647.
    for (; line.at(i) >= '0' && line.at(i) <= '9'; ++i)
        if (magnitude <= std::numeric_limits<int32_t>::max()) magnitude = magnitude * 10 + (line.at(i) - '0');
    if (i == firstDigit) return false;
    // Beyond the long range the value stops at the largest long of its sign.
    const int64_t signedValue = firstDigit ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    else if (signedValue < std::numeric_limits<int32_t>::min())
        value = std::numeric_limits<int32_t>::min();
    else
        value = int32_t(signedValue);
    line.removeNumber(i);
    return true;
}

bool keyboardInputReal(TerminalMachine& machine, float& value)
{
    KeyboardLine line{machine};
    line.removeLeadingWhiteSpace();
    const size_t count = scanRealText(line.text());
    if (count == 0) return false;
    char number[256];
    // The number is copied out so that it can have its own NUL: in the line a comma or more items
    // may follow it directly.
    std::memcpy(number, line.text(), count);
    number[count] = 0;
    value = textToReal(number);
    line.removeNumber(count);
    return true;
}

}  // namespace tessaline
