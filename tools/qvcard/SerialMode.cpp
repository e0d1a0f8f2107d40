#include "tools/qvcard/SerialMode.h"

#include "sim/SerialDevices.h"
#include "tools/qvcard/MessageLog.h"
#include "tools/qvcard/Options.h"

#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {

// The host's line settings as the other end of the pseudo-terminal has them.
LineSettings hostSettings(int fd)
{
    LineSettings line;
    // termios2 holds the speed as a plain number, so rates without a B constant come through as
    // well. If the call fails, line keeps its defaults.
    struct termios2 modes;
    if (ioctl(fd, TCGETS2, &modes) == 0) {
        line.baud = modes.c_ospeed;
        line.stopBits = modes.c_cflag & CSTOPB ? 2 : 1;
    }
    return line;
}

bool isTerminalDevice(const std::string& path)
{
    struct stat s;
    // stat follows links: a link that still leads to a character device counts as a terminal,
    // while a dangling one does not and is replaced by a link to a new pseudo-terminal.
    return stat(path.c_str(), &s) == 0 && S_ISCHR(s.st_mode);
}

}  // namespace

int serveSerialMode(const Options& options)
{
    std::unique_ptr<SerialDevice> device = makeSerialDevice(options.model);
    if (!device) fail("unknown model " + options.model + " (Pellan, EM-Marin, Kestrel or GemCore)");
    device->faults = options.faults;
    setUpCard(device->card, options, readKeys(options));
    if (options.slot.noCard) device->card.pull();
    MessageLog log(options.logPath);
    if (!log.usable()) fail("cannot write the log " + options.logPath);
    device->observer = [&log](const std::string& line) { log.note(line); };

    // A pseudo-terminal in packet mode: the host's purges of its receive queue show up
    // as control bytes, and a hang-up while no program has the other end open.
    int fd = -1;
    bool linked = false;
    const bool packetMode = !isTerminalDevice(options.path);
    if (packetMode) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0)
            fail(std::string("cannot make a pseudo-terminal: ") + strerror(errno));
        int on = 1;
        ioctl(fd, TIOCPKT, &on);
        const char* name = ptsname(fd);
        struct stat s;
        if (lstat(options.path.c_str(), &s) == 0) {
            if (!S_ISLNK(s.st_mode)) fail(options.path + " exists and is not a link");
            unlink(options.path.c_str());
        }
        if (!name || symlink(name, options.path.c_str()) != 0)
            fail("cannot link " + options.path + ": " + strerror(errno));
        linked = true;
        device->noModemLines = true;
    } else {
        fd = open(options.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fail("cannot open " + options.path + ": " + strerror(errno));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    endOnSignals();

    log.note("qvcard: serving " + std::string(device->modelName()) + " on " + options.path);
    bool hostThere = false;
    uint8_t buffer[1024];
    while (!stopping()) {
        int wait = 50;
        if (const auto next = device->nextDue()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - DeviceClock::now()).count();
            wait = int(std::max<long long>(0, std::min<long long>(ms + 1, 50)));
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, wait);
        if (packetMode && (p.revents & POLLHUP)) {
            // No program has the port open: its DTR is down.
            if (hostThere) {
                hostThere = false;
                device->modemControl(false, false);
                device->dropPending(DeviceClock::time_point::max());
                log.note("qvcard: port closed");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!hostThere && packetMode) {
            hostThere = true;
            log.note("qvcard: port opened");
        }
        if (p.revents & POLLIN) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                if (!packetMode)
                    device->fromHost(buffer, size_t(n), hostSettings(fd));
                else if (buffer[0] == TIOCPKT_DATA)
                    device->fromHost(buffer + 1, size_t(n - 1), hostSettings(fd));
                else if (buffer[0] & TIOCPKT_FLUSHREAD)
                    device->hostPurged();
            }
        }
        // What is due goes out in one write, so that a purge of the host finds an
        // answer either whole or not at all; a pseudo-terminal has no character times to
        // keep, so the rest of an answer that has begun goes with it.
        Bytes due;
        const LineSettings host = hostSettings(fd);
        for (const DeviceOutput& o : device->takeDue(DeviceClock::now() + std::chrono::milliseconds(20)))
            if (o.isByte)  // the host hears the device only at the device's speed
                due.push_back(host.baud == o.baud ? o.byte : uint8_t(o.byte ^ 0xA5));
        for (size_t done = 0; done < due.size() && !stopping();) {
            const ssize_t n = write(fd, due.data() + done, due.size() - done);
            if (n > 0)
                done += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (linked) unlink(options.path.c_str());
    close(fd);
    log.note("qvcard: ended");
    return 0;
}

}  // namespace tessaline
