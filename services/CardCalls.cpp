// The card system calls: 69 the reader's name, 70 the card's presence, 71 the card's
// reset with its historical bytes. Each pushes its status word, which is 0x6791 until
// the reader has answered.
#include <algorithm>
#include <cstring>

#include "card/Atr.h"
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "vm/Machine.h"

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
        work(m.readerManager->getProcessorReader(m.sysByte(SysVar::ComPort)));
    } catch (const CommsException& e) {
        setStatus(m, e.statusWord);
    }
    m.writeWordAt(uint16_t(m.sp - 2), m.sysWord(SysVar::SW1));
}

}  // namespace

void TerminalMachine::cardReaderName()
{
    const StringRef target = popStringRef();
    assignString(target, 0);
    cardCall(*this, [&](ProcessorCardReader& reader) {
        setStatus(*this, swCommandOK);
        const uint16_t n = uint16_t(std::min<uint32_t>(reader.nameLength, 254));
        if (n) std::memcpy(stringBuffer, reader.name, n);
        assignString(target, n);
    });
}

void TerminalMachine::cardStatus()
{
    cardCall(*this, [&](ProcessorCardReader& reader) {
        reader.CardStatus();
        setStatus(*this, swCommandOK);
    });
}

void TerminalMachine::cardReset()
{
    const StringRef target = popStringRef();
    assignString(target, 0);
    cardCall(*this, [&](ProcessorCardReader& reader) {
        reader.encryptor.endSession(*this);
        reader.CardStatus();
        reader.ResetCard();
        commandLength = reader.atrLength;
        const uint8_t* historical = historicalBytes(reader.atr, commandLength);
        std::memmove(commandBuffer, historical, commandLength);
        setStatus(*this, swCommandOK);
        std::memcpy(stringBuffer, commandBuffer, commandLength);
        assignString(target, commandLength);
    });
}
