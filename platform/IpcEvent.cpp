#include "platform/IpcEvent.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace {

struct EventMemory {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    uint32_t signalled;
};

// The layout other programs rely on to join (docs/debugger-link.md).
static_assert(offsetof(EventMemory, condition) == 40 && offsetof(EventMemory, signalled) == 88);

EventMemory* eventIn(const IpcSegment& segment) { return static_cast<EventMemory*>(segment.view()); }

int initialiseEvent(IpcSegment& segment)
{
    if (int error = segment.map())
        return error;
    EventMemory* event = eventIn(segment);
    pthread_mutexattr_t mutexAttributes;
    pthread_mutexattr_init(&mutexAttributes);
    pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
    int error = pthread_mutex_init(&event->mutex, &mutexAttributes);
    pthread_mutexattr_destroy(&mutexAttributes);
    if (error)
        return error;
    pthread_condattr_t conditionAttributes;
    pthread_condattr_init(&conditionAttributes);
    pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
    error = pthread_cond_init(&event->condition, &conditionAttributes);
    pthread_condattr_destroy(&conditionAttributes);
    event->signalled = 0;
    return error;
}

// The event's own mutex is only held for a few instructions; an owner that died there
// left nothing half done but the flag, which is whole either way.
int lockEvent(EventMemory* event)
{
    const int result = pthread_mutex_lock(&event->mutex);
    if (result == EOWNERDEAD)
        return pthread_mutex_consistent(&event->mutex);
    return result;
}

} // namespace

int NamedEvent::create(const std::string& systemName)
{
    close();
    if (int e = segment.open(ipcName(systemName), sizeof(EventMemory), true, initialiseEvent))
        return error = e;
    if (int e = segment.map()) {
        segment.close();
        return error = e;
    }
    return 0;
}

void NamedEvent::close() { segment.close(); }

bool NamedEvent::set()
{
    if (!isOpen())
        return (error = EBADF), false;
    EventMemory* event = eventIn(segment);
    if (int e = lockEvent(event))
        return (error = e), false;
    event->signalled = 1;
    // Broadcast, not signal: a waiter that died inside its wait must not swallow the wake-up.
    pthread_cond_broadcast(&event->condition);
    pthread_mutex_unlock(&event->mutex);
    return true;
}

bool NamedEvent::reset()
{
    if (!isOpen())
        return (error = EBADF), false;
    EventMemory* event = eventIn(segment);
    if (int e = lockEvent(event))
        return (error = e), false;
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return true;
}

WaitResult NamedEvent::wait(uint32_t timeoutMs)
{
    if (!isOpen())
        return (error = EBADF), WaitResult::failed;
    EventMemory* event = eventIn(segment);
    if (int e = lockEvent(event))
        return (error = e), WaitResult::failed;
    const timespec deadline = ipcDeadline(timeoutMs);
    int result = 0;
    while (!event->signalled && result == 0) {
        if (timeoutMs == ipcInfinite)
            result = pthread_cond_wait(&event->condition, &event->mutex);
        else
            result = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
        if (result == EOWNERDEAD)
            result = pthread_mutex_consistent(&event->mutex);
    }
    const bool signalled = event->signalled;
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    if (signalled)
        return WaitResult::signalled;
    if (result == ETIMEDOUT)
        return WaitResult::timeout;
    error = result;
    return WaitResult::failed;
}

int waitForEventOrMutex(NamedEvent& event, NamedMutex& mutex, uint32_t timeoutMs, bool& abandoned, int& failedError)
{
    const timespec deadline = ipcDeadline(timeoutMs);
    for (;;) {
        uint32_t slice = eventOrMutexSlice;
        if (timeoutMs != ipcInfinite) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t left = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
            slice = left <= 0 ? 0 : left < slice ? uint32_t(left) : slice;
        }
        switch (event.wait(slice)) {
        case WaitResult::signalled:
            return 0;
        case WaitResult::failed:
            failedError = event.error;
            return -2;
        default:
            break;
        }
        switch (mutex.wait(0)) {
        case WaitResult::signalled:
            abandoned = false;
            return 1;
        case WaitResult::abandoned:
            abandoned = true;
            return 1;
        case WaitResult::failed:
            failedError = mutex.error;
            return -2;
        default:
            break;
        }
        if (slice == 0)
            return -1;
    }
}
