// An open local file: a buffered byte stream with positions, lengths and the share
// mode of its opener. Share modes are kept as advisory locks that every opener of this
// system takes and respects (programs of other kinds are not held back by them).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tessaline {

class LocalFile {
public:
    enum class Access : uint8_t {
        read,  // an existing file
        writeTruncate,  // created or emptied
        writeAppend,  // created if missing; every write goes to the end
        readWriteAppend,  // as writeAppend, and reading from anywhere
        readWriteExisting,  // an existing file, from its start
        readWriteNew,  // created or emptied
    };
    // Bit 0 denies reading to other openers, bit 1 denies writing.
    enum ShareDeny : uint8_t { denyNone = 0, denyRead = 1, denyWrite = 2, denyBoth = 3 };

    // None when the file cannot be opened as asked, or another opener's share mode forbids it.
    static std::unique_ptr<LocalFile> open(const char* name, Access access, uint8_t deny);

    ~LocalFile();  // closes without reporting
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Bytes read; fewer than n at the end of the file or on an error.
    size_t read(void* bytes, size_t n);
    // The next byte, or -1 at the end.
    int readByte();
    // Gives back the byte just read, so that the next read returns it again.
    void unreadByte(int byte);
    // False unless all n bytes were accepted.
    bool write(const void* bytes, size_t n);
    // Hands buffered output to the system and makes the stream ready for either direction.
    bool flush();
    // Hands buffered output to the system so that another process sees it; a failure is
    // kept and reported by close.
    void handOver();
    // False when buffered output could not be handed to the system (now or by an earlier
    // handOver) or the close failed: bytes the caller was told were written are then lost.
    bool close();
    // The name the file was opened with, for messages.
    const std::string& name() const { return openedName; }

    bool length(int64_t& bytes);
    bool position(int64_t& offset);
    bool seek(int64_t offset);
    // Grows the file with zero bytes to the given length.
    bool extend(int64_t bytes);

private:
    LocalFile(FILE* stream, int lockDescriptor, const char* name)
        : stream(stream), lockDescriptor(lockDescriptor), openedName(name)
    {
    }
    FILE* stream;
    int lockDescriptor;  // holds the share-mode locks; -1 when none could be taken
    std::string openedName;
    bool outputLost = false;
};

}  // namespace tessaline
