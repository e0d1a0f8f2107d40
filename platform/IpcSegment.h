// A named object shared between the processes of one user: a POSIX shared-memory
// segment that lives, like the system's kernel objects, exactly as long as some process
// has it open. Mappings, mutexes and events of the debugger link are all segments.
//
// Lifetime: byte 0 of the segment file is a gate (an exclusive open-file-description
// lock held only while a segment is opened or closed); byte 1 carries one shared lock
// per user. An opener that finds no other user makes the segment anew (zeroed and
// initialised); the last user to close removes the name. A user that dies drops its
// locks with its descriptors, so a segment nobody uses any more is made anew by the next
// opener, as an object whose last handle went away. A signal whose default ends the
// process removes the names it is the last user of, as a normal end would; only a kill
// leaves them, for the next opener to make anew.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace tessaline {

// The longest QVLINKTAG: the longest name then still fits in a file name of 255 bytes.
constexpr size_t maxLinkTag = 128;

// The segment name of a text of the system: "/" + text + "@" + user id, and
// "." + $QVLINKTAG when that is set (so that tests running side by side never meet).
// A tag longer than maxLinkTag throws FatalError.
std::string ipcName(const std::string& systemText);

// Where the segment of a name lives: "/dev/shm" + name.
std::string ipcPath(const std::string& segmentName);

// Throws the fatal error for an existing segment this process must not use (another
// user's, open to other users, not a plain file), naming it, what it is and its owner. known: its
// status when already read, else it is looked up.
[[noreturn]] void refuseForeign(const std::string& segmentName, const struct stat* known);

class IpcSegment {
public:
    // Runs under the gate when the open makes the segment anew; returns 0 or an error number.
    using Initialiser = std::function<int(IpcSegment&)>;

    IpcSegment() = default;
    ~IpcSegment() { close(); }
    IpcSegment(const IpcSegment&) = delete;
    IpcSegment& operator=(const IpcSegment&) = delete;

    // Opens the segment (name from ipcName) with at least size bytes, making it when create
    // is set. Returns 0 or the error number; ENOENT when it does not exist and create is
    // not set. An existing segment is used only when it is a plain file of this user with
    // no permission for group or others; any other throws FatalError (refuseForeign).
    int open(const std::string& name, size_t size, bool create, const Initialiser& initialise = {});
    // Maps the whole segment read-write (once); 0 or the error number.
    int map();
    // Unmaps; the last user removes the name.
    void close();
    // Takes over another segment object's open segment, leaving that one closed.
    void adopt(IpcSegment& other);

    bool isOpen() const { return fd >= 0; }
    bool madeAnew() const { return fresh; }  // this open made it (it did not exist before)
    void* view() const { return memory; }
    size_t size() const { return length; }

private:
    std::string name;
    int fd = -1;
    size_t length = 0;
    void* memory = nullptr;
    bool fresh = false;
    int slot = -1;  // in the table an ending signal's clean-up reads
};

}  // namespace tessaline
