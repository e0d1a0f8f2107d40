#include "debuglink/DebuggerSession.h"

#include "debuglink/LinkBlock.h"
#include "platform/Exceptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessaline {

DebuggerSession debuggerSession;

namespace {

// The source name internal-error messages have always carried for the session; the
// messages below that name QVMDSharedMemory keep that old class name for the same reason.
const char sourceName[] = "Dbgshare";

// The wait results as the system's platform numbers them in its messages.
int waitCode(WaitResult result)
{
    switch (result) {
    case WaitResult::signalled: return 0;
    case WaitResult::abandoned: return 0x80;
    case WaitResult::timeout: return 0x102;
    case WaitResult::failed: break;
    }
    return -1;
}

// A mutex this process took once and has just released must not still be held.
void releaseOnce(NamedMutex& mutex, const char* releaseFailed, const char* heldTwice)
{
    if (!mutex.release()) throw FatalError(releaseFailed, mutex.error);
    if (mutex.release()) throw FatalError("%s", heldTwice);
}

}  // namespace

std::string pidMutexName(int pid)
{
    char name[64];
    snprintf(name, sizeof name, pidMutexFormat, pid);
    return name;
}

SharedMemory::~SharedMemory()
{
    try {
        Close();
    } catch (const FatalError&) {
        // The process is ending: what the handles held goes with it.
    }
}

uint8_t* SharedMemory::Open(const char* blockName, uint32_t size)
{
    auto segment = std::make_unique<IpcSegment>();
    if (int error = segment->open(ipcName(blockName), size, true))
        throw FatalError("CreateFileMapping(): error = %d", error);
    if (int error = segment->map()) throw FatalError("MapViewOfFile(): error = %d", error);
    view = static_cast<uint8_t*>(segment->view());
    mapping = std::move(segment);

    char mutexName[160];
    snprintf(mutexName, sizeof mutexName, "%s Mutex", blockName);
    auto blockMutex = std::make_unique<NamedMutex>();
    bool existed = false;
    if (int error = blockMutex->create(mutexName, false, existed)) throw FatalError("CreateMutex(): error = %d", error);
    mutex = std::move(blockMutex);
    return view;
}

void SharedMemory::Lock()
{
    if (lockDepth++ != 0) return;
    const WaitResult result = mutex ? mutex->wait(ipcInfinite) : WaitResult::failed;
    if (result == WaitResult::failed)
        throw FatalError("SharedMemory::Lock(): error = %d", mutex ? mutex->error : EBADF);
    // Abandoned: the other side died while it copied a message. The block holds only
    // bytes that the next message writes again, and the death itself is reported through
    // the other side's PID, so the block is taken over rather than the run ended.
    if (result != WaitResult::signalled && result != WaitResult::abandoned)
        throw FatalError("SharedMemory::Lock(): WaitForSingleObject() returned %d", waitCode(result));
}

void SharedMemory::Unlock()
{
    if (lockDepth == 0 || --lockDepth != 0) return;
    if (!mutex || !mutex->release()) throw FatalError("ReleaseMutex(): error = %d", mutex ? mutex->error : EBADF);
}

void SharedMemory::Close()
{
    view = nullptr;
    mapping.reset();
    if (!mutex) return;
    const bool stillHeld = mutex->release();
    mutex.reset();
    lockDepth = 0;
    if (stillHeld) throw FatalError("SharedMemory::Close() called while still locked!");
}

BlockLock::~BlockLock() noexcept(false)
{
    if (std::uncaught_exceptions() == unwinding) {
        block.Unlock();
        return;
    }
    // Already leaving with another error, which is the one to report.
    try {
        block.Unlock();
    } catch (const FatalError&) {
    }
}

DebuggerSession::~DebuggerSession()
{
    try {
        Close();
    } catch (const FatalError&) {
        // The process is ending: what the handles held goes with it.
    }
}

