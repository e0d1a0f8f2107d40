// The input statement (149-155): a keyboard line parsed item by item, or typed items
// read back from an input file.
#include <cstring>

#include "platform/StatusWords.h"
#include "services/FileServices.h"
#include "services/ConsoleText.h"
#include "services/TypedItems.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

using namespace FileOps;

namespace {

// The counter holds the items read so far; while an item is read it holds NOT count,
// and an item that failed leaves it so, which skips the rest of the statement.
bool beginItem(FileServices& files)
{
    // A negative counter means an earlier item is still marked as being read, so this item is
    // refused.
    if (files.inputItemCounter < 0) return false;
    // With n items read, ~n is -(n + 1), so the mark is negative even before the first item: 0
    // becomes -1.
    files.inputItemCounter = ~files.inputItemCounter;
    return true;
}

// Negating ~n gives n + 1, so one step clears the mark and counts the item: a count of 2 became -3
// in beginItem and becomes 3 here. Call it only after beginItem returned true and the value is
// stored.
void itemRead(FileServices& files) { files.inputItemCounter = -files.inputItemCounter; }

uint8_t readByteOrFail(FileSlot& slot)
{
    int c = slot.file->readByte();
    // The sign is tested before narrowing, since -1 cast to uint8_t would pass as the valid byte
    // 255.
    if (c < 0) throw FileException(FileError::readFailed);
    return uint8_t(c);
}

// The caller passes a width of 1 to 4, the size of the local buffer. A short read raises an error
// rather than giving a partial number. The bytes 01 02 give 258.
uint32_t readBigEndian(FileSlot& slot, int bytes)
{
    uint8_t data[4];
    if (slot.file->read(data, size_t(bytes)) != size_t(bytes)) throw FileException(FileError::readFailed);
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | data[i];
    return value;
}

// A numeric item of a local file: its tag and its value, widened to 32 bits.
struct NumberItem {
    uint8_t tag;
    uint32_t value;
};

// Bytes widen unsigned, so FF is 255, while words are sign-extended, so FF FE is -2. A real keeps
// its raw bit pattern, and the caller must look at the tag before using the value as a number.
NumberItem readNumberItem(FileSlot& slot)
{
    uint8_t tag = readByteOrFail(slot);
    switch (tag) {
    case TypedItem::byteTag: return {tag, readBigEndian(slot, 1)};
    case TypedItem::wordTag: return {tag, uint32_t(int32_t(int16_t(readBigEndian(slot, 2))))};
    case TypedItem::longTag:
    case TypedItem::realTag: return {tag, readBigEndian(slot, 4)};
    default: throw FileException(FileError::readFailed);
    }
}

// A long or real item from a card file: 4 bytes as the card sends them.
uint32_t cardNumber(TerminalMachine& machine, FileSlot& slot, CardFileCall call)
{
    sendCardFileCommand(machine, slot.cardReader, call, slot.cardHandle, 0);
    const uint8_t* r = machine.services->commandBuffer;
    return uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
}

// The length byte of a string item; its tag must be there.
uint8_t readStringHeader(FileSlot& slot)
{
    if (readByteOrFail(slot) != TypedItem::stringTag) throw FileException(FileError::readFailed);
    return readByteOrFail(slot);
}

// Copying the bytes keeps the bit pattern, where a cast to uint32_t would convert the number.
uint32_t realBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

void inputBegin(TerminalMachine& m)
{
    m.services->files->inputItemCounter = 0;
    if (peekFileNumber(m) == 0) consoleLineInput(m);
}

// Replaces the file number on the stack with the count of items read. After a failed item the
// counter is still inverted, so -3 is turned back into 2.
void inputEnd(TerminalMachine& m)
{
    m.checkStack(-2);
    int32_t counter = m.services->files->inputItemCounter;
    if (counter < 0) counter = ~counter;
    m.writeWordAt(uint16_t(m.sp - 2), uint16_t(counter));
}

void inputLong(TerminalMachine& m)
{
    uint16_t number = peekFileNumber(m);
    m.pushLong(0);
    const uint16_t result = uint16_t(m.sp - 4);
    if (!beginItem(*m.services->files)) return;
    int32_t value;
    if (number == 0) {
        if (!keyboardInputLong(m, value)) return;
    } else {
        FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
        if (slot.isCardFile()) {
            value = int32_t(cardNumber(m, slot, CardFileCall::inputLong));
        } else {
            NumberItem item = readNumberItem(slot);
            value = item.tag == TypedItem::realTag ? realItemToLong(item.value) : int32_t(item.value);
        }
    }
    m.writeLongAt(result, uint32_t(value));
    itemRead(*m.services->files);
}

void inputReal(TerminalMachine& m)
{
    uint16_t number = peekFileNumber(m);
    m.pushLong(0);
    const uint16_t result = uint16_t(m.sp - 4);
    if (!beginItem(*m.services->files)) return;
    uint32_t bits;
    if (number == 0) {
        float value;
        if (!keyboardInputReal(m, value)) return;
        bits = realBits(value);
    } else {
        FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
        if (slot.isCardFile()) {
            bits = cardNumber(m, slot, CardFileCall::inputReal);
        } else {
            NumberItem item = readNumberItem(slot);
            bits = item.tag == TypedItem::realTag ? item.value : realBits(float(int32_t(item.value)));
        }
    }
    m.writeLongAt(result, bits);
    itemRead(*m.services->files);
}

void inputString(TerminalMachine& m)
{
    StringRef target = m.popStringRef();
    m.assignString(target, 0);
    uint16_t number = peekFileNumber(m);
    if (!beginItem(*m.services->files)) return;
    FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
    uint16_t length;
    if (slot.isCardFile()) {
        length = sendCardFileCommand(m, slot.cardReader, CardFileCall::inputString, slot.cardHandle, 0);
        if (length > 254) length = 254;
        std::memcpy(m.stringBuffer, m.services->commandBuffer, length);
    } else {
        length = readStringHeader(slot);
        if (length == 255) throw FileException(FileError::readFailed);
        if (slot.file->read(m.stringBuffer, length) != length) throw FileException(FileError::readFailed);
    }
    m.assignString(target, length);
    itemRead(*m.services->files);
}

void inputFixed(TerminalMachine& m)
{
    uint16_t address = m.popWord();
    uint8_t size = m.popByte();
    uint16_t number = peekFileNumber(m);
    if (!beginItem(*m.services->files)) {
        for (unsigned i = 0; i < size; ++i) m.writeByteAt(uint16_t(address + i), 0);
        return;
    }
    if (number == 0) throw FileException(FileError::keyboardFixedItem);
    FileSlot& slot = prepareRead(m, int16_t(number), TransferKind::text);
    uint8_t bytes[255];
    if (slot.isCardFile()) {
        uint8_t le = cardReadLength(slot.cardReader, size);
        if (sendCardFileCommand(m, slot.cardReader, CardFileCall::inputFixed, slot.cardHandle, 0, le) != size)
            cardFailure(m, swCardError);
        std::memcpy(bytes, m.services->commandBuffer, size);
    } else {
        if (readStringHeader(slot) != size) throw FileException(FileError::readFailed);
        if (slot.file->read(bytes, size) != size) throw FileException(FileError::readFailed);
    }
    for (unsigned i = 0; i < size; ++i) m.writeByteAt(uint16_t(address + i), bytes[i]);
    itemRead(*m.services->files);
}

}  // namespace tessaline
