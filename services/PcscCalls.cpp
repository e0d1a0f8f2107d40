// The PC/SC list calls: 86 the number of PC/SC readers, 87 a reader's name by index
// (0 the default reader, then the service's order). Both leave SW1 SW2 alone when they
// succeed and put the status word there when the list cannot be made.
#include <algorithm>
#include <cstring>

#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

void setStatus(TerminalMachine& m, uint16_t statusWord)
{
    m.setSysByte(SysVar::SW1, uint8_t(statusWord >> 8));
    m.setSysByte(SysVar::SW2, uint8_t(statusWord));
}

uint32_t listPcscReaders(const ReaderFactories& make)
{
    if (!make.listPcscReaders || !make.pcscReaderName) throw CommsException(swNoPcscDriver);
    return make.listPcscReaders();
}

}  // namespace

void pcscReaderCount(TerminalMachine& m)
{
    m.pushWord(0);
    try {
        const uint32_t count = listPcscReaders(m.services->readerManager->makers);
        m.writeWordAt(uint16_t(m.sp - 2), uint16_t(std::min<uint32_t>(count, 0x7FFF)));
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
    }
}

void pcscReaderName(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    const int16_t index = int16_t(m.popWord());
    m.assignString(target, 0);
    try {
        const ReaderFactories& make = m.services->readerManager->makers;
        const uint32_t count = listPcscReaders(make);
        if (index < 0 || uint32_t(index) > count) throw CommsException(swNoCardReader);
        const char* name = make.pcscReaderName(uint32_t(index));
        // A string variable holds at most 254 bytes; a longer name is cut there.
        const uint16_t n = uint16_t(std::min<size_t>(strlen(name), 254));
        std::memcpy(m.stringBuffer, name, n);
        m.assignString(target, n);
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
    }
}

}  // namespace tessaline
