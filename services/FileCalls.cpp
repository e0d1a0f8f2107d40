// File calls on drives, directories, names and attributes (79, 80, 128-135, 167-170).
#include <algorithm>
#include <cstring>

#include "platform/StatusWords.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

using namespace FileOps;

namespace {

using LocalOperation = FsStatus (*)(const char*);

// makeDir, removeDir, changeDir and deleteFile: they change what a directory holds.
void nameCall(TerminalMachine& machine, CardFileCall call, LocalOperation local)
{
    uint8_t length = machine.popStringToBuffer().length;
    machine.services->files->directoryListStale = true;
    if (isCardName(machine, length, cardData)) {
        sendCardFileCommand(machine, nullptr, call, 0, length);
        return;
    }
    FsStatus status = local(reinterpret_cast<const char*>(machine.stringBuffer));
    if (status != FsStatus::ok) raiseFsError(status);
}

// Cuts the text to 254 bytes, the most a string variable is given here.
void assignText(TerminalMachine& machine, StringRef target, const char* text, size_t length)
{
    length = std::min<size_t>(length, 254);
    std::memmove(machine.stringBuffer, text, length);
    machine.assignString(target, uint16_t(length));
}

// Setting bit 0x20 folds capitals onto small letters. '@' becomes 0x60, just below 'a', so the
// card drive is not taken for a letter.
bool isLetter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Keeps the pattern with the list, so that dirEntry can tell whether the list still answers its
// question.
void rebuildDirectoryList(FileServices& files, const char* pattern)
{
    files.directoryList = findFiles(pattern);
    files.directoryPattern = pattern;
    files.directoryListStale = false;
}

using LocalQuery = uint16_t (*)(TerminalMachine&);

// dirCount and getAttributes: a word about the name, whose slot is pushed (0) before the
// answer is sought. A card file's answer is the card's two bytes, high first; a local one's is what `local` returns for
// the name in stringBuffer.
void wordQuery(TerminalMachine& machine, CardFileCall call, LocalQuery local)
{
    uint8_t length = machine.popStringToBuffer().length;
    machine.pushWord(0);
    const uint16_t result = uint16_t(machine.sp - 2);
    if (isCardName(machine, length, cardData)) {
        sendCardFileCommand(machine, nullptr, call, 0, length);
        machine.writeWordAt(result,
                            uint16_t(machine.services->commandBuffer[0] << 8 | machine.services->commandBuffer[1]));
        return;
    }
    machine.writeWordAt(result, local(machine));
}

}  // namespace

void changeDrive(TerminalMachine& m)
{
    StringRef drive = m.popStringToBuffer();
    m.services->files->directoryListStale = true;
    const uint8_t first = drive.length > 0 ? m.stringBuffer[0] : 0;
    if (first == '@') {
        m.services->files->cardDriveSelected = true;
    } else if (isLetter(first)) {
        // Every letter names the one local file system.
        m.services->files->localDrive = first & 0x1F;
        m.services->files->cardDriveSelected = false;
    } else {
        throw FileException(FileError::badDrive);
    }
}

void currentDrive(TerminalMachine& m)
{
    StringRef target = m.popStringRef();
    m.stringBuffer[0] = m.services->files->cardDriveSelected ? '@' : uint8_t('A' + m.services->files->localDrive - 1);
    m.assignString(target, 1);
}

void makeDir(TerminalMachine& m) { nameCall(m, CardFileCall::makeDir, makeDirectory); }
void removeDir(TerminalMachine& m) { nameCall(m, CardFileCall::removeDir, removeDirectory); }
void changeDir(TerminalMachine& m) { nameCall(m, CardFileCall::changeDir, changeDirectory); }
void deleteFile(TerminalMachine& m) { nameCall(m, CardFileCall::deleteFile, deleteLocalFile); }

void currentDir(TerminalMachine& m)
{
    StringRef drive = m.popStringToBuffer();
    StringRef target = m.popStringRef();
    m.assignString(target, 0);
    const uint8_t first = drive.length > 0 ? m.stringBuffer[0] : 0;
    if (first == '@' || (drive.length == 0 && m.services->files->cardDriveSelected)) {
        uint16_t n = sendCardFileCommand(m, nullptr, CardFileCall::currentDir, 0, 0);
        assignText(m, target, reinterpret_cast<const char*>(m.services->commandBuffer), n);
        return;
    }
    if (drive.length > 0 && !isLetter(first)) throw FileException(FileError::badDrive);
    std::string path;
    // The platform's answer has to fit a 255-byte buffer with its NUL.
    FsStatus status = currentDirectory(path, 254);
    if (status != FsStatus::ok) {
        if (drive.length == 0) throw FileException(FileError::otherFailure);
        if (status == FsStatus::accessDenied) throw FileException(FileError::badDrive);
        if (status == FsStatus::tooLong) throw FileException(FileError::pathTooLong);
        throw FileException(FileError::otherFailure);
    }
    assignText(m, target, path.data(), path.size());
}

void dirCount(TerminalMachine& m)
{
    wordQuery(m, CardFileCall::dirCount, [](TerminalMachine& m) {
        m.services->files->directoryListStale = true;
        rebuildDirectoryList(*m.services->files, reinterpret_cast<const char*>(m.stringBuffer));
        return uint16_t(m.services->files->directoryList.size());
    });
}

