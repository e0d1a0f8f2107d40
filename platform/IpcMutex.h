// A named mutex shared between processes, with the behaviour the debugger link relies
// on: the owning thread may take it again (each take needs its own release), a release
// by anyone else fails, and an owner that died leaves it abandoned: the next taker gets
// it with that news. Lives in a segment holding one robust, recursive, process-shared
// pthread mutex.
#pragma once

#include "platform/IpcSegment.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace tessaline {

inline constexpr uint32_t ipcInfinite = 0xFFFFFFFF;

// The monotonic clock's time ms from now (the deadline of a timed wait).
timespec ipcDeadline(uint32_t ms);

enum class WaitResult {
    signalled,  // taken (mutex) or signalled (event)
    abandoned,  // taken, but its last owner died holding it
    timeout,
    failed,  // the error number is in the object's error
};

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex() { close(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Makes the mutex of the system's name, or opens it when it exists (existed is then
    // set). initiallyOwned: a mutex this call makes is taken by the caller. 0 or the error number.
    int create(const std::string& systemName, bool initiallyOwned, bool& existed);
    // Opens an existing mutex: 0, ENOENT when there is none, or another error number.
    int open(const std::string& systemName);
    void close();
    bool isOpen() const { return segment.isOpen(); }

    // Takes the mutex, waiting at most timeoutMs (ipcInfinite: no limit).
    WaitResult wait(uint32_t timeoutMs);
    // Leaves one level of ownership; false (error EPERM) when the caller does not own it.
    bool release();
    // Who holds it, read without taking it: the owning thread's id, 0 when it is free, or
    // ownerDied when its owner died holding it and nobody has taken it since.
    uint32_t holder() const;
    static constexpr uint32_t ownerDied = 0x40000000;

    int error = 0;  // the error number of the last failure

private:
    IpcSegment segment;
};

}  // namespace tessaline
