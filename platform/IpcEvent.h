// A named auto-reset event shared between processes: a segment holding a process-shared
// robust mutex, a condition variable on the monotonic clock and a flag. Setting it wakes
// the waiters; the first to see the flag clears it and returns, so one set releases one
// wait.
#pragma once

#include "platform/IpcMutex.h"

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
// failure (error number in failedError).
int waitForEventOrMutex(NamedEvent& event, NamedMutex& mutex, uint32_t timeoutMs, bool& abandoned, int& failedError);
