#include "services/KeyFileReader.h"

#include <string>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// The file in pieces of at most 255 characters. A name that cannot be read as a text
// file (a directory) is not a key file, and neither is an endless stream (/dev/zero):
// "too large".
class KeyFileStream {
public:
    explicit KeyFileStream(FILE* file) : file(file) {}

    bool operator()(std::string& piece)
    {
        char buffer[256];
        const size_t taken = readTextPiece(file, buffer, sizeof buffer);
        if (taken == 0) {
            if (ferror(file)) throw FileException(FileError::notFound);
            return false;
        }
        bytesRead += taken;
        if (bytesRead > textInputLimit) throw FileException(FileError::tooLarge);
        piece.assign(buffer, taken);
        return true;
    }

private:
    FILE* file;
    uint64_t bytesRead = 0;
};

}  // namespace

void readKeyFile(KeyFileContents& contents, FILE* file)
{
    if (parseKeyFile(KeyFileStream(file), contents)) throw FileException(FileError::keyFileSyntax);
}

void readKeyFile(KeyFileContents& contents, const char* name, bool clear)
{
    if (clear) contents.clear();
    // A FIFO would hold the open for ever and a device never ends: only a regular file is a key file.
    FILE* file = openRegularInputStream(localPath(name));
    if (!file) throw FileException(FileError::notFound);
    try {
        readKeyFile(contents, file);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
}

}  // namespace tessaline
