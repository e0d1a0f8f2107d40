// Opcode 0x04: a random long from the services' random generator.
#include "vm/Machine.h"

namespace tessaline {

void TerminalMachine::op_rnd()
{
    if (serviceTable == nullptr || serviceTable->randomLong == nullptr) raisePCodeError(pcNotImplemented);
    pushLong(serviceTable->randomLong());
}

}  // namespace tessaline
