#include "services/TraceLog.h"

#include <cstdarg>
#include <cstdio>

#include "card/CardIoObserver.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

FILE* traceLog = nullptr;
std::string traceLogName;
int lastPort = -1;
bool writeFailed = false;

void traceWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

void traceWrite(const char* format, ...)
{
    if (writeFailed || !traceLog) return;
    va_list args;
    va_start(args, format);
    int written = vfprintf(traceLog, format, args);
    va_end(args);
    // Each line goes out whole, so that the log is complete whatever ends the process.
    if (written >= 0 && format[0] == '\n') written = fflush(traceLog);
    if (written < 0 || ferror(traceLog)) {
        writeFailed = true;
        throw FileException(FileError::writeFailed);
    }
}

}  // namespace

void traceCardIO(int port, const uint8_t* bytes, uint16_t count, int kind)
{
    if (port != lastPort) {
        lastPort = port;
        traceWrite("Port %d\n", port);
    }
    static const char* const prefixes[] = {"ATR:", "->", "<-"};
    traceWrite("%s", kind >= 0 && kind <= 2 ? prefixes[kind] : "");
    for (uint16_t i = 0; i < count; ++i) traceWrite(" %02X", bytes[i]);
    traceWrite("\n");
}

namespace {

struct TraceLogObserver final : CardIoObserver {
    void cardIo(int port, const uint8_t* bytes, uint16_t count, int kind) override
    {
        traceCardIO(port, bytes, count, kind);
    }
};

}  // namespace

CardIoObserver& traceLogObserver()
{
    static TraceLogObserver observer;
    return observer;
}

void openTraceLogFile(const char* name)
{
    if (traceLog) throw FileException(FileError::alreadyOpen);
    // A FIFO no one reads is a log that cannot be opened, not a wait for ever.
    traceLog = openOutputStream(localPath(name));
    if (!traceLog) throw FileException(FileError::cannotWrite);
    traceLogName = name;
}

void closeTraceLogFile()
{
    if (!traceLog) return;
    FILE* log = traceLog;
    traceLog = nullptr;
    if (fclose(log) != 0) throw FileException(FileError::closeFailed);
}

std::string closeTraceLogAtExit()
{
    if (!traceLog) return {};
    FILE* log = traceLog;
    traceLog = nullptr;
    return fclose(log) == 0 ? std::string() : traceLogName;
}

void openTraceLog(TerminalMachine& m)
{
    m.popStringToBuffer();
    closeTraceLogFile();
    openTraceLogFile(reinterpret_cast<const char*>(m.stringBuffer));
}

void closeTraceLog(TerminalMachine&) { closeTraceLogFile(); }

}  // namespace tessaline
