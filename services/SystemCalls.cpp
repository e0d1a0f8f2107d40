// The table the machine is given: every handler of services/syscalls.def at its number,
// call 0, the card instruction, and the services' part of reset, shutdown, the cursor
// and the random instruction.
#include "services/SystemCalls.h"

#include "card/ReaderManager.h"
#include "console/Console.h"
#include "crypto/RandomGenerator.h"
#include "services/MachineServices.h"
#include "vm/Machine.h"

namespace tessaline {

void setResponseTimeout(TerminalMachine& m)
{
    uint8_t v = m.popByte();
    m.services->readerManager->responseTimeout = v == 255 ? 1000000000u : v * 1000u;
}

namespace {

void resetServices(TerminalMachine& m)
{
    if (Console* console = m.services->console) {
        m.setSysByte(SysVar::CursorX, uint8_t(console->cursorX + 1));
        m.setSysByte(SysVar::CursorY, uint8_t(console->cursorY + 1));
        console->discardKeys();
    }
    resetCardServices(m);
}

void shutdownServices(TerminalMachine& m)
{
    closeLocalFiles(m);
    closeCardReaders(m);
}

void placeCursor(TerminalMachine& m, int x, int y)
{
    if (m.services->console) m.services->console->setCursor(x, y);
}

// The first of the four bytes is the least significant.
uint32_t randomLong()
{
    uint8_t bytes[4];
    randomGenerator().randomBytes(bytes, sizeof bytes);
    return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

constexpr ServiceTable makeTable()
{
    ServiceTable t;
    t.call[0] = setResponseTimeout;
#define SYSCALL(number, name) t.call[number] = name;
#define SYSCALL_LIB(number, name) t.library[number] = name;
#include "services/syscalls.def"
#undef SYSCALL
#undef SYSCALL_LIB
    t.cardInstruction = cardInstruction;
    t.reset = resetServices;
    t.shutdown = shutdownServices;
    t.placeCursor = placeCursor;
    t.randomLong = randomLong;
    return t;
}

}  // namespace

constinit const ServiceTable systemCallTable = makeTable();

}  // namespace tessaline
