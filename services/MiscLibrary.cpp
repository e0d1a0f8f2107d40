#include "services/MiscLibrary.h"

#include <chrono>
#include <ctime>

#include "crypto/SessionCrc.h"
#include "platform/Shell.h"
#include "services/LibraryErrors.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The date-time record: year, month, day, hour, minute, second, millisecond, as words.
constexpr int recordSize = 14;

void libNow(TerminalMachine& m)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int milliseconds = int(duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local = {};
    if (const std::tm* t = std::localtime(&seconds)) local = *t;
    const int fields[7] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min,         local.tm_sec,     milliseconds};
    const uint16_t record = uint16_t(m.sp - recordSize);
    for (int i = 0; i < 7; ++i) m.writeWordAt(uint16_t(record + 2 * i), uint16_t(fields[i]));
}

// Seconds of a record read as local time with daylight saving time not in effect.
int64_t recordSeconds(const TerminalMachine& m, uint16_t record)
{
    auto field = [&](int i) { return int(int16_t(m.readWordAt(uint16_t(record + 2 * i)))); };
    std::tm t = {};
    t.tm_year = field(0) - 1900;
    t.tm_mon = field(1) - 1;
    t.tm_mday = field(2);
    t.tm_hour = field(3);
    t.tm_min = field(4);
    t.tm_sec = field(5);
    t.tm_isdst = 0;
    return int64_t(std::mktime(&t));
}

void libTimeDiff(TerminalMachine& m)
{
    const uint16_t a = uint16_t(m.sp - 28), b = uint16_t(m.sp - recordSize);
    const int64_t milliseconds = (recordSeconds(m, b) - recordSeconds(m, a)) * 1000 +
                                 int16_t(m.readWordAt(uint16_t(b + 12))) - int16_t(m.readWordAt(uint16_t(a + 12)));
    m.writeLongAt(uint16_t(m.sp - 32), uint32_t(milliseconds));
}

void libBeep(TerminalMachine& m)
{
    // The terminal bell has no pitch; the call still lasts as long as asked.
    ringTerminalBell();
    pauseMilliseconds(int32_t(m.readLongAt(uint16_t(m.sp - 4))));
}

void libShell(TerminalMachine& m)
{
    const StringRef command = m.readResolvedStringArg(uint16_t(m.sp - 3));
    for (unsigned i = 0; i < command.length; ++i) m.stringBuffer[i] = m.readByteAt(uint16_t(command.address + i));
    m.stringBuffer[command.length] = 0;
    static constexpr uint16_t codes[] = {0,
                                         libShellNotFound,
                                         libShellNoMemory,
                                         libShellArgumentsTooLong,
                                         libShellNotExecutable,
                                         libShellOther};  // indexed by ShellResult
    // The command may read what the program wrote.
    handOverLocalFiles(m);
    const ShellResult result = runShellCommand(reinterpret_cast<const char*>(m.stringBuffer));
    if (result != ShellResult::ok) m.setSysWord(SysVar::LibError, codes[uint8_t(result)]);
}

void libTime(TerminalMachine& m)
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    m.writeLongAt(uint16_t(m.sp - 4), uint32_t(seconds.count()));
}

// The data of the string descriptor at the top of the frame, in one piece.
unsigned frameString(const TerminalMachine& m, uint8_t* bytes)
{
    const StringRef data = m.readResolvedStringArg(uint16_t(m.sp - 3));
    for (unsigned i = 0; i < data.length; ++i) bytes[i] = m.readByteAt(uint16_t(data.address + i));
    return data.length;
}

void libCrc16(TerminalMachine& m)
{
    uint8_t bytes[256];
    const unsigned count = frameString(m, bytes);
    const uint16_t slot = uint16_t(m.sp - 5);
    m.writeWordAt(slot, SessionCrc16(m.readWordAt(slot), bytes, count));
}

void libCrc32(TerminalMachine& m)
{
    uint8_t bytes[256];
    const unsigned count = frameString(m, bytes);
    const uint16_t slot = uint16_t(m.sp - 7);
    m.writeLongAt(slot, SessionCrc32(m.readLongAt(slot), bytes, count));
}

}  // namespace

void miscLibrary(TerminalMachine& m, uint8_t function)
{
    switch (function) {
    case 100: return pauseMilliseconds(int32_t(m.readLongAt(uint16_t(m.sp - 4))));
    case 101: return libNow(m);
    case 102: return libTimeDiff(m);
    case 103: return libBeep(m);
    case 104: return libShell(m);
    case 105: return libTime(m);
    case 106: return libCrc16(m);
    case 107: return libCrc32(m);
    default: return readerLibraryFunction(m, function);
    }
}

}  // namespace tessaline
