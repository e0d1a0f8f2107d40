// Library 192's raw reader functions for test programs: 240 libTransmitRaw sends bytes
// to the reader of ComPort with no protocol and keeps its answer, 241 libParityError
// has the reader produce a parity error. Failures report through SW1-SW2 alone.
#include <algorithm>
#include <cstring>

#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "services/MiscLibrary.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The answer goes to stringBuffer and from there to a string variable.
constexpr uint16_t longestAnswer = 254;
constexpr uint32_t firstByteTimeout = 10000;
constexpr uint32_t nextByteTimeout = 1000;

void setStatus(TerminalMachine& m, uint16_t statusWord)
{
    m.setSysByte(SysVar::SW1, uint8_t(statusWord >> 8));
    m.setSysByte(SysVar::SW2, uint8_t(statusWord));
}

ProcessorCardReader& comPortReader(TerminalMachine& m)
{
    return m.services->readerManager->getReader(m.sysByte(SysVar::ComPort));
}

// Frame: the string variable's descriptor at sp - 5 (the bytes to send, then the
// answer), the answer's capacity at sp - 2 (-1 and anything above 254 mean 254).
void libTransmitRaw(TerminalMachine& m)
{
    const uint16_t descriptor = uint16_t(m.sp - 5);
    const StringRef content = m.readResolvedStringArg(descriptor);
    uint8_t bytes[256];
    for (unsigned i = 0; i < content.length; ++i) bytes[i] = m.readByteAt(uint16_t(content.address + i));
    uint16_t received = std::min<uint16_t>(m.readWordAt(uint16_t(m.sp - 2)), longestAnswer);
    try {
        comPortReader(m).TransmitRaw(bytes, content.length, m.stringBuffer, received, firstByteTimeout,
                                     nextByteTimeout);
        received = std::min(received, longestAnswer);
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
        received = 0;
    }
    m.assignString(m.readStringArg(descriptor), received);
}

void libParityError(TerminalMachine& m)
{
    try {
        comPortReader(m).GenerateParityError();
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
    }
}

}  // namespace

void readerLibraryFunction(TerminalMachine& machine, uint8_t function)
{
    switch (function) {
    case 240: return libTransmitRaw(machine);
    case 241: return libParityError(machine);
    default: machine.raisePCodeError(pcBadLibraryCall);
    }
}

}  // namespace tessaline
