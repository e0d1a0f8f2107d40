/*
 * Formats card traffic as text lines in one stdio stream that TraceLog owns. All output passes
 * through write, which does nothing while no log is open. A failed write throws once and sets
 * writeFailed, which neither close nor open clears.
 */
#include "services/TraceLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

TraceLog::~TraceLog() { closeAtExit(); }

void TraceLog::write(const char* format, ...)
{
    if (writeFailed || !file) return;
    va_list args;
    va_start(args, format);
    int written = vfprintf(file, format, args);
    va_end(args);
    // Each line goes out whole, so that the log is complete whatever ends the process.
    if (written >= 0 && format[0] == '\n') written = fflush(file);
    if (written < 0 || ferror(file)) {
        writeFailed = true;
        throw FileException(FileError::writeFailed);
    }
}

void TraceLog::cardIo(int port, const uint8_t* bytes, uint16_t count, int kind)
{
    // Opening a log does not reset lastPort, so a new log gets no Port line until the port
    // changes.
    if (port != lastPort) {
        lastPort = port;
        write("Port %d\n", port);
    }
    static const char* const prefixes[] = {"ATR:", "->", "<-"};
    write("%s", kind >= 0 && kind <= 2 ? prefixes[kind] : "");
    for (uint16_t i = 0; i < count; ++i) write(" %02X", bytes[i]);
    // This format starts with a newline, which is what makes write flush the finished line.
    write("\n");
}

void TraceLog::open(const char* fileName)
{
    if (file) throw FileException(FileError::alreadyOpen);
    // A FIFO no one reads is a log that cannot be opened, not a wait for ever.
    file = openOutputStream(localPath(fileName));
    if (!file) throw FileException(FileError::cannotWrite);
    name = fileName;
}

void TraceLog::close()
{
    if (!file) return;
    FILE* log = file;
    // fclose releases the stream even when it fails, so file is cleared first and a later close
    // cannot touch it again.
    file = nullptr;
    if (fclose(log) != 0) throw FileException(FileError::closeFailed);
}

std::string TraceLog::closeAtExit()
{
    if (!file) return {};
    FILE* log = file;
    file = nullptr;
    return fclose(log) == 0 ? std::string() : name;
}

void openTraceLog(TerminalMachine& m)
{
    m.popStringToBuffer();
    // open throws while a log is open; if this close fails, no new log starts.
    m.services->traceLog.close();
    m.services->traceLog.open(reinterpret_cast<const char*>(m.stringBuffer));
}

void closeTraceLog(TerminalMachine& m) { m.services->traceLog.close(); }

}  // namespace tessaline
