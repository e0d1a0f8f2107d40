// The card system calls: 69 the reader's name, 70 the card's presence, 71 the card's
// reset with its historical bytes. Each pushes its status word, which is 0x6791 until
// the reader has answered.
#include <algorithm>
#include <cstring>

#include "card/Atr.h"
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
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

// Pushes the initial status word, runs the reader work and leaves SW1 SW2 in the
// pushed word, whatever the reader said.
template <typename Work>
void cardCall(TerminalMachine& m, Work&& work)
{
    setStatus(m, swCardReaderError);
    m.pushWord(swCardReaderError);
    try {
        work(m.services->readerManager->getReader(m.sysByte(SysVar::ComPort)));
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
    }
    m.writeWordAt(uint16_t(m.sp - 2), m.sysWord(SysVar::SW1));
}

}  // namespace

void cardReaderName(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    m.assignString(target, 0);
    cardCall(m, [&](ProcessorCardReader& reader) {
        setStatus(m, swCommandOK);
        const uint16_t n = uint16_t(std::min<uint32_t>(reader.nameLength, 254));
        if (n) std::memcpy(m.stringBuffer, reader.name, n);
        m.assignString(target, n);
    });
}

void cardStatus(TerminalMachine& m)
{
    cardCall(m, [&](ProcessorCardReader& reader) {
        reader.CardStatus();
        setStatus(m, swCommandOK);
    });
}

void cardReset(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    m.assignString(target, 0);
    cardCall(m, [&](ProcessorCardReader& reader) {
        reader.encryptor.endSession(m.services->encryption);
        reader.CardStatus();
        reader.ResetCard();
        m.services->commandLength = reader.atrLength;
        const uint8_t* historical = historicalBytes(reader.atr, m.services->commandLength);
        std::memmove(m.services->commandBuffer, historical, m.services->commandLength);
        setStatus(m, swCommandOK);
        std::memcpy(m.stringBuffer, m.services->commandBuffer, m.services->commandLength);
        m.assignString(target, m.services->commandLength);
    });
}

}  // namespace tessaline
