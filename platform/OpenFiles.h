// Files the executor and the tools open on their own account (response files, the trace
// log, qvtool's sources, images and outputs), not the program's files. No open waits: a
// FIFO with no one at its other end would hold an ordinary open for ever. What is read
// must be a regular file; a FIFO or a device is written only where it was named.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessaline {

enum class OpenRefusal : uint8_t {
    none,
    failed,  // the open itself failed (errno in OpenedFile::error)
    directory,
    notRegular,  // a FIFO, a device or a socket where a file is read
    noReader,  // a FIFO to be written that no one reads
    foreignInSharedFolder,  // another user's file or link in a sticky, world-writable folder
};

struct OpenedFile {
    int fd = -1;
    OpenRefusal refusal = OpenRefusal::none;
    int error = 0;
};

// For reading: the descriptor of a regular file, else -1 with the refusal.
OpenedFile openRegularInput(const std::string& path);
// The same as a stream; null when refused.
FILE* openRegularInputStream(const std::string& path);

// For writing in place, as open(2) with O_WRONLY and the given O_CREAT / O_TRUNC /
// O_NOFOLLOW flags, mode 0666 less the umask: a FIFO with no reader is refused at once
// instead of waited on; the descriptor then blocks on writes as usual.
OpenedFile openOutputInPlace(const std::string& path, int flags);
// A text stream that replaces the file ("w"), never waiting; null when it cannot be opened.
FILE* openOutputStream(const std::string& path);

// True when something exists at path (a link is not followed) that another user owns, in
// a folder that is sticky and writable by all (/tmp): there a name cannot be trusted to
// lead where its owner meant, since anyone may have planted it.
bool foreignInSharedFolder(const std::string& path);
// True when the folder holding path is sticky and writable by all.
bool inSharedFolder(const std::string& path);

// A short reason for a refusal, for messages ("is not a regular file").
std::string refusalText(const OpenedFile& opened);

}  // namespace tessaline
