// A named auto-reset event shared between processes: a segment holding one 32-bit word,
// 1 while the event is set. Setting it wakes the waiters (futex wake); the first to turn
// the word from 1 to 0 returns, so one set releases one wait. A waiter sleeps in the
// kernel (futex wait) holding nothing, so a process killed at any moment, waiting or
// setting, cannot wedge the others.
#pragma once

#include "platform/IpcMutex.h"

namespace tessaline {

class NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent() { close(); }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Makes the event of the system's name (not set), or opens it when it exists.
    // 0 or the error number.
    int create(const std::string& systemName);
    void close();
    bool isOpen() const { return segment.isOpen(); }

    // false with the error number in error on failure.
    bool set();
    bool reset();
    // signalled (and the event is reset again), timeout or failed.
    WaitResult wait(uint32_t timeoutMs);

    int error = 0;

private:
    IpcSegment segment;
};

// How long one look at the event lasts before the mutex is tried again in
// waitForEventOrMutex: a mutex that becomes free is noticed within this time.
inline constexpr uint32_t eventOrMutexSlice = 5;

// Waits until the event is set (0) or the mutex can be taken (1, taken; abandoned tells
// whether its owner died), at most timeoutMs: returns 0, 1, or -1 on time-out, -2 on
// failure (error number in failedError). heldBy, when not 0, is the thread that held the
// mutex at the start: the mutex passing to another holder between two looks (its owner
// died and a new process took it at once) ends the wait with 2, the mutex not taken.
int waitForEventOrMutex(NamedEvent& event, NamedMutex& mutex, uint32_t timeoutMs, bool& abandoned, int& failedError,
                        uint32_t heldBy = 0);

}  // namespace tessaline
