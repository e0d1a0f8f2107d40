// The print statement (160-166): text to the screen (file number 0) or to a file,
// with the column kept for print zones and tabs.
#include <cstdio>
#include <cstring>

#include "platform/StatusWords.h"
#include "services/ConsoleText.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"
#include "vm/RealText.h"

namespace tessaline {

using namespace FileOps;

namespace {

// Writes the first n bytes of stringBuffer to the file the statement names.
void writeText(TerminalMachine& machine, uint16_t n)
{
    uint16_t number = peekFileNumber(machine);
    if (number == 0) return consoleWrite(machine, n);
    FileSlot& slot = prepareWrite(machine, int16_t(number), TransferKind::text);
    if (n == 0) return;
    const uint8_t* text = machine.stringBuffer;
    const void* lastLineFeed = std::memchr(text, '\n', n);
    if (lastLineFeed) {
        int i = n - 1;
        while (text[i] != '\n') --i;
        slot.column = uint16_t(n - i);
    } else {
        slot.column = uint16_t(slot.column + n);
    }
    if (slot.isCardFile()) {
        if (n >= 256) throw FileException(FileError::tooLarge);
        std::memcpy(machine.services->commandBuffer + cardData, text, n);
        sendCardFileCommand(machine, slot.cardReader, CardFileCall::printString, slot.cardHandle, n);
        return;
    }
    // Lines on local files end with CR LF.
    uint8_t converted[2 * 256];
    size_t length = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (text[i] == '\n') converted[length++] = '\r';
        converted[length++] = text[i];
    }
    writeLocal(slot, converted, length);
}

// Overwrites stringBuffer, so text waiting there must be written first. A count of 0 writes
// nothing but still prepares the slot through writeText.
void writeSpaces(TerminalMachine& machine, int n)
{
    std::memset(machine.stringBuffer, ' ', size_t(n));
    writeText(machine, uint16_t(n));
}

void writeLineEnd(TerminalMachine& machine)
{
    machine.stringBuffer[0] = '\n';
    writeText(machine, 1);
}

}  // namespace

void printLong(TerminalMachine& m)
{
    int32_t value = int32_t(m.popLong());
    // A number that isn't negative gets a leading space in place of the sign, so 5 prints as " 5 "
    // and -5 as "-5 ".
    int n = std::snprintf(reinterpret_cast<char*>(m.stringBuffer), sizeof m.stringBuffer, value < 0 ? "%ld " : " %ld ",
                          long(value));
    writeText(m, uint16_t(n));
}

void printReal(TerminalMachine& m)
{
    uint32_t bits = m.popLong();
    // An exponent of all ones marks an infinity or a NaN, which has no decimal form to print.
    if ((bits & 0x7F800000) == 0x7F800000) m.raisePCodeError(pcInvalidReal);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    char text[realTextMax + 1];
    size_t length = formatReal(value, text);
    size_t n = 0;
    if (text[0] != '-') m.stringBuffer[n++] = ' ';
    std::memcpy(m.stringBuffer + n, text, length);
    n += length;
    m.stringBuffer[n++] = ' ';
    writeText(m, uint16_t(n));
}

void printString(TerminalMachine& m)
{
    StringRef text = m.popStringToBuffer();
    writeText(m, text.length);
}

void printSpaces(TerminalMachine& m)
{
    int n = int16_t(m.popWord());
    writeSpaces(m, n < 0 ? 0 : n > 255 ? 255 : n);
}

void printNextZone(TerminalMachine& m)
{
    uint16_t number = peekFileNumber(m);
    if (number == 0) return consoleNextZone(m);
    FileSlot& slot = prepareWrite(m, int16_t(number), TransferKind::text);
    // Zones start at columns 1, 15, 29 and so on. Column 1 gives 14 - 0 = 14 spaces and column 14
    // gives 14 - 13 = 1, both ending at 15. The result is never 0, so a print already at a zone
    // start moves on a whole zone.
    writeSpaces(m, 14 - (slot.column + 13) % 14);
}

void printTab(TerminalMachine& m)
{
    int t = int16_t(m.popWord());
    t = t <= 0 ? 1 : t >= 256 ? 255 : t;
    uint16_t number = peekFileNumber(m);
    if (number == 0) return consoleTab(m, t);
    FileSlot& slot = prepareWrite(m, int16_t(number), TransferKind::text);
    if (slot.isCardFile()) {
        m.services->commandBuffer[cardData] = uint8_t(t >> 8);
        m.services->commandBuffer[cardData + 1] = uint8_t(t);
        sendCardFileCommand(m, slot.cardReader, CardFileCall::printTab, slot.cardHandle, 2);
        slot.column = uint16_t(t);
        return;
    }
    if (t < slot.column) writeLineEnd(m);
    writeSpaces(m, t - slot.column);
}

void printNewLine(TerminalMachine& m)
{
    if (peekFileNumber(m) == 0) return consoleNewLine(m);
    writeLineEnd(m);
}

}  // namespace tessaline
