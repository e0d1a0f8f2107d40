#include "platform/TtySerialLine.h"

#include "platform/DeviceHolders.h"

#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {

using Clock = std::chrono::steady_clock;

struct TermiosState : SavedLineState {
    struct termios2 modes = {};
};

// The lines open in this process with the settings found at open, reachable from a
// signal handler: a port must not stay in raw mode at another speed because the
// program was killed.
struct OpenLine {
    // -1 marks a free slot; 0 or more makes restoreOpenLines apply modes to that descriptor.
    volatile int fd = -1;
    struct termios2 modes = {};
};
OpenLine openLines[8];

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Indexed like endingSignals.
struct sigaction previousActions[sizeof endingSignals / sizeof endingSignals[0]];

void restoreOpenLines()
{
    for (OpenLine& line : openLines)
        if (line.fd >= 0) ioctl(line.fd, TCSETS2, &line.modes);
}

// Restores the lines, then passes the signal on to whoever had it before. A signal is blocked
// while its handler runs, so the one raised here arrives after the return and meets the previous
// action, which by default ends the process.
void onEndingSignal(int signal)
{
    const int savedErrno = errno;
    restoreOpenLines();
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i)
        if (endingSignals[i] == signal) sigaction(signal, &previousActions[i], nullptr);
    raise(signal);
    errno = savedErrno;
}

void installSignalRestore()
{
    static bool installed = false;
    if (installed) return;
    // A second run would save onEndingSignal as its own previous action, and the signal would then
    // come back to it without end.
    installed = true;
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        sigaction(endingSignals[i], nullptr, &previousActions[i]);
        // A signal the process was started to ignore stays ignored.
        if (!(previousActions[i].sa_flags & SA_SIGINFO) && previousActions[i].sa_handler == SIG_IGN) continue;
        sigaction(endingSignals[i], &action, nullptr);
    }
    // A normal exit runs no signal handler, so lines still open are restored from here.
    atexit(restoreOpenLines);
}

void remember(int fd, const struct termios2& modes)
{
    for (OpenLine& line : openLines)
        if (line.fd < 0) {
            // fd goes in last, because a number there is what makes the handler use modes.
            line.modes = modes;
            line.fd = fd;
            return;
        }
}

void forget(int fd)
{
    for (OpenLine& line : openLines)
        if (line.fd == fd) line.fd = -1;
}

struct StandardSpeed {
    uint32_t baud;
    tcflag_t code;
};
// Speeds with a constant of their own; setSettings passes other speeds as plain numbers with
// BOTHER.
constexpr StandardSpeed standardSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Whole milliseconds left, rounded up: a wait never ends before its deadline.
int remainingMs(Clock::time_point deadline)
{
    // With 300 microseconds left the result is 1; a 0 would make callers give up early.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? int((left + 999) / 1000) : 0;
}

}  // namespace

TtySerialLine::TtySerialLine(std::string path) : path(std::move(path)) {}

TtySerialLine::~TtySerialLine() { close(); }

uint8_t TtySerialLine::open()
{
    if (fd >= 0) return 0;
    const int opened = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return errno == EACCES || errno == EPERM || errno == EBUSY ? 2 : 3;
    if (!isatty(opened)) {
        ::close(opened);
        return 3;
    }
    // Another program of ours holds it: the advisory lock. Any other program that set
    // exclusive mode made the open fail with EBUSY above (unless we are root).
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(opened);
        return error == EWOULDBLOCK ? 2 : 3;
    }
    struct termios2 modes;
    if (ioctl(opened, TCGETS2, &modes) != 0) {
        ::close(opened);
        return 3;
    }
    // Exclusive mode another program set stops its later openers, but not root.
    int exclusive = 0;
    if (ioctl(opened, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        ::close(opened);
        return 2;
    }
    ioctl(opened, TIOCEXCL);
    // Nobody gets in from here on; one that opened the device first without a lock is
    // seen among the processes' descriptors.
    if (openInAnotherProcess(opened)) {
        ioctl(opened, TIOCNXCL);
        ::close(opened);
        return 2;
    }
    installSignalRestore();
    remember(opened, modes);
    fd = opened;
    markState = 0;
    pendingErrors = 0;
    haveCounters = false;
    isHungUp = false;
    uint32_t ignored;
    readCounters(ignored);
    return 0;
}

