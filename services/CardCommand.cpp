// The card-command instruction: the command APDU the program laid out on the stack goes
// to the card of ComPort; the status word and the response data come back in its place.
#include <algorithm>
#include <cstring>

#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The string modes hand at most this many response bytes to the string variable.
constexpr uint16_t longestString = 254;

}  // namespace

// Operands: mode m (0-9) and data-area size L. Below sp: CLA INS P1 P2 Lc, the data area
// (L bytes; in the string modes a fixed part of L - 3 bytes and a string descriptor), Le.
// Odd modes send Le and copy the response back; modes 6-9 are 2-5 without writing the
// string variable.
void cardInstruction(TerminalMachine& m)
{
    uint8_t mode = m.operandByte();
    const uint8_t size = m.codeMemory[m.pc + 2];
    if (mode > 9) m.raisePCodeError(pcBadSystemCall);
    const bool stringStore = mode < 6;
    if (!stringStore) mode = uint8_t(mode - 4);
    const bool stringMode = mode >= 2;
    // A string mode needs room for the descriptor in its data area.
    if (stringMode && size < 3) m.raisePCodeError(pcBadSystemCall);
    m.checkStack(-(size + 6));

    const uint16_t frame = uint16_t(m.sp - size - 6);  // CLA; after the move, the status word
    const uint16_t dataArea = uint16_t(frame + 2);  // where the data area ends up
    const uint16_t fixedPart = uint16_t(size - 3);  // string modes: data bytes before the descriptor
    uint8_t lc = m.readByteAt(uint16_t(frame + 4));
    const uint8_t le = m.readByteAt(uint16_t(m.sp - 1));
    m.setSysByte(SysVar::ResponseLength, 0);

    // A command never carries bytes left in the buffer by an earlier command or answer.
    std::memset(m.services->commandBuffer, 0, sizeof m.services->commandBuffer);
    bool tooLong = false;
    StringRef stored = {};
    if (!stringMode) {
        std::memcpy(m.services->commandBuffer, m.dataMemory + frame, size + 6u);
    } else {
        stored = m.readStringArg(uint16_t(frame + 5 + fixedPart));
        const StringRef content = m.resolveString(stored);
        std::memcpy(m.services->commandBuffer, m.dataMemory + frame, size + 2u);
        bool append;
        if (mode <= 3) {
            tooLong = fixedPart + content.length > 255;
            append = !tooLong;
            if (append) lc = uint8_t(fixedPart + content.length);
            m.services->commandBuffer[4] = lc;
        } else {
            append = lc > fixedPart;
            tooLong = append && size + 2u + content.length > sizeof m.services->commandBuffer;
            append = append && !tooLong;
        }
        if (append)
            for (unsigned i = 0; i < content.length; ++i)
                m.services->commandBuffer[size + 2 + i] = m.readByteAt(uint16_t(content.address + i));
    }
    // The data area moves down over P1 P2 Lc: CLA INS, the data area, then spare bytes.
    std::memmove(m.dataMemory + dataArea, m.dataMemory + frame + 5, size);

    const bool sendsLe = mode & 1;
    if (lc == 0) {
        m.services->commandBuffer[4] = le;
        m.services->commandLength = sendsLe && size != 0 ? 5 : 4;
    } else {
        m.services->commandBuffer[5 + lc] = le;
        m.services->commandLength = uint16_t(sendsLe ? lc + 6 : lc + 5);
    }

    try {
        if (tooLong) throw CommsException(swCommandTooLong);
        ProcessorCardReader& reader = m.services->readerManager->getReader(m.sysByte(SysVar::ComPort));
        reader.exchangeCommand(m.services->encryption, m.services->commandBuffer, m.services->commandLength,
                               sizeof m.services->commandBuffer);
        if (m.services->commandLength < 2) throw CommsException(swCardError);
        const uint16_t n = uint16_t(m.services->commandLength - 2);
        m.services->commandLength = n;
        m.setSysByte(SysVar::ResponseLength, uint8_t(n));
        m.setSysByte(SysVar::SW1, m.services->commandBuffer[n]);
        m.setSysByte(SysVar::SW2, m.services->commandBuffer[n + 1]);

        if (mode == 1) {
            std::memcpy(m.dataMemory + dataArea, m.services->commandBuffer, std::min<uint16_t>(n, size));
        } else if ((mode == 3 || mode == 5) && n >= fixedPart) {
            std::memcpy(m.dataMemory + dataArea, m.services->commandBuffer, fixedPart);
            if (stringStore) {
                const uint16_t rest = std::min<uint16_t>(uint16_t(n - fixedPart), longestString);
                std::memcpy(m.stringBuffer, m.services->commandBuffer + fixedPart, rest);
                m.assignString(stored, rest);
            }
        }
    } catch (const CommsException& e) {
        m.setSysByte(SysVar::SW1, uint8_t(e.statusWord >> 8));
        m.setSysByte(SysVar::SW2, uint8_t(e.statusWord));
    }
    m.sp = uint16_t(m.sp - 4);
    m.writeByteAt(frame, m.sysByte(SysVar::SW1));
    m.writeByteAt(uint16_t(frame + 1), m.sysByte(SysVar::SW2));
}

}  // namespace tessaline
