// The card file command that carries every file call on a card file to the card, and
// the card's answer turned into data or a file error.
#include <cstring>

#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace FileOps {

namespace {

void setStatus(TerminalMachine& machine, uint16_t statusWord)
{
    machine.setSysByte(SysVar::SW1, uint8_t(statusWord >> 8));
    machine.setSysByte(SysVar::SW2, uint8_t(statusWord));
}

}  // namespace

// A reader that cannot be had leaves its reason in SW1 SW2, while the caller sees only the file
// error.
ProcessorCardReader* comPortReader(TerminalMachine& machine)
{
    try {
        return &machine.services->readerManager->getReader(machine.sysByte(SysVar::ComPort));
    } catch (const CommsException& e) {
        setStatus(machine, e.statusWord);
        throw FileException(FileError::cardCommandFailed);
    }
}

// Never returns. A failure status already in SW1 SW2 is kept as the more exact reason; only a
// success status is replaced by the given one.
void cardFailure(TerminalMachine& machine, uint16_t statusWord)
{
    if (isSuccessStatus(machine.sysByte(SysVar::SW1), machine.sysByte(SysVar::SW2))) setStatus(machine, statusWord);
    throw FileException(FileError::cardCommandFailed);
}

// The caller has already put lc data bytes at cardData in commandBuffer. The answer's data comes
// back at the start of the same buffer, overwriting the command, and its length is returned.
uint16_t sendCardFileCommand(TerminalMachine& machine, ProcessorCardReader* reader, CardFileCall call, uint8_t p2,
                             uint16_t lc, uint8_t le)
{
    uint8_t* command = machine.services->commandBuffer;
    command[0] = cardFileCla;
    command[1] = cardFileIns;
    command[2] = uint8_t(call);
    command[3] = p2;
    uint16_t length;
    if (lc > 0) {
        command[4] = uint8_t(lc);
        command[cardData + lc] = le;
        // Five header bytes, the data and Le: lc = 10 gives 16.
        length = uint16_t(lc + 6);
    } else {
        command[4] = le;
        length = 5;
    }
    if (!reader) reader = comPortReader(machine);
    try {
        reader->exchangeCommand(machine.services->encryption, command, length, sizeof machine.services->commandBuffer);
        // Cleared first, so an answer too short for a status word leaves no earlier length behind.
        machine.setSysByte(SysVar::ResponseLength, 0);
        if (length < 2) cardFailure(machine, swCardError);
        machine.setSysByte(SysVar::SW1, command[length - 2]);
        machine.setSysByte(SysVar::SW2, command[length - 1]);
        length = uint16_t(length - 2);
        machine.setSysByte(SysVar::ResponseLength, uint8_t(length));
    } catch (const CommsException& e) {
        setStatus(machine, e.statusWord);
        throw FileException(FileError::cardCommandFailed);
    }
    if (!isSuccessStatus(machine.sysByte(SysVar::SW1), machine.sysByte(SysVar::SW2)))
        throw FileException(FileError::cardCommandFailed);
    // Even a successful answer must hold at least the result code byte ahead of its status word.
    if (length == 0) cardFailure(machine, swCardError);
    uint8_t code = command[0];
    if (code == CardFileCode::noFreeHandle) code = FileError::cardNoFreeSlot;
    // The card no longer has the file open, so the current slot is reset to match. The range check
    // comes first because currentFile may not name a slot, and slots of other kinds of file are
    // left alone.
    if (code == CardFileCode::notOpen) {
        uint16_t current = machine.services->files->currentFile;
        if (current >= 1 && current <= FileServices::slotCount && machine.services->files->slot(current).isCardFile())
            machine.services->files->slot(current) = FileSlot();
    }
    if (code != CardFileCode::ok) throw FileException(code);
    // Drops the code byte: a 7-byte answer loses 2 status bytes, then this one, and 4 data bytes
    // are returned. The ranges overlap, hence memmove.
    length = uint16_t(length - 1);
    std::memmove(command, command + 1, length);
    return length;
}

// Takes Le and the expected answer length from the call's table entry. A negative expected length
// lets any length through; otherwise a mismatch fails even though the card reported success.
uint16_t sendCardFileCommand(TerminalMachine& machine, ProcessorCardReader* reader, CardFileCall call, uint8_t p2,
                             uint16_t lc)
{
    const uint16_t received = sendCardFileCommand(machine, reader, call, p2, lc, cardFileLe(call));
    const int answer = cardFileCall(call).answer;
    if (answer >= 0 && received != answer) cardFailure(machine, swCardError);
    return received;
}

// Under protocol number 0 one more byte is asked for, so n = 254 gives 255 and n = 255 is refused.
// With no reader or no protocol set, n is used as it is, up to 255.
uint8_t cardReadLength(ProcessorCardReader* reader, int n)
{
    if (reader && reader->protocol && reader->protocol->protocolNumber == 0) ++n;
    if (n > 255) throw FileException(FileError::tooLarge);
    return uint8_t(n);
}

}  // namespace FileOps

}  // namespace tessaline
