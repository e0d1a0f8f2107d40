// File calls on slots: opening, closing, length, position, seeking and the end of a
// file (136-144).
#include "platform/StatusWords.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

using namespace FileOps;

namespace {

// Input files are read and output files written, with no mixed access. Append also allows
// read-write, and binary and random files take any access from 1 to 3.
bool accessSuitsMode(uint8_t mode, uint8_t access)
{
    switch (mode) {
    case modeInput: return access == accessRead;
    case modeOutput: return access == accessWrite;
    case modeAppend: return access == accessWrite || access == accessReadWrite;
    default: return access >= accessRead && access <= accessReadWrite;
    }
}

// retryAsNew matters only for read-write access outside append mode, where openSlot tries an
// existing file first and then a new one.
LocalFile::Access localAccess(uint8_t mode, uint8_t access, bool retryAsNew)
{
    if (access == accessRead) return LocalFile::Access::read;
    if (access == accessWrite)
        return mode == modeAppend ? LocalFile::Access::writeAppend : LocalFile::Access::writeTruncate;
    if (mode == modeAppend) return LocalFile::Access::readWriteAppend;
    return retryAsNew ? LocalFile::Access::readWriteNew : LocalFile::Access::readWriteExisting;
}

// Opens the slot for either call; the mode byte comes from the instruction.
void openSlot(TerminalMachine& machine, int number, int16_t recordLength, uint8_t nameLength, uint8_t modeByte)
{
    FileSlot& slot = slotFor(machine, number, false);
    if (slot.isOpen()) throw FileException(FileError::alreadyOpen);
    const uint8_t mode = modeOf(modeByte), access = accessOf(modeByte), lock = lockOf(modeByte);
    if (mode < modeBinary || mode > modeAppend) throw FileException(FileError::badMode);
    if (!accessSuitsMode(mode, access)) throw FileException(FileError::accessConflict);
    if (mode == modeRandom) {
        if (recordLength < 1) throw FileException(FileError::badRecordLength);
        if (recordLength > 254) throw FileException(FileError::tooLarge);
    }
    slot.mode = mode;
    slot.access = access;
    slot.recordLength = uint16_t(recordLength);
    slot.column = 1;
    slot.lastOperation = lastNone;
    slot.cardHandle = 0;
    if (isCardName(machine, nameLength, cardData + 2)) {
        if (nameLength > 253) cardFailure(machine, swCommandTooLong);
        ProcessorCardReader* reader = comPortReader(machine);
        machine.services->commandBuffer[cardData] = uint8_t(recordLength >> 8);
        machine.services->commandBuffer[cardData + 1] = uint8_t(recordLength);
        // A card knows one open: the executor's two calls both go as openFreeFile.
        sendCardFileCommand(machine, reader, CardFileCall::openFreeFile, modeByte, uint16_t(nameLength + 2));
        slot.cardHandle = machine.services->commandBuffer[1];
        slot.cardReader = reader;
        return;
    }
    const char* name = reinterpret_cast<const char*>(machine.stringBuffer);
    slot.file = LocalFile::open(name, localAccess(mode, access, false), lock);
    if (!slot.file && access == accessReadWrite && mode != modeAppend)
        slot.file = LocalFile::open(name, localAccess(mode, access, true), lock);
    if (!slot.file) throw FileException(access == accessRead ? FileError::notFound : FileError::cannotWrite);
}

// The number becomes current before it is checked, so it stays current even when the call fails.
FileSlot& numberedSlot(TerminalMachine& machine, uint16_t number)
{
    machine.services->files->currentFile = number;
    return slotFor(machine, int16_t(number));
}

// A 4-byte card answer, big-endian.
uint32_t cardLong(TerminalMachine& machine, FileSlot& slot, CardFileCall call)
{
    sendCardFileCommand(machine, slot.cardReader, call, slot.cardHandle, 0);
    const uint8_t* r = machine.services->commandBuffer;
    return uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
}

}  // namespace

void openFile(TerminalMachine& m)
{
    const uint8_t modeByte = m.takeModeByte();
    // The pops follow the reverse of the push order: name, record length, then file number.
    uint8_t length = m.popStringToBuffer().length;
    int16_t recordLength = int16_t(m.popWord());
    uint16_t number = m.popWord();
    m.services->files->currentFile = number;
    openSlot(m, int16_t(number), recordLength, length, modeByte);
}

void openFreeFile(TerminalMachine& m)
{
    const uint8_t modeByte = m.takeModeByte();
    uint8_t length = m.popStringToBuffer().length;
    int16_t recordLength = int16_t(m.popWord());
    // The result is pushed before anything can fail, so an error leaves 0xFFFF on the stack in
    // place of a file number.
    m.pushWord(0xFFFF);
    const uint16_t result = uint16_t(m.sp - 2);
    int number = m.services->files->freeSlotNumber();
    if (number == 0) throw FileException(FileError::noFreeSlot);
    m.services->files->currentFile = uint16_t(number);
    openSlot(m, number, recordLength, length, modeByte);
    m.writeWordAt(result, uint16_t(number));
}

