// The card I/O trace log: every byte string the readers exchange with cards, written
// to a text file while one is open. One log for the whole process.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

class CardIoObserver;

// The card-I/O observer the driver installs: a "Port" line when the port changes, then
// "ATR:", "->" or "<-" and the bytes as " %02X". Raises file error 9 when a write fails;
// after that the trace stays silent for the rest of the process.
void traceCardIO(int port, const uint8_t* bytes, uint16_t count, int kind);
// The same as the observer a reader manager hands its readers.
CardIoObserver& traceLogObserver();

// Starts a log in the named file, replacing its contents: error 21 while a log is
// open, 6 when the file cannot be opened.
void openTraceLogFile(const char* name);
// Closes the log if one is open; error 10 when closing fails (the log is gone anyway).
void closeTraceLogFile();
// For the driver's clean-up: closes the log; returns its name when what was written to it
// could not all be handed to the system (the driver reports it), else "".
std::string closeTraceLogAtExit();

}  // namespace tessaline
