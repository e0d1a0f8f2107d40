// The general calls that serve the screen, the keyboard and the clock, and those that
// only flip a switch of the machine.
#include "services/ConsoleCalls.h"

#include <cstdio>
#include <cstring>

#include "console/Console.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// Throws rather than returning null, so the callers here use the result unchecked.
Console& consoleOf(TerminalMachine& machine)
{
    if (machine.services->console == nullptr) throw FatalError("No console attached to the machine");
    return *machine.services->console;
}

}  // namespace

// The cursor variables must be set before refreshScreen, which places the console's cursor from
// them.
void clearScreen(TerminalMachine& m)
{
    consoleOf(m).clear();
    m.setSysByte(SysVar::CursorX, 1);
    m.setSysByte(SysVar::CursorY, 1);
    refreshScreen(m);
}

// The program's cursor counts from 1 and the console's from 0, so position 1,1 becomes 0,0.
void refreshScreen(TerminalMachine& m)
{
    consoleOf(m).setCursor(m.sysByte(SysVar::CursorX) - 1, m.sysByte(SysVar::CursorY) - 1);
}

// No key gives the empty string; a code of 256 or more gives its low byte, then its high byte.
void readKey(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    const uint16_t key = consoleOf(m).takeKey(0);
    uint16_t n = 0;
    if (key != 0) {
        // A code of 0x4B00 gives the two bytes 0x00 and 0x4B, so a first byte of 0 announces a
        // second one.
        m.stringBuffer[n++] = uint8_t(key);
        if (key >= 256) m.stringBuffer[n++] = uint8_t(key >> 8);
    }
    m.assignString(target, n);
}

// The executor's machine offers no image service.
void imageServiceCall(TerminalMachine& m) { m.raisePCodeError(pcNotImplemented); }

// Sets the flag in the same encryption state that sendCardFileCommand hands to the reader with
// each exchange.
void encryptionOn(TerminalMachine& m) { m.services->encryption.encryptionEnabled = 1; }

void encryptionOff(TerminalMachine& m) { m.services->encryption.encryptionEnabled = 0; }

void overflowCheckOn(TerminalMachine& m) { m.overflowCheck = true; }

void overflowCheckOff(TerminalMachine& m) { m.overflowCheck = false; }

// The fixed width rests on the remainders: each number is cut to the digits its field has, and the
// name indexes stay inside their tables because they are made unsigned first. For example, tm_year
// 124 prints as 2024.
void formatDateTime(const std::tm& time, char (&text)[25])
{
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char full[64] = {};
    snprintf(full, sizeof full, "%s %s %02d %02d:%02d:%02d %4d", weekdays[unsigned(time.tm_wday) % 7],
             months[unsigned(time.tm_mon) % 12], time.tm_mday % 100, time.tm_hour % 100, time.tm_min % 100,
             time.tm_sec % 100, (time.tm_year + 1900) % 10000);
    // Three letters, three letters, two digits, the eight of the time and four for the year, with
    // four spaces between them, make the 24 bytes copied.
    std::memcpy(text, full, 24);
    text[24] = 0;
}

void dateTimeText(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    const std::time_t now = std::time(nullptr);
    char text[25] = {};
    // If the local time cannot be had, text keeps its zeros and the program receives 24 NUL bytes,
    // so the length stays 24 either way.
    if (const std::tm* local = std::localtime(&now)) formatDateTime(*local, text);
    std::memcpy(m.stringBuffer, text, 24);
    m.assignString(target, 24);
}

}  // namespace tessaline
