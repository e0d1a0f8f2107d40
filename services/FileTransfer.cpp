// Block transfers for binary and random files (145-148), line and character input
// (151, 156) and typed items written to files (157-159).
#include <cstring>

#include "platform/StatusWords.h"
#include "services/ConsoleText.h"
#include "services/FileServices.h"
#include "services/TypedItems.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

using namespace FileOps;

namespace {

void putPosition(TerminalMachine& machine, uint16_t offset, int32_t position)
{
    for (int i = 0; i < 4; ++i)
        machine.services->commandBuffer[cardData + offset + i] = uint8_t(uint32_t(position) >> (24 - 8 * i));
}

void assignResponse(TerminalMachine& machine, StringRef target, uint16_t received)
{
    if (received > 254) received = 254;
    std::memcpy(machine.stringBuffer, machine.services->commandBuffer, received);
    machine.assignString(target, received);
}

void getBlockFrom(TerminalMachine& machine, bool atPosition, CardFileCall call)
{
    StringRef target = machine.popStringRef();
    machine.assignString(target, 0);
    uint16_t n = machine.popWord();
    if (n >= 255) throw FileException(FileError::tooLarge);
    int32_t position = atPosition ? int32_t(machine.popLong()) : 0;
    uint16_t number = machine.popWord();
    machine.services->files->currentFile = number;
    FileSlot& slot = prepareRead(machine, int16_t(number), TransferKind::block);
    if (slot.isCardFile()) {
        if (atPosition) putPosition(machine, 0, position);
        uint8_t le = cardReadLength(slot.cardReader, n);
        uint16_t received =
            sendCardFileCommand(machine, slot.cardReader, call, slot.cardHandle, atPosition ? 4 : 0, le);
        assignResponse(machine, target, received);
        return;
    }
    if (atPosition) {
        int64_t offset = byteOffset(slot, position), length;
        if (!slot.file->length(length) || offset > length || !slot.file->seek(offset))
            throw FileException(FileError::badPosition);
    }
    if (slot.isRecordMode()) {
        if (n > slot.recordLength) throw FileException(FileError::readFailed);
        if (slot.file->read(machine.stringBuffer, n) != n) throw FileException(FileError::readFailed);
        // Each read consumes a whole record.
        int64_t at;
        if (!slot.file->position(at) || !slot.file->seek(at + (slot.recordLength - n)))
            throw FileException(FileError::readFailed);
    } else if (slot.file->read(machine.stringBuffer, n) != n) {
        throw FileException(FileError::readFailed);
    }
    machine.assignString(target, n);
}

void putBlockTo(TerminalMachine& machine, bool atPosition, CardFileCall call)
{
    StringRef data = machine.popString();
    uint8_t bytes[256];
    for (unsigned i = 0; i < data.length; ++i) bytes[i] = machine.readByteAt(uint16_t(data.address + i));
    int32_t position = atPosition ? int32_t(machine.popLong()) : 0;
    uint16_t number = machine.popWord();
    machine.services->files->currentFile = number;
    FileSlot& slot = prepareWrite(machine, int16_t(number), TransferKind::block);
    if (slot.isCardFile()) {
        uint16_t offset = 0;
        if (atPosition) {
            if (data.length > 251) throw FileException(FileError::tooLarge);
            putPosition(machine, 0, position);
            offset = 4;
        }
        std::memcpy(machine.services->commandBuffer + cardData + offset, bytes, data.length);
        uint16_t lc = uint16_t(offset + data.length);
        sendCardFileCommand(machine, slot.cardReader, call, slot.cardHandle, lc);
        return;
    }
    if (atPosition) seekExtending(slot, byteOffset(slot, position));
    if (slot.isRecordMode()) {
        if (data.length > slot.recordLength) throw FileException(FileError::writeFailed);
        static const uint8_t zeros[256] = {};
        writeLocal(slot, bytes, data.length);
        writeLocal(slot, zeros, slot.recordLength - data.length);
        return;
    }
    writeLocal(slot, bytes, data.length);
}

}  // namespace

