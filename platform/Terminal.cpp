/*
 * Switches a terminal to raw key input, waits for and reads its bytes, and makes sure the terminal
 * gets its former modes back on exit, on a fatal signal and around a stop. One static record,
 * saved, holds what must be put back: enterRawMode and setRestoreText fill it, and restore(), the
 * exit hook and the signal handlers use it. Waiting is built on poll over the input, an optional
 * Waker pipe and a resume pipe that the continue handler writes to. Callers wait with waitInput
 * and then fetch the bytes with readAvailable, as queryCursor does.
 */
#include "platform/Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/Exceptions.h"

namespace tessaline {

namespace Terminal {

namespace {

// What restore() needs, reachable from a signal handler.
struct SavedState {
    // -1 while no terminal is in raw mode; restore() and both job-control handlers test this
    // before touching the modes.
    int rawFd = -1;
    struct termios modes = {};  // as found
    struct termios rawModes = {};  // as the console wants them
    int output = -1;
    // Holds at most 127 characters; textLength governs how much is written, and 0 means there is
    // no text.
    char text[128] = {};
    size_t textLength = 0;
    char resumeText[64] = {};
    size_t resumeLength = 0;
};
SavedState saved;
void (*signalHook)() = nullptr;
int resumePipe[2] = {-1, -1};  // a byte for every continue after a stop

// Every signal whose default action ends the process (the real-time ones are added when
// the handlers are installed). SIGKILL cannot be caught; SIGXFSZ is ignored by the driver.
constexpr int endingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGABRT, SIGSEGV,  SIGBUS, SIGFPE,
                                 SIGILL,  SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM, SIGTRAP,  SIGSYS, SIGXCPU,
                                 SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR,  SIGSTKFLT};
// Indexed directly by signal number, so slot 0 is unused and 64 is the highest valid index.
struct sigaction previousActions[65];  // by signal number (SIGRTMAX is 64 on Linux)
bool handled[65];

// The signal being handled is blocked while this runs, so the raise below stays pending and takes
// effect under the reinstated action only after the return.
void onEndingSignal(int signal)
{
    const int savedErrno = errno;
    if (signalHook) signalHook();
    restore();
    // Put back what was there before (the default, or a sanitizer's handler) and let the
    // signal arrive again once this handler returns.
    if (signal > 0 && signal <= 64) sigaction(signal, &previousActions[signal], nullptr);
    raise(signal);
    errno = savedErrno;
}

// Ctrl+Z from the shell's point of view (kill -TSTP): the terminal is handed back as it
// was found, then the process stops as it would have without this handler.
void onStopSignal(int)
{
    // restore() is not called here because it clears the saved state, which onContinue and any
    // later stop still need.
    const int savedErrno = errno;
    if (saved.textLength > 0) writeAllQuietly(saved.output, saved.text, saved.textLength);
    if (saved.rawFd >= 0) tcsetattr(saved.rawFd, TCSADRAIN, &saved.modes);
    struct sigaction stop = {}, mine = {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    // The default action replaces this handler for the moment, since otherwise the raise would
    // only lead back here; mine keeps the handler for reinstatement.
    sigaction(SIGTSTP, &stop, &mine);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    // SIGTSTP is blocked inside its own handler, so the raise only marks it pending; the
    // unblocking after it is what actually stops the process.
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // Here again after the process has been continued (SIGCONT did the rest).
    sigaction(SIGTSTP, &mine, nullptr);
    errno = savedErrno;
}

// Continued after a stop (fg, bg, SIGCONT after SIGSTOP): the shell has put its own modes
// back, so raw mode and the console's terminal settings are set again and the console is
// told to paint the whole screen anew.
void onContinue(int)
{
    const int savedErrno = errno;
    if (saved.rawFd >= 0) tcsetattr(saved.rawFd, TCSADRAIN, &saved.rawModes);
    // With neither raw mode nor a restore text in force, the terminal is not in the console's
    // hands, so nothing is written and no resume is reported.
    if (saved.rawFd >= 0 || saved.textLength > 0) {
        if (saved.resumeLength > 0) writeAllQuietly(saved.output, saved.resumeText, saved.resumeLength);
        if (resumePipe[1] >= 0) {
            const char byte = 1;
            // The pipe does not block, so a full one cannot hang the handler; the bytes already in
            // it are enough to report the resume.
            ssize_t written = write(resumePipe[1], &byte, 1);
            (void)written;
        }
    }
    errno = savedErrno;
}

void restoreAtExit() { restore(); }

// The monotonic clock keeps deadlines right when the system time is changed. For example, 12 s and
// 345678901 ns give 12345.
long long nowMilliseconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

bool isTerminal(int fd) { return isatty(fd) == 1; }

// On failure columns and rows keep the values the caller gave them.
bool windowSize(int fd, int& columns, int& rows)
{
    struct winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return false;
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

uint8_t enterRawMode(int fd)
{
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0) throw FatalError("tcgetattr(): error = %d", errno);
    // Only the first call since the last restore() records the modes; a repeated call would
    // otherwise save raw modes as the ones to put back. The modes are stored before rawFd, which
    // marks them as valid.
    if (saved.rawFd < 0) {
        saved.modes = modes;
        saved.rawFd = fd;
        static bool registered = false;
        if (!registered) registered = std::atexit(restoreAtExit) == 0;
    }
    struct termios raw = modes;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
    // Signal keys stay on, but the quit and suspend characters are disabled below, which leaves
    // the interrupt character working.
    raw.c_lflag |= ISIG;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    // A read returns as soon as one byte is there, with no timer between bytes.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) throw FatalError("tcsetattr(): error = %d", errno);
    saved.rawModes = raw;
    const uint8_t erase = modes.c_cc[VERASE];
    // The erase character comes from the modes read on entry; when the terminal has none set, 0x7F
    // stands in.
    return erase == _POSIX_VDISABLE ? 0x7F : erase;
}

bool queryCursor(int input, int output, int& column, int& row, std::vector<uint8_t>& typed)
{
    static const char request[] = "\x1b[6n";
    writeAll(output, request, sizeof request - 1);
    // The answer is ESC [ row ; column R; anything else that comes first was typed.
    std::vector<uint8_t> pending;
    // The 400 ms cover the whole exchange, not each read, so steady typing cannot prolong the
    // wait.
    const long long deadline = nowMilliseconds() + 400;
    for (;;) {
        const long long left = deadline - nowMilliseconds();
        if (left <= 0 || waitInput(input, nullptr, int(left)) != Wait::input) break;
        uint8_t buffer[64];
        const long n = readAvailable(input, buffer, sizeof buffer);
        // -1 only means nothing is there yet, so the wait goes on; end of input and failure give
        // up.
        if (n <= 0 && n != -1) break;
        if (n > 0) pending.insert(pending.end(), buffer, buffer + n);
        // The whole buffer is scanned again after each read, because an answer may arrive in
        // pieces. With "a", ESC "[12;40R", "b" pending, the row becomes 11, the column 39, and
        // typed receives "ab".
        for (size_t start = 0; start < pending.size(); ++start) {
            if (pending[start] != 0x1B) continue;
            size_t i = start + 1;
            if (i >= pending.size() || pending[i] != '[') continue;
            int values[2] = {0, 0};
            int which = 0;
            for (++i; i < pending.size(); ++i) {
                const uint8_t c = pending[i];
                // The bound keeps the number from overflowing: once a value has reached 10000, a
                // further digit ends the parse and the sequence is not taken as an answer.
                if (c >= '0' && c <= '9' && values[which] < 10000)
                    values[which] = values[which] * 10 + (c - '0');
                else if (c == ';' && which == 0)
                    which = 1;
                else
                    break;
            }
            // Both numbers are required, so ESC "[R" without a semicolon remains key input.
            if (i < pending.size() && pending[i] == 'R' && which == 1) {
                typed.insert(typed.end(), pending.begin(), pending.begin() + long(start));
                typed.insert(typed.end(), pending.begin() + long(i) + 1, pending.end());
                row = values[0] > 0 ? values[0] - 1 : 0;
                column = values[1] > 0 ? values[1] - 1 : 0;
                return true;
            }
        }
    }
    // Without an answer every byte read goes to the caller, an incomplete answer included, so no
    // key is lost.
    typed.insert(typed.end(), pending.begin(), pending.end());
    return false;
}

void setRestoreText(int output, const char* text)
{
    const size_t n = strlen(text);
    // A text that does not fit is refused whole, since a shortened one could end in the middle of
    // an escape sequence.
    if (n >= sizeof saved.text) throw FatalError::internal(__LINE__, "Terminal");
    // Length 0 marks the text as absent while its bytes and descriptor are being replaced.
    saved.textLength = 0;
    memcpy(saved.text, text, n);
    saved.output = output;
    saved.textLength = n;
}

// The text goes out first, and TCSADRAIN lets it drain before the modes change. Each part is then
// marked as done, which makes a second call harmless and lets a later enterRawMode save afresh.
void restore()
{
    if (saved.textLength > 0) {
        writeAllQuietly(saved.output, saved.text, saved.textLength);
        saved.textLength = 0;
    }
    if (saved.rawFd >= 0) {
        tcsetattr(saved.rawFd, TCSADRAIN, &saved.modes);
        saved.rawFd = -1;
    }
}

void installSignalRestore(void (*hook)())
{
    // A later call replaces the hook but leaves the installed handlers alone.
    signalHook = hook;
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    auto install = [&](int signal) {
        // The handled check keeps a signal from being installed twice, which would record
        // onEndingSignal as its own previous action.
        if (signal <= 0 || signal > 64 || handled[signal]) return;
        // A signal the process was started to ignore stays ignored.
        sigaction(signal, nullptr, &previousActions[signal]);
        // With SA_SIGINFO set, the action holds a three-argument handler, so sa_handler is not the
        // member to compare.
        if (!(previousActions[signal].sa_flags & SA_SIGINFO) && previousActions[signal].sa_handler == SIG_IGN) return;
        handled[signal] = true;
        sigaction(signal, &action, nullptr);
    };
    for (int signal : endingSignals) install(signal);
    // SIGRTMIN and SIGRTMAX are known only at run time, so these signals cannot be in the constant
    // table.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) install(signal);
}

void installJobControl(const char* resumeText)
{
    const size_t n = strlen(resumeText);
    if (n >= sizeof saved.resumeText) throw FatalError::internal(__LINE__, "Terminal");
    memcpy(saved.resumeText, resumeText, n);
    saved.resumeLength = n;
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Non-blocking at both ends: the handler must not stall on a full pipe, and waitInput drains
    // it until nothing is left. Before this call the descriptors are -1, which poll ignores.
    if (pipe2(resumePipe, O_CLOEXEC | O_NONBLOCK) != 0) throw FatalError("pipe(): error = %d", errno);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    // A shell without job control starts its programs with SIGTSTP ignored: so be it.
    sigaction(SIGTSTP, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) {
        action.sa_handler = onStopSignal;
        sigaction(SIGTSTP, &action, nullptr);
    }
    // Installed even when SIGTSTP is ignored, since SIGSTOP can still stop the process and SIGCONT
    // wake it.
    action.sa_handler = onContinue;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &action, nullptr);
}

void writeAllQuietly(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            // Waits up to 100 ms for room, then tries the write again whatever poll said.
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

void writeAll(int fd, const char* data, size_t size)
{
    fflush(stdout);
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        // A write that returns 0 leaves no meaningful errno, so it is reported as error 0.
        if (n <= 0) throw FatalError("write(): error = %d", n < 0 ? errno : 0);
        data += n;
        size -= size_t(n);
    }
}

Waker::Waker()
{
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw FatalError("pipe(): error = %d", errno);
}

Waker::~Waker()
{
    close(fds[0]);
    close(fds[1]);
}

// A full pipe also ends the loop: it is already readable, so the waiter wakes anyway. Several
// wakes before a reset() count as one.
void Waker::wake()
{
    const char byte = 1;
    while (write(fds[1], &byte, 1) < 0 && errno == EINTR) {}
}

void Waker::reset()
{
    char buffer[16];
    while (read(fds[0], buffer, sizeof buffer) > 0) {}
}

// When several sources are ready, the waker comes first, then a resume, then input. The waker's
// byte is left in place, so each wait returns woken until reset() is called, while the resume pipe
// is emptied here and reported once.
Wait waitInput(int fd, const Waker* waker, int milliseconds)
{
    const long long deadline = milliseconds < 0 ? 0 : nowMilliseconds() + milliseconds;
    for (;;) {
        struct pollfd p[3] = {{fd, POLLIN, 0}, {waker ? waker->readEnd() : -1, POLLIN, 0}, {resumePipe[0], POLLIN, 0}};
        int timeout = -1;
        if (milliseconds >= 0) {
            // Recomputed on each round so that signals do not lengthen the wait: a 500 ms wait
            // interrupted after 200 ms goes on for 300.
            const long long left = deadline - nowMilliseconds();
            timeout = left > 0 ? int(left) : 0;
        }
        const int n = poll(p, 3, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::failed;
        if (n == 0) return Wait::timeout;
        if (waker && p[1].revents) return Wait::woken;
        if (p[2].revents) {
            char buffer[16];
            while (read(resumePipe[0], buffer, sizeof buffer) > 0) {}
            return Wait::resumed;
        }
        if (p[0].revents & POLLNVAL) return Wait::failed;
        // A hang-up or error on fd also counts as input; readAvailable then tells the end from a
        // failure.
        return Wait::input;
    }
}

long readAvailable(int fd, uint8_t* buffer, size_t size)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The descriptor itself may be in blocking mode, so a zero-timeout poll comes before the
        // read.
        const int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -2;
        if (ready == 0) return -1;
        const ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return -1;
        // Reading a hung-up terminal can fail with EIO, which is passed on as end of input.
        if (n < 0 && errno == EIO) return 0;
        if (n < 0) return -2;
        return long(n);
    }
}

}  // namespace Terminal

}  // namespace tessaline
