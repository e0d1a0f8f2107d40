// The system-call handlers: free functions of the machine they serve, one per line of
// services/syscalls.def, and the table the machine is given that lists them.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

class TerminalMachine;
struct ServiceTable;
struct ReaderFactories;

#define SYSCALL(number, name) void name(TerminalMachine& m);
#define SYSCALL_LIB(number, name) void name(TerminalMachine& m, uint8_t function);
#include "services/syscalls.def"
#undef SYSCALL
#undef SYSCALL_LIB

// Call 0: the reader manager's response time-out.
void setResponseTimeout(TerminalMachine& m);
// The card instruction (services/CardCommand.cpp).
void cardInstruction(TerminalMachine& m);

// The file area's part of shutting down (services/FileServices.cpp).
void closeLocalFiles(TerminalMachine& m);
// Hands what the program has written to the system, so that a command it runs sees it;
// a failure is reported when the file is closed.
void handOverLocalFiles(TerminalMachine& m);
// The name of the first file whose output a shutdown could not write, and forgets it;
// empty when none.
std::string takeLostWrite(TerminalMachine& m);

// The card area's part of construction, shutdown and reset (services/CardServices.cpp).
void openCardServices(TerminalMachine& m, const ReaderFactories& readers);
void closeCardReaders(TerminalMachine& m);
void resetCardServices(TerminalMachine& m);

// Every handler above, by call number, with the hooks of reset, shutdown, the cursor and
// the random instruction (services/SystemCalls.cpp).
extern const ServiceTable systemCallTable;

}  // namespace tessaline