void TtySerialLine::close()
{
    if (fd < 0) return;
    // The slot is freed while the number is still ours: after ::close another file could get it,
    // and the handler would then act on that file.
    forget(fd);
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

std::unique_ptr<SavedLineState> TtySerialLine::saveState()
{
    auto state = std::make_unique<TermiosState>();
    if (fd < 0 || ioctl(fd, TCGETS2, &state->modes) != 0) return nullptr;
    return state;
}

bool TtySerialLine::restoreState(const SavedLineState& state)
{
    // A state saved by another kind of line gives a null pointer here, and the call returns false.
    const auto* saved = dynamic_cast<const TermiosState*>(&state);
    return fd >= 0 && saved && ioctl(fd, TCSETS2, &saved->modes) == 0;
}

bool TtySerialLine::getSettings(LineSettings& settings)
{
    struct termios2 modes;
    if (fd < 0 || ioctl(fd, TCGETS2, &modes) != 0) return false;
    settings.baud = modes.c_ospeed;
    // 0 is none, 1 odd and 2 even; with CMSPAR the parity bit is constant, 3 for mark and 4 for
    // space.
    settings.parity = !(modes.c_cflag & PARENB) ? 0
                      : modes.c_cflag & CMSPAR  ? (modes.c_cflag & PARODD ? 3 : 4)
                                                : (modes.c_cflag & PARODD ? 1 : 2);
    settings.stopBits = modes.c_cflag & CSTOPB ? 2 : 1;
    settings.parityCheck = (modes.c_iflag & INPCK) != 0;
    settings.ctsFlow = (modes.c_cflag & CRTSCTS) != 0;
    return true;
}

// A false result does not mean that the line is unchanged: the modes may be in force with another
// speed. A caller that wants the old ones back needs a state taken with saveState beforehand.
bool TtySerialLine::setSettings(const LineSettings& settings)
{
    struct termios2 modes;
    if (fd < 0 || ioctl(fd, TCGETS2, &modes) != 0) return false;
    // Raw bytes both ways; PARMRK always, so that a break shows in the data.
    modes.c_iflag = PARMRK | (settings.parityCheck ? INPCK : 0);
    modes.c_oflag = 0;
    modes.c_lflag = 0;
    // The assignment also clears the old speed bits, so that the new code can be ORed in below.
    // CLOCAL makes the line ignore the carrier.
    modes.c_cflag = CS8 | CREAD | CLOCAL;
    if (settings.stopBits == 2) modes.c_cflag |= CSTOPB;
    if (settings.ctsFlow) modes.c_cflag |= CRTSCTS;
    switch (settings.parity) {
    case 1: modes.c_cflag |= PARENB | PARODD; break;
    case 2: modes.c_cflag |= PARENB; break;
    case 3: modes.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: modes.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    memset(modes.c_cc, 0, sizeof modes.c_cc);
    // The driver returns at once with what it has; the waiting is done by poll.
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    tcflag_t code = BOTHER;
    for (const StandardSpeed& s : standardSpeeds)
        if (s.baud == settings.baud) code = s.code;
    modes.c_cflag |= code;
    modes.c_ispeed = modes.c_ospeed = settings.baud;
    if (ioctl(fd, TCSETS2, &modes) != 0) return false;
    // A driver that cannot run the speed picks another one instead of refusing it.
    struct termios2 check;
    return ioctl(fd, TCGETS2, &check) == 0 && check.c_ospeed == settings.baud;
}

// One deadline covers both handing the bytes to the driver and their leaving it, so the result can
// be less than count.
size_t TtySerialLine::write(const uint8_t* bytes, size_t count, uint32_t writeTimeout)
{
    if (fd < 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(writeTimeout);
    size_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(fd, bytes + written, count - written);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        // A full queue or an interrupting signal is no failure: poll waits for room until the time
        // runs out.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return written;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, remainingMs(deadline)) == 0) return written;
    }
    // A write is done when the bytes have left, so that a change of the line's settings
    // after it does not reach them.
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return written;
        // With 100 bytes written and 30 still queued, 70 are reported. The queue may also hold
        // bytes of an earlier write, so the subtraction stops at 0.
        if (remainingMs(deadline) == 0) return written - std::min<size_t>(written, size_t(queued));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A raw byte gives at most one data byte, so out needs room for count bytes. 41 FF FF 42 gives 41
// FF 42; FF 00 41 gives 41 and lineParity, since the mark does not tell parity from framing. When
// a read ends after an FF, markState stays 1 and the next call goes on from there.
size_t TtySerialLine::unmark(int& markState, uint32_t& pendingErrors, const uint8_t* raw, size_t count, uint8_t* out)
{
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = raw[i];
        switch (markState) {
        case 0:
            if (b == 0xFF)
                markState = 1;
            else
                out[n++] = b;
            break;
        case 1:
            if (b == 0xFF) {
                out[n++] = 0xFF;
                markState = 0;
            } else {
                markState = 2;
            }
            break;
        default:
            // FF 00 00 is a break; FF 00 c a character received with a parity or
            // framing error, which is delivered all the same.
            if (b == 0) {
                pendingErrors |= lineBreak;
            } else {
                pendingErrors |= lineParity;
                out[n++] = b;
            }
            markState = 0;
            break;
        }
    }
    return n;
}

void TtySerialLine::fill()
{
    uint8_t raw[512], out[512];
    for (;;) {
        const ssize_t n = ::read(fd, raw, sizeof raw);
        // A pseudo-terminal whose other side closed answers EIO once it is empty.
        if (n < 0 && errno == EIO) isHungUp = true;
        if (n <= 0) return;
        const size_t count = unmark(markState, pendingErrors, raw, size_t(n), out);
        received.insert(received.end(), out, out + count);
    }
}

size_t TtySerialLine::read(uint8_t* buffer, size_t count, uint32_t totalTimeout, uint32_t intervalTimeout)
{
    if (fd < 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalTimeout);
    const bool immediate = totalTimeout == 0 && intervalTimeout == 0;
    size_t got = 0;
    for (;;) {
        fill();
        while (got < count && !received.empty()) {
            buffer[got++] = received.front();
            received.pop_front();
        }
        if (got == count || immediate || isHungUp) return got;
        int wait = remainingMs(deadline);
        if (got > 0 && intervalTimeout > 0) wait = std::min(wait, int(intervalTimeout));
        if (wait == 0) return got;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait) == 0) return got;
        // A hung-up terminal polls ready for ever and reads nothing: what is left is
        // taken on the next round, then the read ends instead of spinning to its deadline.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) isHungUp = true;
    }
}

