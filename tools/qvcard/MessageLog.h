// The stand-in debugger's log: one line per event and per message the simulated readers
// answered, written at once so that a watcher sees it as it happens.
#pragma once

#include "debuglink/SimulatedReader.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessaline {

class MessageLog {
public:
    // path "-" is standard error; empty: no log.
    explicit MessageLog(const std::string& path);
    ~MessageLog();
    bool usable() const { return file != nullptr || !wanted; }

    void note(const std::string& line);
    void message(const LinkMessage& message);

private:
    std::mutex lock;
    FILE* file = nullptr;
    bool wanted = false;
    bool owned = false;
};

std::string hexBytes(const uint8_t* bytes, size_t count);

}  // namespace tessaline
