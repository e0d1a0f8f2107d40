// The debugger session: the named shared block the executor shares with the kit's
// debugger, guarded by a named mutex (SharedMemory), and on top of it the block's
// signature and version check, the participant numbers (PIDs) with their ownership
// mutexes and the table of window handles (DebuggerSession).
#pragma once

#include "platform/IpcMutex.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tessaline {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Makes or opens the named block of size bytes, maps it and makes or opens its mutex.
    uint8_t* Open(const char* blockName, uint32_t size);
    // Takes the block mutex; nested calls only count.
    void Lock();
    // Leaves one level; the outermost leaves the mutex.
    void Unlock();
    // Unmaps and closes the block; the mutex must not be held any more.
    void Close();

    uint8_t* view = nullptr;
    std::unique_ptr<IpcSegment> mapping;
    std::unique_ptr<NamedMutex> mutex;
    uint32_t lockDepth = 0;
};

// Lock and Unlock as a scope, so that every way out of a block access leaves the mutex.
class BlockLock {
public:
    explicit BlockLock(SharedMemory& block) : block(block), unwinding(std::uncaught_exceptions()) { block.Lock(); }
    ~BlockLock() noexcept(false);
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;

private:
    SharedMemory& block;
    int unwinding;
};

class DebuggerSession : public SharedMemory {
public:
    DebuggerSession() = default;
    ~DebuggerSession();

    // pid: the PID to take, or -1. Returns 0 opened; 1, 2, 4 from LockPID; 5 the block
    // is of an incompatible version.
    int Open(int pid, uint32_t window);
    // Returns 0 held; 1 another process holds the PID; 2 the excluded partner PID (0 or 9)
    // is held; 4 this process already holds a different PID.
    int LockPID(int pid, uint32_t window);
    // The open mutex of the PID when another process holds it, else none.
    std::unique_ptr<NamedMutex> PIDExists(int pid);
    // Stores the window handle in the block's entry for the held PID.
    void SetWindowHandle(uint32_t window);
    // Releases the PID mutex, closes the block, forgets PID and counts.
    void Close();
    // One user of the session less; the last one closes it.
    void Unuse();

    int32_t openCount = 0;
    int32_t pid = -1;
    int32_t pidLockCount = 0;
    std::unique_ptr<NamedMutex> pidMutex;

private:
    void releasePidMutex();
};

// The process's one debugger session.
extern DebuggerSession debuggerSession;

// The name of a PID's ownership mutex.
std::string pidMutexName(int pid);

}  // namespace tessaline