void closeFile(TerminalMachine& m)
{
    FileSlot& slot = numberedSlot(m, m.popWord());
    if (slot.isCardFile()) {
        sendCardFileCommand(m, slot.cardReader, CardFileCall::closeFile, slot.cardHandle, 0);
        slot = FileSlot();
        return;
    }
    bool closed = slot.file->close();
    slot = FileSlot();
    if (!closed) throw FileException(FileError::closeFailed);
}

void closeAllFiles(TerminalMachine& m)
{
    bool lost = false;
    for (FileSlot& slot : m.services->files->slots)
        if (slot.file) {
            lost |= !slot.file->close();
            slot = FileSlot();
        }
    // One close-all command to each reader that holds open card files.
    for (int i = 0; i < FileServices::slotCount; ++i) {
        ProcessorCardReader* reader = m.services->files->slots[i].cardReader;
        if (!reader) continue;
        sendCardFileCommand(m, reader, CardFileCall::closeAllFiles, 0, 0);
        for (int j = i; j < FileServices::slotCount; ++j)
            if (m.services->files->slots[j].cardReader == reader) m.services->files->slots[j] = FileSlot();
    }
    // Every slot is free by now; the program still hears that output was lost.
    if (lost) throw FileException(FileError::closeFailed);
}

void freeFileNumber(TerminalMachine& m)
{
    int number = m.services->files->freeSlotNumber();
    if (number == 0) {
        // The stack gets its result word on the failing path too, before the exception.
        m.pushWord(0xFFFF);
        throw FileException(FileError::noFreeSlot);
    }
    m.pushWord(uint16_t(number));
}

void fileLength(TerminalMachine& m)
{
    uint16_t number = m.popWord();
    m.pushLong(0xFFFFFFFF);
    const uint16_t result = uint16_t(m.sp - 4);
    FileSlot& slot = numberedSlot(m, number);
    if (slot.isCardFile()) {
        m.writeLongAt(result, cardLong(m, slot, CardFileCall::fileLength));
        return;
    }
    flushAfterWrite(slot);
    int64_t length;
    if (!slot.file->length(length)) throw FileException(FileError::badPosition);
    m.writeLongAt(result, uint32_t(length));
}

void filePosition(TerminalMachine& m)
{
    uint16_t number = m.popWord();
    m.pushLong(0);
    const uint16_t result = uint16_t(m.sp - 4);
    FileSlot& slot = numberedSlot(m, number);
    if (slot.isCardFile()) {
        m.writeLongAt(result, cardLong(m, slot, CardFileCall::filePosition));
        return;
    }
    int64_t offset;
    if (!slot.file->position(offset)) throw FileException(FileError::badPosition);
    if (slot.isRecordMode()) offset /= slot.recordLength;
    m.writeLongAt(result, uint32_t(offset + 1));
}

void seekFile(TerminalMachine& m)
{
    int32_t position = int32_t(m.popLong());
    FileSlot& slot = numberedSlot(m, m.popWord());
    if (position <= 0) throw FileException(FileError::badPosition);
    if (slot.isCardFile()) {
        if (position >= 65536) throw FileException(FileError::badPosition);
        for (int i = 0; i < 4; ++i)
            m.services->commandBuffer[cardData + i] = uint8_t(uint32_t(position) >> (24 - 8 * i));
        sendCardFileCommand(m, slot.cardReader, CardFileCall::seekFile, slot.cardHandle, 4);
        return;
    }
    const int64_t offset = byteOffset(slot, position);
    flushAfterWrite(slot);
    int64_t length;
    if (!slot.file->length(length)) throw FileException(FileError::badPosition);
    if (offset > length && (slot.access == accessRead || !slot.isBlockMode()))
        throw FileException(FileError::badPosition);
    seekExtending(slot, offset);
}

void atEndOfFile(TerminalMachine& m)
{
    uint16_t number = m.popWord();
    m.pushWord(0xFFFF);
    const uint16_t result = uint16_t(m.sp - 2);
    FileSlot& slot = numberedSlot(m, number);
    if (slot.isCardFile()) {
        sendCardFileCommand(m, slot.cardReader, CardFileCall::atEndOfFile, slot.cardHandle, 0);
        m.writeWordAt(result, uint16_t(m.services->commandBuffer[0] << 8 | m.services->commandBuffer[1]));
        return;
    }
    flushAfterWrite(slot);
    int64_t offset, length;
    if (!slot.file->position(offset) || !slot.file->length(length)) throw FileException(FileError::badPosition);
    m.writeWordAt(result, offset == length ? 0xFFFF : 0);
}

}  // namespace tessaline
