#include "app/Driver.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "console/TerminalConsole.h"
#include "image/ImageLoader.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "services/MachineServices.h"
#include "services/ReaderMakers.h"
#include "services/SystemCalls.h"
#include "services/TraceLog.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The process's trace log outlives the machine that writes it; the machine is
// constructed before the console and destroyed after it.
TraceLog traceLog;
ServicedMachine machine{traceLog};
TerminalConsole console;
bool cleanedUp = false;
std::string lostWriteMessage;  // set by the clean-up when a file's last output was lost

// The port text of "QVPORT": leading blanks and a sign, then decimal digits up to the
// first other character; no digits gives 0.
uint8_t portFromText(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + uint32_t(*text - '0');
    return uint8_t(negative ? 0u - value : value);
}

// The stored setting is read before the console takes the terminal, so that a settings
// file reported as unreadable is seen on standard error and not painted over.
std::optional<uint32_t> storedPort()
{
    try {
        QVRegistry key(QVRegistry::currentUser, "Software\\Quorvantine\\TessalinePro", true, false);
        return key.readNumber("QVPORT");
    } catch (const QVRegistryException&) {
        // A missing or unusable registry setting leaves the port as it was.
        return std::nullopt;
    }
}

void setDefaultPort(std::optional<uint32_t> stored)
{
    machine.setSysByte(SysVar::ComPort, 1);
    if (stored) machine.setSysByte(SysVar::ComPort, uint8_t(*stored));
    if (const char* text = getenv("QVPORT")) machine.setSysByte(SysVar::ComPort, portFromText(text));
}

void startAndRun(int argc, char** argv, SerialLineMaker makeSerialLine)
{
    const char* imageName = argc > 0 ? argv[0] : "qvrun";
    ReaderFactories readers = executorReaders(makeSerialLine);
    readers.observer = &traceLog;
    machine.attached.useReaders(readers);
    try {
        loadImage(machine);
    } catch (const FileException& e) {
        loadErrorMessage(e.code, imageName, "Terminal");
    }
    const std::optional<uint32_t> stored = storedPort();
    console.open(80, 25);
    console.readCursor(console.cursorX, console.cursorY);
    machine.services->console = &console;
    machine.reset();
    ArgumentReader reader(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    storeParameters(machine, reader);
    setDefaultPort(stored);
    machine.run();
}

// A message for the user goes to standard output after the clean-up, so that it appears
// on the restored console; to standard error when standard output cannot take it.
void report(const char* format, const char* message)
{
    clearerr(stdout);
    if (printf(format, message) >= 0 && fflush(stdout) == 0) return;
    fprintf(stderr, format, message);
    fflush(stderr);
}

// Cleans up and ends the run: the fatal message when there is one (format and message,
// else null), then output lost as the files closed and a screen that could not be
// written, each told once. Any of them makes the exit code 1.
int finish(const char* format, const char* message)
{
    cleanUp();
    bool failed = format != nullptr;
    if (failed) report(format, message);
    if (!lostWriteMessage.empty()) {
        report("\nFatal error: %s\n", lostWriteMessage.c_str());
        failed = true;
    }
    // Standard output is what failed here, so only standard error can tell it; a fatal
    // error that was this same failure has been told already.
    const std::string& screen = console.restoreFailure();
    if (!screen.empty() && (message == nullptr || screen != message)) {
        fprintf(stderr, "\nFatal error: %s\n", screen.c_str());
        fflush(stderr);
        failed = true;
    }
    return failed ? 1 : 0;
}

}  // namespace

void cleanUp()
{
    if (cleanedUp) return;
    cleanedUp = true;
    machine.shutdownServices();
    std::string lost = takeLostWrite(machine);
    std::string lostLog = traceLog.closeAtExit();
    if (lost.empty()) lost = lostLog;
    console.restoreTextMode();
    // Output the program was told it had written, lost as its files were closed at the
    // end: the run must not look successful.
    if (!lost.empty()) lostWriteMessage = FatalError("%s: file write error", printableToken(lost).c_str()).what();
}

int runExecutor(int argc, char** argv, SerialLineMaker makeSerialLine)
{
    ignoreFileSizeSignal();
    holdClosedStandardHandles();
    try {
        startAndRun(argc, argv, makeSerialLine);
    } catch (const FatalError& e) {
        return finish("\nFatal error: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        return finish("%s", "\nOut of memory!\n");
    } catch (...) {
        return finish("%s", "\nUncaught exception!\n");
    }
    return finish(nullptr, nullptr);
}

}  // namespace tessaline