void getBlock(TerminalMachine& m) { getBlockFrom(m, false, CardFileCall::getBlock); }
void getBlockAt(TerminalMachine& m) { getBlockFrom(m, true, CardFileCall::getBlockAt); }
void putBlock(TerminalMachine& m) { putBlockTo(m, false, CardFileCall::putBlock); }
void putBlockAt(TerminalMachine& m) { putBlockTo(m, true, CardFileCall::putBlockAt); }

void inputChars(TerminalMachine& m)
{
    StringRef target = m.popStringRef();
    m.assignString(target, 0);
    uint16_t number = m.popWord();
    uint16_t n = m.popWord();
    m.services->files->currentFile = number;
    if (n > 254) throw FileException(FileError::tooLarge);
    FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
    if (slot.isCardFile()) {
        uint8_t le = cardReadLength(slot.cardReader, n);
        assignResponse(m, target,
                       sendCardFileCommand(m, slot.cardReader, CardFileCall::inputChars, slot.cardHandle, 0, le));
        return;
    }
    if (slot.file->read(m.stringBuffer, n) != n) throw FileException(FileError::readFailed);
    m.assignString(target, n);
}

void lineInput(TerminalMachine& m)
{
    StringRef target = m.popStringRef();
    uint16_t number = m.popWord();
    m.services->files->currentFile = number;
    if (number == 0) {
        consoleLineInput(m);
        m.assignString(target, m.services->lineInputLength);
        return;
    }
    FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
    if (slot.isCardFile()) {
        assignResponse(m, target, sendCardFileCommand(m, slot.cardReader, CardFileCall::lineInput, slot.cardHandle, 0));
        return;
    }
    // Up to 255 characters, ending after the next line feed.
    uint8_t line[256];
    uint16_t length = 0;
    while (length < 255) {
        int c = slot.file->readByte();
        if (c < 0) break;
        line[length++] = uint8_t(c);
        if (c == '\n') break;
    }
    if (length == 0) throw FileException(FileError::readFailed);
    // A string holds 254 characters: a 255th that is no line end waits for the next call.
    if (length == 255 && line[254] != '\n' && line[254] != '\r') slot.file->unreadByte(line[--length]);
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
    std::memcpy(m.stringBuffer, line, length);
    m.assignString(target, length);
}

namespace {

// Sends or writes the typed item that stands in stringBuffer.
void writeItem(TerminalMachine& machine, uint16_t length)
{
    uint16_t number = peekFileNumber(machine);
    FileSlot& slot = prepareWrite(machine, int16_t(number), TransferKind::text);
    if (slot.isCardFile()) {
        if (length > 255) throw FileException(FileError::tooLarge);
        std::memcpy(machine.services->commandBuffer + cardData, machine.stringBuffer, length);
        sendCardFileCommand(machine, slot.cardReader, CardFileCall::printString, slot.cardHandle, length);
        return;
    }
    writeLocal(slot, machine.stringBuffer, length);
}

}  // namespace

void writeLong(TerminalMachine& m)
{
    // The item is encoded straight into stringBuffer, where writeItem expects it, and the returned
    // length covers the whole item.
    uint8_t length = encodeLongItem(int32_t(m.popLong()), m.stringBuffer);
    writeItem(m, length);
}

void writeReal(TerminalMachine& m)
{
    uint32_t bits = m.popLong();
    // An exponent of all ones marks infinity or NaN, which are refused: 0x7F800000 is infinity,
    // while 0x7F7FFFFF, the largest finite real, passes.
    if ((bits & 0x7F800000) == 0x7F800000) m.raisePCodeError(pcInvalidReal);
    writeItem(m, encodeRealItem(bits, m.stringBuffer));
}

void writeString(TerminalMachine& m)
{
    StringRef text = m.popString();
    // An item holds at most 254 characters (a length byte of 255 reads back as a failure).
    // A dynamic string whose block is 255 bytes long reads as 255 characters: its first 254
    // are written, as assigning it to a variable keeps them.
    const uint8_t length = text.length < maxString ? text.length : uint8_t(maxString);
    m.stringBuffer[0] = TypedItem::stringTag;
    m.stringBuffer[1] = length;
    for (unsigned i = 0; i < length; ++i) m.stringBuffer[2 + i] = m.readByteAt(uint16_t(text.address + i));
    writeItem(m, uint16_t(length + 2));
}

}  // namespace tessaline
