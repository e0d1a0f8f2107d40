// Text output and line input on the screen at the program's cursor (CursorX, CursorY,
// 1-based) in the colours ForeColor and BackColor: what the print and input calls do when
// their file number is 0.
#pragma once

#include <cstdint>

namespace tessaline {

class TerminalMachine;

// Writes the first n bytes of stringBuffer at the cursor, wrapping at the right edge.
// Every byte is a character: only consoleNewLine ends a line.
void consoleWrite(TerminalMachine& machine, uint16_t n);
// Cursor to the start of the next row, scrolling when it passes the last.
void consoleNewLine(TerminalMachine& machine);
// Moves the image up one row (and the cursor with it).
void consoleScroll(TerminalMachine& machine);
// Advances to the next 14-column print zone (columns 1, 15, 29, 43, 57, 71).
void consoleNextZone(TerminalMachine& machine);
// Advances to a column (1..255), on the next row when it lies behind the cursor.
void consoleTab(TerminalMachine& machine, int column);
// Reads an edited line from the keyboard into stringBuffer (NUL-terminated) and
// lineInputLength, echoing it on the screen; Backspace restores the cells it uncovers.
void consoleLineInput(TerminalMachine& machine);

// Items of the input statement taken from the start of the keyboard line (stringBuffer,
// lineInputLength). Each removes the leading white space, then the number, the white space
// after it and a ',' separator; false when no number starts the line.
bool keyboardInputLong(TerminalMachine& machine, int32_t& value);
bool keyboardInputReal(TerminalMachine& machine, float& value);

}  // namespace tessaline
