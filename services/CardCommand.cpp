// The card-command instruction: the command APDU the program laid out on the stack goes
// to the card of ComPort; the status word and the response data come back in its place.
#include <algorithm>
#include <cstring>

#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "vm/Machine.h"

namespace {

// The string modes hand at most this many response bytes to the string variable.
constexpr uint16_t longestString = 254;

}  // namespace

// Operands: mode m (0-9) and data-area size L. Below sp: CLA INS P1 P2 Lc, the data area
// (L bytes; in the string modes a fixed part of L - 3 bytes and a string descriptor), Le.
// Odd modes send Le and copy the response back; modes 6-9 are 2-5 without writing the
// string variable.
void TerminalMachine::op_card()
{
    uint8_t mode = operandByte();
    const uint8_t size = codeMemory[pc + 2];
    if (mode > 9) raisePCodeError(pcBadSystemCall);
    const bool stringStore = mode < 6;
    if (!stringStore) mode = uint8_t(mode - 4);
    const bool stringMode = mode >= 2;
    // A string mode needs room for the descriptor in its data area.
    if (stringMode && size < 3) raisePCodeError(pcBadSystemCall);
    checkStack(-(size + 6));

    const uint16_t frame = uint16_t(sp - size - 6);  // CLA; after the move, the status word
    const uint16_t dataArea = uint16_t(frame + 2);   // where the data area ends up
    const uint16_t fixedPart = uint16_t(size - 3);   // string modes: data bytes before the descriptor
    uint8_t lc = readByteAt(uint16_t(frame + 4));
    const uint8_t le = readByteAt(uint16_t(sp - 1));
    setSysByte(SysVar::ResponseLength, 0);

    // A command never carries bytes left in the buffer by an earlier command or answer.
    std::memset(commandBuffer, 0, sizeof commandBuffer);
    bool tooLong = false;
    StringRef stored = {};
    if (!stringMode) {
        std::memcpy(commandBuffer, dataMemory + frame, size + 6u);
    } else {
        stored = readStringArg(uint16_t(frame + 5 + fixedPart));
        const StringRef content = resolveString(stored);
        std::memcpy(commandBuffer, dataMemory + frame, size + 2u);
        bool append;
        if (mode <= 3) {
            tooLong = fixedPart + content.length > 255;
            append = !tooLong;
            if (append) lc = uint8_t(fixedPart + content.length);
            commandBuffer[4] = lc;
        } else {
            append = lc > fixedPart;
            tooLong = append && size + 2u + content.length > sizeof commandBuffer;
            append = append && !tooLong;
        }
        if (append)
            for (unsigned i = 0; i < content.length; ++i)
                commandBuffer[size + 2 + i] = readByteAt(uint16_t(content.address + i));
    }
    // The data area moves down over P1 P2 Lc: CLA INS, the data area, then spare bytes.
    std::memmove(dataMemory + dataArea, dataMemory + frame + 5, size);

    const bool sendsLe = mode & 1;
    if (lc == 0) {
        commandBuffer[4] = le;
        commandLength = sendsLe && size != 0 ? 5 : 4;
    } else {
        commandBuffer[5 + lc] = le;
        commandLength = uint16_t(sendsLe ? lc + 6 : lc + 5);
    }

    try {
        if (tooLong) throw CommsException(swCommandTooLong);
        ProcessorCardReader& reader = readerManager->getProcessorReader(sysByte(SysVar::ComPort));
        reader.exchangeCommand(*this, commandBuffer, commandLength, sizeof commandBuffer);
        if (commandLength < 2) throw CommsException(swCardError);
        const uint16_t n = uint16_t(commandLength - 2);
        commandLength = n;
        setSysByte(SysVar::ResponseLength, uint8_t(n));
        setSysByte(SysVar::SW1, commandBuffer[n]);
        setSysByte(SysVar::SW2, commandBuffer[n + 1]);

        if (mode == 1) {
            std::memcpy(dataMemory + dataArea, commandBuffer, std::min<uint16_t>(n, size));
        } else if ((mode == 3 || mode == 5) && n >= fixedPart) {
            std::memcpy(dataMemory + dataArea, commandBuffer, fixedPart);
            if (stringStore) {
                const uint16_t rest = std::min<uint16_t>(uint16_t(n - fixedPart), longestString);
                std::memcpy(stringBuffer, commandBuffer + fixedPart, rest);
                assignString(stored, rest);
            }
        }
    } catch (const CommsException& e) {
        setSysByte(SysVar::SW1, uint8_t(e.statusWord >> 8));
        setSysByte(SysVar::SW2, uint8_t(e.statusWord));
    }
    sp = uint16_t(sp - 4);
    writeByteAt(frame, sysByte(SysVar::SW1));
    writeByteAt(uint16_t(frame + 1), sysByte(SysVar::SW2));
}
