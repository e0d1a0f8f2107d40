// Opcode 0x06: decodes the call number and dispatches through the three handler
// tables built from services/syscalls.def.
#include "card/ReaderManager.h"
#include "vm/Machine.h"

namespace {

using ServiceHandler = void (TerminalMachine::*)();
using LibraryHandler = void (TerminalMachine::*)(uint8_t);

constexpr int generalBase = 64, generalCount = 24;
constexpr int fileBase = 128, fileCount = 43;
constexpr int libraryBase = 192, libraryCount = 9;

#define ENTRY_0(name) nullptr
#define ENTRY_1(name) &TerminalMachine::name

struct ServiceTables {
    ServiceHandler general[generalCount] = {};
    ServiceHandler file[fileCount] = {};
    LibraryHandler library[libraryCount] = {};
};

// A function rather than the macro itself, so that no compiler reads the branch not
// taken for a number as an index before its array.
constexpr void place(ServiceTables& t, int number, ServiceHandler handler)
{
    if (number >= generalBase && number < generalBase + generalCount)
        t.general[number - generalBase] = handler;
    else
        t.file[number - fileBase] = handler;
}

constexpr ServiceTables tables = [] {
    ServiceTables t;
#define SYSCALL(number, name, implemented) place(t, number, ENTRY_##implemented(name));
#define SYSCALL_LIB(number, name, implemented) t.library[(number) - libraryBase] = ENTRY_##implemented(name);
#include "services/syscalls.def"
#undef SYSCALL
#undef SYSCALL_LIB
    return t;
}();

}  // namespace

void TerminalMachine::setResponseTimeout()
{
    uint8_t v = popByte();
    readerManager->responseTimeout = v == 255 ? 1000000000u : v * 1000u;
}

void TerminalMachine::executeSystemCall()
{
    const int n = operandByte();
    if (n == 0) {
        setResponseTimeout();
        return;
    }
    ServiceHandler service = nullptr;
    if (n >= generalBase && n < generalBase + generalCount)
        service = tables.general[n - generalBase];
    else if (n >= fileBase && n < fileBase + fileCount)
        service = tables.file[n - fileBase];
    else if (n >= libraryBase && n < libraryBase + libraryCount) {
        LibraryHandler library = tables.library[n - libraryBase];
        if (library == nullptr) raisePCodeError(pcBadSystemCall);
        if (uint32_t(pc) + 3 > codeSize) throw FatalError("P-code outside the program at PC=%04X", pc);
        (this->*library)(codeMemory[pc + 2]);
        nextPc = uint16_t(pc + 3);
        return;
    }
    if (service == nullptr) raisePCodeError(pcBadSystemCall);
    (this->*service)();
}

void TerminalMachine::op_sys() { executeSystemCall(); }
