// An event that wakes one waiter and then resets itself, as the keyboard thread uses it to
// wake a program blocked in takeKey.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaline {

class AutoResetEvent {
public:
    void signal()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            signalled = true;
        }
        changed.notify_one();
    }

    // Waits until signalled (true) or the time has passed (false); infinite waits for ever.
    bool wait(uint32_t milliseconds, bool infinite)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (infinite)
            changed.wait(hold, [this] { return signalled; });
        else if (!changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return signalled; }))
            return false;
        signalled = false;
        return true;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

}  // namespace tessaline
