// Opcode 0x06 and the card instruction: both look their handler up in the service table
// the machine was given.
#include "vm/Machine.h"

namespace tessaline {

void TerminalMachine::executeSystemCall()
{
    const uint8_t n = operandByte();
    if (serviceTable) {
        if (ServiceTable::LibraryCall library = serviceTable->library[n]) {
            if (uint32_t(pc) + 3 > codeSize) outsideProgram(pc);
            library(*this, codeMemory[pc + 2]);
            nextPc = uint16_t(pc + 3);
            return;
        }
        if (ServiceTable::Call call = serviceTable->call[n]) {
            call(*this);
            return;
        }
    }
    raisePCodeError(pcBadSystemCall);
}

void TerminalMachine::op_sys() { executeSystemCall(); }

// A machine without card services has no card to send to.
void TerminalMachine::op_card()
{
    if (serviceTable == nullptr || serviceTable->cardInstruction == nullptr) raisePCodeError(pcNotImplemented);
    serviceTable->cardInstruction(*this);
}

void TerminalMachine::shutdownServices()
{
    if (serviceTable && serviceTable->shutdown) serviceTable->shutdown(*this);
}

}  // namespace tessaline
