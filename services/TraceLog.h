// The card I/O trace log: every byte string the readers exchange with cards, written
// to a text file while one is open. One log for the whole process: its owner (the
// executor's driver, qvtool card) hands it to the machine's services and the readers.
#pragma once

#include "card/CardIoObserver.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessaline {

class TraceLog final : public CardIoObserver {
public:
    TraceLog() = default;
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // A "Port" line when the port changes, then "ATR:", "->" or "<-" and the bytes as
    // " %02X". Raises file error 9 when a write fails; after that the trace stays silent
    // for the rest of the process.
    void cardIo(int port, const uint8_t* bytes, uint16_t count, int kind) override;

    // Starts a log in the named file, replacing its contents: error 21 while a log is
    // open, 6 when the file cannot be opened.
    void open(const char* name);
    // Closes the log if one is open; error 10 when closing fails (the log is gone anyway).
    void close();
    // For the owner's clean-up: closes the log; returns its name when what was written to
    // it could not all be handed to the system (the owner reports it), else "".
    std::string closeAtExit();

private:
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FILE* file = nullptr;
    std::string name;
    int lastPort = -1;  // remembered across logs, as the port of the process's last event
    bool writeFailed = false;
};

}  // namespace tessaline
