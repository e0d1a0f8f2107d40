#include "platform/IpcEvent.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaline {

namespace {

// The whole event: 1 while set, 0 otherwise (docs/debugger-link.md).
std::atomic_ref<uint32_t> wordIn(const IpcSegment& segment)
{
    return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(segment.view()));
}

// Shared (not private) futex operations: the word lives in memory several processes map.
long futexWait(uint32_t* word, uint32_t expected, const timespec* deadline)
{
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

int NamedEvent::create(const std::string& systemName)
{
    close();
    // A new segment is all zero bytes, which is an event that is not set.
    if (int e = segment.open(ipcName(systemName), sizeof(uint32_t), true)) return error = e;
    if (int e = segment.map()) {
        segment.close();
        return error = e;
    }
    return 0;
}

void NamedEvent::close() { segment.close(); }

bool NamedEvent::set()
{
    if (!isOpen()) return (error = EBADF), false;
    // Every waiter is woken and races for the word: one that was killed between its wake-up
    // and its take must not keep the signal from the others.
    if (wordIn(segment).exchange(1) == 0) futexWakeAll(static_cast<uint32_t*>(segment.view()));
    return true;
}

bool NamedEvent::reset()
{
    if (!isOpen()) return (error = EBADF), false;
    wordIn(segment).store(0);
    return true;
}

WaitResult NamedEvent::wait(uint32_t timeoutMs)
{
    if (!isOpen()) return (error = EBADF), WaitResult::failed;
    auto word = wordIn(segment);
    uint32_t* address = static_cast<uint32_t*>(segment.view());
    const timespec deadline = ipcDeadline(timeoutMs == ipcInfinite ? 0 : timeoutMs);
    for (;;) {
        uint32_t expected = 1;
        if (word.compare_exchange_strong(expected, 0)) return WaitResult::signalled;
        if (timeoutMs == 0) return WaitResult::timeout;
        // Sleeps only while the word still reads 0, so a set between the look and the
        // sleep is never missed; nothing is held while asleep.
        if (futexWait(address, 0, timeoutMs == ipcInfinite ? nullptr : &deadline) == 0) continue;
        switch (errno) {
        case EAGAIN:
        case EINTR: continue;
        case ETIMEDOUT:
            expected = 1;
            return word.compare_exchange_strong(expected, 0) ? WaitResult::signalled : WaitResult::timeout;
        default: error = errno; return WaitResult::failed;
        }
    }
}
int waitForEventOrMutex(NamedEvent& event, NamedMutex& mutex, uint32_t timeoutMs, bool& abandoned, int& failedError,
                        uint32_t heldBy)
{
    const timespec deadline = ipcDeadline(timeoutMs);
    for (;;) {
        uint32_t slice = eventOrMutexSlice;
        if (timeoutMs != ipcInfinite) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t left =
                (int64_t(deadline.tv_sec) - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
            slice = left <= 0 ? 0 : left < slice ? uint32_t(left) : slice;
        }
        switch (event.wait(slice)) {
        case WaitResult::signalled: return 0;
        case WaitResult::failed: failedError = event.error; return -2;
        default: break;
        }
        switch (mutex.wait(0)) {
        case WaitResult::signalled: abandoned = false; return 1;
        case WaitResult::abandoned: abandoned = true; return 1;
        case WaitResult::failed: failedError = mutex.error; return -2;
        default: break;
        }
        if (heldBy && mutex.holder() != heldBy) return 2;
        if (slice == 0) return -1;
    }
}

}  // namespace tessaline