void dirEntry(TerminalMachine& m)
{
    StringRef target = m.popStringRef();
    uint8_t length = m.popStringToBuffer().length;
    int16_t n = int16_t(m.popWord());
    m.assignString(target, 0);
    if (n < 1) throw FileException(FileError::badFileNumber);
    if (isCardName(m, length, cardData + 2)) {
        if (length > 253) cardFailure(m, swCommandTooLong);
        m.services->commandBuffer[cardData] = uint8_t(n >> 8);
        m.services->commandBuffer[cardData + 1] = uint8_t(n);
        uint16_t received = sendCardFileCommand(m, nullptr, CardFileCall::dirEntry, 0, uint16_t(length + 2));
        assignText(m, target, reinterpret_cast<const char*>(m.services->commandBuffer), received);
        return;
    }
    const char* text = reinterpret_cast<const char*>(m.stringBuffer);
    FileServices& files = *m.services->files;
    if (files.directoryListStale || files.directoryPattern != text) rebuildDirectoryList(files, text);
    if (size_t(n) > files.directoryList.size()) throw FileException(FileError::badFileNumber);
    const std::string& name = files.directoryList[size_t(n) - 1];
    assignText(m, target, name.data(), name.size());
}

void renameFile(TerminalMachine& m)
{
    StringRef newName = m.popString();
    uint8_t oldLength = m.popStringToBuffer().length;
    char renamed[256];
    for (unsigned i = 0; i < newName.length; ++i) renamed[i] = char(m.readByteAt(uint16_t(newName.address + i)));
    size_t newLength = newName.length;
    renamed[newLength] = 0;
    m.services->files->directoryListStale = true;
    if (oldLength == 0 || newLength == 0) throw FileException(FileError::emptyName);
    if (isCardName(m, oldLength, cardData + 1)) {
        const char* newText = renamed;
        if (newLength > 1 && renamed[1] == ':') {
            if (renamed[0] != '@') throw FileException(FileError::crossDevice);
            newText += 2;
            newLength -= 2;
        }
        if (1u + oldLength + newLength > 255) cardFailure(m, swCommandTooLong);
        m.services->commandBuffer[cardData] = oldLength;
        std::memcpy(m.services->commandBuffer + cardData + 1 + oldLength, newText, newLength);
        uint16_t lc = uint16_t(1 + oldLength + newLength);
        sendCardFileCommand(m, nullptr, CardFileCall::renameFile, 0, lc);
        return;
    }
    if (newLength > 1 && renamed[0] == '@' && renamed[1] == ':') throw FileException(FileError::crossDevice);
    std::string target(renamed, newLength);
    if (target.back() == '\\' || target.back() == '/') {
        // Into a directory: the file keeps its own name.
        std::string_view old(reinterpret_cast<const char*>(m.stringBuffer), oldLength);
        size_t cut = old.find_last_of("/\\:");
        target.append(cut == std::string_view::npos ? old : old.substr(cut + 1));
        if (target.size() > 255) throw FileException(FileError::pathTooLong);
    }
    FsStatus status = renameLocalFile(reinterpret_cast<const char*>(m.stringBuffer), target.c_str());
    if (status != FsStatus::ok) raiseFsError(status, FileError::renameDenied);
}

void getAttributes(TerminalMachine& m)
{
    wordQuery(m, CardFileCall::getAttributes, [](TerminalMachine& m) {
        uint16_t attributes;
        if (getFileAttributes(reinterpret_cast<const char*>(m.stringBuffer), attributes) != FsStatus::ok)
            throw FileException(FileError::notFound);
        return uint16_t(attributes & ~0x40);
    });
}

void setAttributes(TerminalMachine& m)
{
    uint16_t attributes = m.popWord();
    uint8_t length = m.popStringToBuffer().length;
    if (isCardName(m, length, cardData)) throw FileException(FileError::notForCardFiles);
    FsStatus status = setFileAttributes(reinterpret_cast<const char*>(m.stringBuffer), attributes);
    if (status != FsStatus::ok) raiseFsError(status);
}

void cardFileInfo(TerminalMachine& m)
{
    uint16_t address = m.popWord();
    uint8_t length = m.popStringToBuffer().length;
    for (int i = 0; i < 7; ++i) m.writeByteAt(uint16_t(address + i), 0);
    if (!isCardName(m, length, cardData)) throw FileException(FileError::cardFilesOnly);
    sendCardFileCommand(m, nullptr, CardFileCall::cardFileInfo, 0, length);
    for (int i = 0; i < 7; ++i) m.writeByteAt(uint16_t(address + i), m.services->commandBuffer[i]);
}

void cardFileControl(TerminalMachine& m)
{
    const uint8_t mode = m.takeModeByte();
    uint8_t length = m.popStringToBuffer().length;
    uint8_t y = m.popByte();
    uint8_t x = m.popByte();
    if ((mode & 3) == 3) m.raisePCodeError(pcBadSystemCall);
    if (!isCardName(m, length, cardData + 2)) throw FileException(FileError::cardFilesOnly);
    if (length >= 254) cardFailure(m, swCommandTooLong);
    m.services->commandBuffer[cardData] = x;
    m.services->commandBuffer[cardData + 1] = y;
    sendCardFileCommand(m, nullptr, CardFileCall::cardFileControl, mode, uint16_t(length + 2));
}

}  // namespace tessaline
