// The terminal under the text console: termios modes, window size, cursor report,
// waiting for and reading key bytes, whole writes, and handing the terminal back as it
// was found, also when the process is ended by a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline {

namespace Terminal {

bool isTerminal(int fd);

// Columns and rows of the terminal on fd; false when it cannot be read.
bool windowSize(int fd, int& columns, int& rows);

// Puts the terminal on fd into raw mode: no echo, no line editing, no flow control, every
// key a byte; only Ctrl+C still interrupts, as on the system's own console. Returns the
// terminal's erase character (the byte Backspace sends).
uint8_t enterRawMode(int fd);

// Asks the terminal on (input, output) where its cursor is (0-based). Key bytes that arrive
// before the answer are appended to typed. False when the terminal does not answer.
bool queryCursor(int input, int output, int& column, int& row, std::vector<uint8_t>& typed);

// Text written when the terminal is handed back (colours, cursor, wrap mode); kept in a
// fixed buffer so that a signal handler can write it.
void setRestoreText(int output, const char* text);

// Gives the terminal back: the modes saved by enterRawMode and the restore text. Safe to
// call more than once; does nothing when neither was set.
void restore();

// Installs handlers for every signal whose default ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, the faults, the real-time signals ...): they call the
// hook, restore the terminal, then let the signal take its course. The hook must be
// async-signal-safe.
void installSignalRestore(void (*hook)());

// Job control: a stop (SIGTSTP) hands the terminal back as it was found before the
// process stops; on continuing, raw mode and resumeText come back and waitInput reports
// Wait::resumed, after which the whole screen is to be painted again.
void installJobControl(const char* resumeText);

// Writes all of data to fd, after flushing the standard library's buffered output so that
// the order of everything written stays as it was produced. Failure: FatalError.
void writeAll(int fd, const char* data, size_t size);
// The same for a signal handler: no flushing, no exceptions.
void writeAllQuietly(int fd, const char* data, size_t size);

enum class Wait { input, woken, timeout, failed, resumed };

// A pipe through which another thread interrupts waitInput.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake();
    // Empties the pipe so that later waits block again.
    void reset();
    int readEnd() const { return fds[0]; }

private:
    int fds[2] = {-1, -1};
};

// Waits until fd can be read (bytes or its end), the waker is woken (when not null), the
// process was continued after a stop, or the time has passed; milliseconds < 0 waits for
// ever.
Wait waitInput(int fd, const Waker* waker, int milliseconds);

// Reads what fd has at the moment, at most size bytes, without blocking: > 0 bytes read,
// 0 at the end of input (a hung-up terminal included), -1 when nothing is there yet,
// -2 when reading fails.
long readAvailable(int fd, uint8_t* buffer, size_t size);

}  // namespace Terminal

}  // namespace tessaline
