#include "app/Driver.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "card/ReaderFactories.h"
#include "card/CardIoObserver.h"
#include "card/serial/SerialReaders.h"
#include "console/Wintext.h"
#include "debuglink/Virtrdr.h"
#include "image/ImageLoader.h"
#include "platform/Registry.h"
#include "services/TraceLog.h"
#include "vm/Machine.h"

namespace {

// The machine is constructed before the console and destroyed after it.
ResourceTerminalMachine machine;
WindowsTextConsole console;
bool cleanedUp = false;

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

void setDefaultPort()
{
    machine.setSysByte(SysVar::ComPort, 1);
    try {
        QVRegistry key(QVRegistry::currentUser, "Software\\Quorvantine\\TessalinePro", true, false);
        machine.setSysByte(SysVar::ComPort, uint8_t(key.readNumber("QVPORT")));
    } catch (const QVRegistryException&) {
        // A missing or unusable registry setting leaves the port as it was.
    }
    if (const char* text = getenv("QVPORT")) machine.setSysByte(SysVar::ComPort, portFromText(text));
}

void startAndRun(int argc, char** argv)
{
    const char* imageName = argc > 0 ? argv[0] : "qvrun";
    installedReaderFactories.makeVirtualReader = makeVirtualReader;
    installSerialReaders();
    try {
        machine.loadImage();
    } catch (const FileException& e) {
        loadErrorMessage(e.code, imageName, "Terminal");
    }
    cardIoObserver = traceCardIO;
    console.open(80, 25);
    console.readCursor(console.cursorX, console.cursorY);
    machine.console = &console;
    machine.reset();
    ArgumentReader reader(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    storeParameters(machine, reader);
    setDefaultPort();
    machine.run();
}

int fail(const char* format, const char* message)
{
    cleanUp();
    printf(format, message);
    fflush(stdout);
    return 1;
}

}  // namespace

void cleanUp()
{
    if (cleanedUp) return;
    cleanedUp = true;
    machine.shutdownServices();
    closeTraceLogAtExit();
    console.restoreTextMode();
}

int runExecutor(int argc, char** argv)
{
    try {
        startAndRun(argc, argv);
    } catch (const FatalError& e) {
        return fail("\nFatal error: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        return fail("%s", "\nOut of memory!\n");
    } catch (...) {
        return fail("%s", "\nUncaught exception!\n");
    }
    cleanUp();
    return 0;
}
