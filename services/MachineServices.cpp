#include "services/MachineServices.h"

#include "card/ReaderManager.h"
#include "crypto/RandomGenerator.h"
#include "services/FileServices.h"
#include "services/HashContexts.h"
#include "services/SystemCalls.h"

namespace tessaline {

MachineServices::MachineServices(TerminalMachine& machine, TraceLog& traceLog, const ReaderFactories& readers)
    : machine(machine),
      traceLog(traceLog),
      files(std::make_unique<FileServices>()),
      hashContexts(std::make_unique<HashContexts>()),
      encryption(machine)
{
    machine.services = this;
    machine.serviceTable = &systemCallTable;
    openCardServices(machine, readers);
    randomGenerator().seedWithTime();
}

void MachineServices::useReaders(const ReaderFactories& readers)
{
    readerManager->removeAllReaders();
    readerManager->makers = readers;
}

// The machine may outlive its services: it is left with none, as a machine that was never
// given any.
MachineServices::~MachineServices()
{
    // Must come first, while the machine still has its services pointer and the members still
    // exist.
    machine.shutdownServices();
    machine.serviceTable = nullptr;
    machine.services = nullptr;
}

const uint8_t* MachineEncryptionParameters::getKey(uint8_t keyNumber, uint8_t& length)
{
    uint16_t table = machine.sysWord(SysVar::KeyTable);
    uint16_t handle = machine.readWordAt(uint16_t(table + 2 * keyNumber));
    if (handle == 0) {
        length = 0;
        return nullptr;
    }
    // The handle addresses a length byte and the key follows it: handle 0x2000 means key bytes
    // from 0x2001.
    length = machine.readByteAt(handle);
    return machine.dataMemory + uint16_t(handle + 1);
}

uint8_t MachineEncryptionParameters::keyLength(uint8_t keyNumber)
{
    uint8_t length;
    getKey(keyNumber, length);
    return length;
}

}  // namespace tessaline
