#include "services/FileServices.h"

#include <cstring>
#include <utility>

#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

// Slots are indexed from 0 but numbered from 1, so 0 is free to mean that none is left.
int FileServices::freeSlotNumber() const
{
    for (int i = 0; i < slotCount; ++i)
        if (!slots[i].isOpen()) return i + 1;
    return 0;
}

// Shutting the services down: card files are forgotten without a close command (their
// readers are going away). A local file whose last output cannot be written is not
// silently dropped: the first such name stays for the driver to report.
void closeLocalFiles(TerminalMachine& m)
{
    for (FileSlot& slot : m.services->files->slots) {
        // close runs before the test of lostWrite, so a file is closed even when an earlier loss
        // is already recorded. The name must be taken before the slot is reset below, which
        // destroys the file object.
        if (slot.file && !slot.file->close() && m.services->files->lostWrite.empty())
            m.services->files->lostWrite = slot.file->name();
        slot = FileSlot();
    }
}

void handOverLocalFiles(TerminalMachine& m)
{
    for (FileSlot& slot : m.services->files->slots)
        if (slot.file && slot.lastOperation == lastWrite) slot.file->handOver();
}

// Taking the name also clears it, so a second call returns an empty string.
std::string takeLostWrite(TerminalMachine& m) { return std::exchange(m.services->files->lostWrite, std::string()); }

namespace FileOps {

// The word stays on the stack, so the items of one statement can share it. Values lying above it
// must be popped first.
uint16_t peekFileNumber(TerminalMachine& machine)
{
    machine.checkStack(-2);
    uint16_t number = machine.readWordAt(uint16_t(machine.sp - 2));
    machine.services->files->currentFile = number;
    return number;
}

// Opening passes false for mustBeOpen, as it needs a slot that is still closed.
FileSlot& slotFor(TerminalMachine& machine, int number, bool mustBeOpen)
{
    if (number < 1 || number > FileServices::slotCount) throw FileException(FileError::badFileNumber);
    FileSlot& slot = machine.services->files->slot(number);
    if (mustBeOpen && !slot.isOpen()) throw FileException(FileError::notOpen);
    return slot;
}

bool isCardName(TerminalMachine& machine, uint8_t& length, uint16_t dataOffset)
{
    uint8_t* name = machine.stringBuffer;
    bool card;
    if (length > 1 && name[1] == ':') {
        card = name[0] == '@';
        if (card) {
            std::memmove(name, name + 2, length - 1u);  // the NUL comes along
            length = uint8_t(length - 2);
        }
    } else {
        card = machine.services->files->cardDriveSelected;
    }
    if (card)
        std::memcpy(machine.services->commandBuffer + dataOffset, name,
                    std::min<size_t>(length + 1u, sizeof machine.services->commandBuffer - dataOffset));
    return card;
}

void raiseFsError(FsStatus status, uint8_t accessDeniedCode)
{
    switch (status) {
    case FsStatus::notFound: throw FileException(FileError::notFound);
    case FsStatus::accessDenied: throw FileException(accessDeniedCode);
    case FsStatus::crossDevice: throw FileException(FileError::crossDevice);
    default: throw FileException(FileError::otherFailure);
    }
}

void flushAfterWrite(FileSlot& slot)
{
    if (slot.file && slot.lastOperation == lastWrite && !slot.file->flush())
        throw FileException(FileError::writeFailed);
}

namespace {

void checkModeFor(const FileSlot& slot, TransferKind kind)
{
    bool suits = kind == TransferKind::block ? slot.isBlockMode() : slot.isTextMode();
    if (!suits) throw FileException(FileError::badMode);
}

}  // namespace

FileSlot& prepareRead(TerminalMachine& machine, int number, TransferKind kind)
{
    FileSlot& slot = slotFor(machine, number);
    if (slot.access == accessWrite) throw FileException(FileError::accessConflict);
    // Pending output is flushed while lastOperation still says write; after the next line the
    // flush would be skipped.
    flushAfterWrite(slot);
    slot.lastOperation = lastRead;
    checkModeFor(slot, kind);
    return slot;
}

FileSlot& prepareWrite(TerminalMachine& machine, int number, TransferKind kind)
{
    FileSlot& slot = slotFor(machine, number);
    if (slot.access == accessRead) throw FileException(FileError::accessConflict);
    // Switching from reading to writing hands the stream over through a flush.
    if (slot.file && slot.lastOperation == lastRead && !slot.file->flush()) throw FileException(FileError::writeFailed);
    // The column restarts at 1 on the first write after opening or reading, and carries on between
    // consecutive writes.
    if (slot.lastOperation != lastWrite) {
        slot.column = 1;
        slot.lastOperation = lastWrite;
    }
    checkModeFor(slot, kind);
    return slot;
}

int64_t byteOffset(const FileSlot& slot, int32_t position)
{
    // Position 1 is offset 0. In a random file with records of 128 bytes, position 3 gives 2 * 128
    // = 256. The 64-bit type keeps the product from overflowing before the range test.
    int64_t offset = int64_t(position) - 1;
    if (offset < 0) throw FileException(FileError::badPosition);
    if (slot.isRecordMode()) {
        offset *= slot.recordLength;
        if (offset > int64_t(UINT32_MAX)) throw FileException(FileError::badPosition);
    }
    return offset;
}

void seekExtending(FileSlot& slot, int64_t offset)
{
    int64_t length;
    if (!slot.file->length(length)) throw FileException(FileError::badPosition);
    // The file is extended before the seek, so the target offset exists by then. An offset equal
    // to the length needs no extension.
    if (offset > length && !slot.file->extend(offset)) throw FileException(FileError::badPosition);
    if (!slot.file->seek(offset)) throw FileException(FileError::badPosition);
}

void writeLocal(FileSlot& slot, const uint8_t* bytes, size_t count)
{
    if (!slot.file->write(bytes, count)) throw FileException(FileError::writeFailed);
}

}  // namespace FileOps

}  // namespace tessaline
