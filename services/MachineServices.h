// The state the system calls keep between calls, one object per machine: the console,
// the local files, the hash contexts, the curves, the reader manager and the
// encryption parameters. It attaches itself to the machine it serves (the machine's
// services pointer and the table of services/SystemCalls.h) and detaches when it ends.
#pragma once

#include <memory>

#include "card/ReaderFactories.h"
#include "crypto/Ec161.h"
#include "crypto/Ec167.h"
#include "crypto/EncryptionParameters.h"
#include "vm/Machine.h"

namespace tessaline {

class Console;
struct FileServices;
struct HashContexts;
class ProcessorCardReaderManager;
class TraceLog;

// What a session cipher reads of the program: the machine's system variables and key table.
class MachineEncryptionParameters : public EncryptionParameters {
public:
    explicit MachineEncryptionParameters(TerminalMachine& machine) : machine(machine) {}

    uint8_t* algorithmByte() override { return machine.sysPointer(SysVar::Algorithm); }
    uint8_t* keyNumberByte() override { return machine.sysPointer(SysVar::KeyNumber); }
    uint8_t* polynomialA() override { return machine.sysPointer(SysVar::PolynomialA); }
    uint8_t* polynomialB() override { return machine.sysPointer(SysVar::PolynomialB); }
    const uint8_t* getKey(uint8_t keyNumber, uint8_t& length) override;
    uint8_t keyLength(uint8_t keyNumber) override;

private:
    TerminalMachine& machine;
};

class MachineServices {
public:
    // traceLog: the process's card I/O trace log, which calls 83 and 84 open and close.
    // readers: how the reader manager makes its readers (services/ReaderMakers.h builds
    // the executor's); none by default, as a machine without readers.
    MachineServices(TerminalMachine& machine, TraceLog& traceLog, const ReaderFactories& readers = {});
    ~MachineServices();
    MachineServices(const MachineServices&) = delete;
    MachineServices& operator=(const MachineServices&) = delete;

    // Hands the reader manager other makers; the readers made so far are closed.
    void useReaders(const ReaderFactories& readers);

    TerminalMachine& machine;
    TraceLog& traceLog;
    Console* console = nullptr;
    std::unique_ptr<FileServices> files;  // services/FileServices.h
    std::unique_ptr<HashContexts> hashContexts;  // libraries 194 and 197
    EC161 ec161;  // library 195
    EC167 ec167;  // library 200
    std::unique_ptr<ProcessorCardReaderManager> readerManager;  // card/ReaderManager.h
    MachineEncryptionParameters encryption;
    // The card command being built and the answer that replaces it: the card instruction
    // and the card-file calls build theirs here.
    uint8_t commandBuffer[300] = {};
    uint16_t commandLength = 0;
    // Characters typed so far in a console line input.
    uint16_t lineInputLength = 0;
};

// The executor's machine: a machine with its services attached.
class ServicedMachine : public TerminalMachine {
public:
    explicit ServicedMachine(TraceLog& traceLog) : attached(*this, traceLog) {}

    MachineServices attached;
};

}  // namespace tessaline
