// The machine's file services: the 32 file slots, the current file number, the card
// drive selection and the directory-list cache, with the operations the file calls
// share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card/CardFileProtocol.h"
#include "platform/Files.h"
#include "platform/FilesStream.h"

namespace tessaline {

class TerminalMachine;
class ProcessorCardReader;

// File error codes the executor raises.
namespace FileError {
constexpr uint8_t badDrive = 1;
constexpr uint8_t emptyName = 2;
constexpr uint8_t badFileNumber = 3;
constexpr uint8_t notFound = 4;
constexpr uint8_t notOpen = 5;
constexpr uint8_t cannotWrite = 6;
constexpr uint8_t badPosition = 7;
constexpr uint8_t readFailed = 8;
constexpr uint8_t writeFailed = 9;
constexpr uint8_t closeFailed = 10;
constexpr uint8_t badMode = 11;
constexpr uint8_t accessConflict = 12;
constexpr uint8_t crossDevice = 13;
constexpr uint8_t accessDenied = 14;
constexpr uint8_t renameDenied = 16;
constexpr uint8_t alreadyOpen = 21;
constexpr uint8_t pathTooLong = 22;
constexpr uint8_t tooLarge = 23;
constexpr uint8_t noFreeSlot = 24;
constexpr uint8_t cardNoFreeSlot = 25;
constexpr uint8_t cardCommandFailed = 26;
constexpr uint8_t notForCardFiles = 27;
constexpr uint8_t cardFilesOnly = 28;
constexpr uint8_t keyboardFixedItem = 30;
constexpr uint8_t badRecordLength = 31;
constexpr uint8_t noKeyMemory = 32;
constexpr uint8_t otherFailure = 34;
constexpr uint8_t keyFileSyntax = 37;
}  // namespace FileError

// A card answers with the executor's own numbers.
static_assert(FileError::notOpen == CardFileCode::notOpen && FileError::noFreeSlot == CardFileCode::noFreeHandle);

enum LastOperation : uint8_t { lastNone = 0, lastRead = 1, lastWrite = 2 };

struct FileSlot {
    std::unique_ptr<LocalFile> file;  // the open local file
    ProcessorCardReader* cardReader = nullptr;  // the reader holding an open card file
    uint8_t mode = 0;
    uint8_t access = 0;
    uint8_t lastOperation = lastNone;
    uint16_t recordLength = 0;
    uint16_t column = 1;  // 1-based column after the last text written
    uint8_t cardHandle = 0;  // the card's number for its open file

    bool isOpen() const { return file || cardReader; }
    bool isCardFile() const { return cardReader != nullptr; }
    bool isRecordMode() const { return mode == modeRandom; }
    bool isBlockMode() const { return mode == modeBinary || mode == modeRandom; }
    bool isTextMode() const { return mode == modeInput || mode == modeOutput || mode == modeAppend; }
};

struct FileServices {
    static constexpr int slotCount = 32;

    FileSlot slots[slotCount];  // file numbers 1..32
    uint16_t currentFile = 0;  // the file number of the last call that named one
    bool cardDriveSelected = false;
    uint8_t localDrive = 3;  // drive number of the local drive letter, A = 1
    std::vector<std::string> directoryList;
    std::string directoryPattern;  // the pattern the list was built from
    bool directoryListStale = true;
    int32_t inputItemCounter = 0;  // items of the input statement (negative while one is read)
    // The first file whose output was lost when the services shut down (disk full, a
    // file-size limit): nobody is left to tell but the driver, which ends the run with it.
    std::string lostWrite;

    FileSlot& slot(int number) { return slots[number - 1]; }
    // The lowest free file number, 0 when all are in use.
    int freeSlotNumber() const;
};

// Shared operations of the file calls and the data transfer calls.
namespace FileOps {
// The file number the output and input-item calls leave on the stack; it becomes the
// current file number.
uint16_t peekFileNumber(TerminalMachine& machine);
// Checks the number (1..32, else error 3) and, when asked, that the slot is open (5).
FileSlot& slotFor(TerminalMachine& machine, int number, bool mustBeOpen = true);
// The name rule on the name in stringBuffer (length from the descriptor): a card name
// loses its "@:" and is copied, NUL included, into the card command's data area.
bool isCardName(TerminalMachine& machine, uint8_t& length, uint16_t dataOffset);
// The file error a failed local file-system call reports: not found 4, access denied
// as given, across devices 13, anything else 34.
[[noreturn]] void raiseFsError(FsStatus status, uint8_t accessDeniedCode = FileError::accessDenied);
// Flushes a local file whose last operation was a write (error 9 when that fails).
void flushAfterWrite(FileSlot& slot);
// Slot preparation for reads and writes: block transfers need binary or random files,
// text transfers input, output or append files.
enum class TransferKind { block, text };
FileSlot& prepareRead(TerminalMachine& machine, int number, TransferKind kind);
FileSlot& prepareWrite(TerminalMachine& machine, int number, TransferKind kind);
// Byte offset of a 1-based position (records for random files); error 7 when negative
// or beyond 32 bits.
int64_t byteOffset(const FileSlot& slot, int32_t position);
// Moves a local file to a byte offset; beyond the end the file grows with zero bytes.
void seekExtending(FileSlot& slot, int64_t offset);
void writeLocal(FileSlot& slot, const uint8_t* bytes, size_t count);

// Card file commands: CLA C0, INS 18, P1 = the call number, P2, Lc data bytes from the
// data area (commandBuffer + cardData), Le. The reader is the slot's for open files,
// else the one of ComPort. Returns the card's response data after its file code,
// left at the start of commandBuffer; raises the card's code or error 26.
constexpr uint16_t cardData = 5;
// The reader of ComPort; when there is none, SW1-SW2 say why and the call fails with 26.
ProcessorCardReader* comPortReader(TerminalMachine& machine);
// Le as the program asks (the table's askedAnswer calls).
uint16_t sendCardFileCommand(TerminalMachine& machine, ProcessorCardReader* reader, CardFileCall call, uint8_t p2,
                             uint16_t lc, uint8_t le);
// Le from the table; an answer of a counted call that is not that long is a card
// failure with swCardError.
uint16_t sendCardFileCommand(TerminalMachine& machine, ProcessorCardReader* reader, CardFileCall call, uint8_t p2,
                             uint16_t lc);
// A response of the wrong length, a name too long for the command: SW1-SW2 get the
// status (unless they hold a failure already) and the call fails with error 26.
[[noreturn]] void cardFailure(TerminalMachine& machine, uint16_t statusWord);
// The response length to ask for when reading n bytes: one more under T=0; above 255
// is error 23.
uint8_t cardReadLength(ProcessorCardReader* reader, int n);
}  // namespace FileOps

}  // namespace tessaline