int DebuggerSession::Open(int newPid, uint32_t window)
{
    if (newPid != -1) {
        if (int result = LockPID(newPid, 0)) return result;
    }
    if (openCount == 0) {
        if (view) throw FatalError::internal(31, sourceName);
        SharedMemory::Open(LinkBlock::name, LinkBlock::size);
        Lock();
        if (!LinkBlock::signOrCheck(view)) {
            Unlock();
            SharedMemory::Close();
            return 5;
        }
        Unlock();
    } else if (!view) {
        throw FatalError::internal(27, sourceName);
    }
    ++openCount;
    if (newPid >= 0 && newPid < LinkBlock::pidCount) SetWindowHandle(window);
    return 0;
}

int DebuggerSession::LockPID(int newPid, uint32_t window)
{
    if (pidLockCount > 0) {
        if (pid == -1 || !pidMutex) throw FatalError::internal(82, sourceName);
        if (newPid != pid) return 4;
        ++pidLockCount;
        return 0;
    }
    if (pid != -1 || pidMutex) throw FatalError::internal(90, sourceName);

    auto owned = std::make_unique<NamedMutex>();
    bool existed = false;
    if (int error = owned->create(pidMutexName(newPid), true, existed))
        throw FatalError("CreateMutex(): error = %d", error);
    if (existed) {
        switch (owned->wait(0)) {
        case WaitResult::failed: throw FatalError("WaitForSingleObject(): error = %d", owned->error);
        case WaitResult::timeout:
            if (owned->release()) throw FatalError("QVMDSharedMemory::LockPID(): PIDMutexHandle acquired unexpectedly");
            return 1;
        default: break;  // free or abandoned: this process holds it now
        }
    }
    if ((newPid == 0 || newPid == LinkBlock::executorPid) && PIDExists(LinkBlock::executorPid - newPid)) {
        releaseOnce(*owned, "ReleaseMutex() in QVMDSharedMemory::Close(): error = %d",
                    "QVMDSharedMemory::Close(): PIDMutexHandle acquired twice");
        return 2;
    }
    pid = newPid;
    pidMutex = std::move(owned);
    ++pidLockCount;
    if (openCount > 0 && newPid >= 0 && newPid < LinkBlock::pidCount) SetWindowHandle(window);
    return 0;
}

std::unique_ptr<NamedMutex> DebuggerSession::PIDExists(int otherPid)
{
    auto remote = std::make_unique<NamedMutex>();
    if (int error = remote->open(pidMutexName(otherPid))) {
        if (error == ENOENT || error == EINVAL || error == ENAMETOOLONG) return nullptr;
        throw FatalError("OpenMutex(): error = %d", error);
    }
    switch (remote->wait(0)) {
    case WaitResult::failed: throw FatalError("WaitForSingleObject(): error = %d", remote->error);
    case WaitResult::timeout:
        if (remote->release()) throw FatalError("PIDExists(): MutexHandle acquired unexpectedly");
        return remote;
    default:
        releaseOnce(*remote, "ReleaseMutex() in RemoteMutexHandle(): error = %d",
                    "RemoteMutexHandle(): MutexHandle acquired unexpectedly");
        return nullptr;
    }
}

void DebuggerSession::SetWindowHandle(uint32_t window)
{
    if (pid < 0 || pid >= LinkBlock::pidCount) throw FatalError("PID = %d in SetWindowHandle", pid);
    BlockLock lock(*this);
    memcpy(view + LinkBlock::windowHandles + 4 * size_t(pid), &window, 4);
}

void DebuggerSession::Close()
{
    // The PID is given back even when the block reports a misuse.
    try {
        SharedMemory::Close();
    } catch (const FatalError&) {
        releasePidMutex();
        throw;
    }
    releasePidMutex();
}

void DebuggerSession::releasePidMutex()
{
    std::unique_ptr<NamedMutex> owned = std::move(pidMutex);
    openCount = 0;
    pid = -1;
    pidLockCount = 0;
    if (owned)
        releaseOnce(*owned, "ReleaseMutex() in QVMDSharedMemory::Close(): error = %d",
                    "QVMDSharedMemory::Close(): PIDMutexHandle acquired twice");
}

void DebuggerSession::Unuse()
{
    if (openCount > 0 && --openCount == 0) Close();
}

}  // namespace tessaline
