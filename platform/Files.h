// The local file system as the file services see it: names with '/' or '\' between
// their parts and an optional drive prefix "X:", directory operations, attributes and
// the find service that lists the names matching a pattern.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// How a file-system call failed, in the terms the file services report.
enum class FsStatus : uint8_t {
    ok,
    notFound,  // the file or a directory on the way does not exist
    accessDenied,  // permissions, a read-only file system, an existing target
    crossDevice,  // a rename between two file systems
    tooLong,  // a name or a result longer than the room for it
    other,
};

// Attribute bits as the programs know them.
namespace FileAttribute {
constexpr uint16_t readOnly = 0x01;
constexpr uint16_t hidden = 0x02;
constexpr uint16_t directory = 0x10;
constexpr uint16_t archive = 0x20;
}  // namespace FileAttribute

// The Linux name of a program's file name: '\' becomes '/', a drive prefix "X:" is
// dropped (every drive letter is the one local file system).
std::string localPath(std::string_view name);

FsStatus makeDirectory(const char* name);
FsStatus removeDirectory(const char* name);
FsStatus changeDirectory(const char* name);
// The process's current directory; tooLong when it does not fit in limit characters.
FsStatus currentDirectory(std::string& path, size_t limit);
FsStatus deleteLocalFile(const char* name);
// Never replaces an existing file: that is refused as accessDenied.
FsStatus renameLocalFile(const char* from, const char* to);
FsStatus getFileAttributes(const char* name, uint16_t& attributes);
FsStatus setFileAttributes(const char* name, uint16_t attributes);

// Every name in the pattern's directory that its last part matches, but "." and "..",
// sorted by their bytes. A directory that cannot be read gives no names.
std::vector<std::string> findFiles(const char* pattern);
// Matching of one name: '*' any run of characters, '?' one character, letters in any
// case; a pattern ending in ".*" also matches a name without a dot, one ending in a
// lone "." only names without a dot.
bool matchesPattern(std::string_view pattern, std::string_view name);

// A write beyond the file-size limit (ulimit -f) fails with an error the file services
// report, instead of the signal that would end the process with the output unreported.
void ignoreFileSizeSignal();

// A standard handle the process was started without (prog >&-) is held by /dev/null opened
// the other way round: reading or writing it still fails as on a closed one, and the next
// file opened cannot take its number and receive the screen.
void holdClosedStandardHandles();

// Text files read line by line (response files, key files) end here: no real one comes
// near it, and an endless stream such as /dev/zero would otherwise be read for ever.
constexpr uint64_t textInputLimit = 16 * 1024 * 1024;
// As fgets: up to size - 1 bytes, to and including a line feed, NUL-terminated. Returns
// the bytes taken from the file (NUL bytes in the file count too), 0 at its end; an
// error is left in the stream's error flag.
size_t readTextPiece(FILE* file, char* buffer, size_t size);

}  // namespace tessaline