// Compares the driver's running totals with those of the last call. Any difference counts, so a
// total that wraps does no harm, and several errors of one kind give a single flag.
bool TtySerialLine::readCounters(uint32_t& errors)
{
    struct serial_icounter_struct count = {};
    if (ioctl(fd, TIOCGICOUNT, &count) != 0) return false;
    const uint32_t now[4] = {uint32_t(count.frame), uint32_t(count.parity), uint32_t(count.overrun + count.buf_overrun),
                             uint32_t(count.brk)};
    if (haveCounters) {
        constexpr uint32_t flags[4] = {lineFraming, lineParity, lineOverrun, lineBreak};
        for (int i = 0; i < 4; ++i)
            if (now[i] != counters[i]) errors |= flags[i];
    }
    memcpy(counters, now, sizeof counters);
    haveCounters = true;
    return true;
}

// Flags are handed out once. They may concern bytes still waiting in received, since fill runs
// ahead of read.
bool TtySerialLine::takeErrors(uint32_t& errors)
{
    if (fd < 0) return false;
    // The marks in the data come first: a driver without counters (a pseudo-terminal)
    // reports through them alone. Bytes still in the driver are looked at too.
    errors = 0;
    fill();
    readCounters(errors);
    errors |= pendingErrors;
    pendingErrors = 0;
    return true;
}

// Ends a break being sent, then discards the errors gathered so far. Data bytes that takeErrors
// finds in the driver stay in received.
void TtySerialLine::clearBreak()
{
    if (fd < 0) return;
    ioctl(fd, TIOCCBRK);
    uint32_t ignored;
    takeErrors(ignored);
}

void TtySerialLine::purge(bool input, bool output)
{
    if (fd < 0) return;
    if (input && output)
        ioctl(fd, TCFLSH, TCIOFLUSH);
    else if (input)
        ioctl(fd, TCFLSH, TCIFLUSH);
    else if (output)
        ioctl(fd, TCFLSH, TCOFLUSH);
    if (input) {
        // The rest of a mark cut by the last read may be gone with the flushed input, so the next
        // byte has to count as fresh data.
        markState = 0;
        received.clear();
    }
}

bool TtySerialLine::setModemControl(ModemControl line, bool on)
{
    // The ioctl sets or clears the bit given here and leaves the other modem line as it is.
    int bits = line == ModemControl::dtr ? TIOCM_DTR : TIOCM_RTS;
    return fd >= 0 && ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool TtySerialLine::modemStatus(uint32_t& status)
{
    int bits = 0;
    if (fd < 0 || ioctl(fd, TIOCMGET, &bits) != 0) return false;
    status =
        (bits & TIOCM_CTS ? modemCts : 0) | (bits & TIOCM_DSR ? modemDsr : 0) | (bits & TIOCM_CD ? modemCarrier : 0);
    return true;
}

void TtySerialLine::pause(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tessaline
