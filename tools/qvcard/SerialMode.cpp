/*
 * Runs a simulated serial card reader behind a pseudo-terminal made for it, or behind an existing
 * terminal device. serveSerialMode parses the options, sets up the device and its card, opens the
 * line and then loops: it waits for input or the device's next due time, hands the host's bytes to
 * the device with the line settings of that moment, and writes out what the device has due.
 * Signals just set a flag that the loops test, so that the link is removed on the way out.
 */
#include "tools/qvcard/SerialMode.h"

#include "sim/CardKeyFile.h"
#include "sim/SerialDevices.h"
#include "tools/qvcard/MessageLog.h"

#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <csignal>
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

const char usage[] =
    "usage: qvcard --serial PATH --model NAME [options]\n"
    "  --serial PATH      make a pseudo-terminal and link it at PATH (or serve the terminal PATH)\n"
    "  --model NAME       Pellan, EM-Marin, Kestrel or GemCore\n"
    "  --protocol 0|1     the card's first protocol, T=0 or T=1 (default 0)\n"
    "  --offer-t1         a T=0 card that also names T=1, so that a PTS moves it there\n"
    "  --ta1 XX           TA1 of the answer-to-reset (FI and DI), in hexadecimal\n"
    "  --historical TEXT  historical bytes of the answer-to-reset\n"
    "  --keys FILE        the card's key file\n"
    "  --files DIR        folder that holds the card's files\n"
    "  --log FILE         log every frame (\"-\": standard error)\n"
    "  --no-card          start with the card pulled out\n"
    "  --pull-after N     answer N card commands, then the card is pulled out during the next\n"
    "  --answer-delay MS  every answer starts MS milliseconds late\n"
    "  --silent           take everything, answer nothing\n"
    "  --bad-check N      the next N answers carry a wrong check byte (Kestrel, GemCore)\n"
    "A pseudo-terminal has no modem lines: set COM<n>Model for any model but Kestrel.\n"
    "Ends on SIGINT, SIGTERM or SIGHUP, removing the link.\n";

// Set by the signal handler and polled by the loops below; cleanup is left to the normal end of
// serveSerialMode, since little else may be done inside a handler.
std::atomic<bool> stopping{false};
void stop(int) { stopping = true; }

[[noreturn]] void fail(const std::string& text)
{
    fprintf(stderr, "qvcard: %s\n", text.c_str());
    exit(2);
}

// Takes the whole text or ends the program: empty text, trailing characters as in 12x and values
// outside low to high are refused. On overflow strtoul returns its maximum, which lies above each
// limit passed here.
unsigned number(const char* text, const std::string& option, unsigned low, unsigned high, int base = 10)
{
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, base);
    if (!*text || *end || value < low || value > high) fail("bad value for " + option + ": " + text);
    return unsigned(value);
}

struct Options {
    std::string path, model, keyFile, fileFolder, logPath;
    CardAtrSettings atr;
    DeviceFaults faults;
    bool noCard = false;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Moves i on to the value, so that the loop does not read it as an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value for " + option);
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            fputs(usage, stdout);
            exit(0);
        } else if (option == "--serial")
            o.path = value();
        else if (option == "--model")
            o.model = value();
        else if (option == "--protocol")
            o.atr.t1 = number(value(), option, 0, 1) == 1;
        else if (option == "--offer-t1")
            o.atr.offerT1 = true;
        else if (option == "--ta1")
            o.atr.ta1 = uint8_t(number(value(), option, 0, 255, 16));
        else if (option == "--historical")
            o.atr.historical = value();
        else if (option == "--keys")
            o.keyFile = value();
        else if (option == "--files")
            o.fileFolder = value();
        else if (option == "--log")
            o.logPath = value();
        else if (option == "--no-card")
            o.noCard = true;
        else if (option == "--pull-after")
            o.faults.pullAfter = number(value(), option, 0, 1000000000);
        else if (option == "--answer-delay")
            o.faults.answerDelayMs = number(value(), option, 0, 600000);
        else if (option == "--silent")
            o.faults.silent = true;
        else if (option == "--bad-check")
            o.faults.spoilCheck = number(value(), option, 0, 1000000);
        else
            fail("unknown option " + option + "\n" + usage);
    }
    if (o.path.empty() || o.model.empty()) fail(std::string("--serial needs a path and --model a name\n") + usage);
    return o;
}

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

bool wantsSerialMode(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--serial") == 0) return true;
    return false;
}

int serveSerialMode(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    std::unique_ptr<SerialDevice> device = makeSerialDevice(options.model);
    if (!device) fail("unknown model " + options.model + " (Pellan, EM-Marin, Kestrel or GemCore)");
    device->card.atrSettings = options.atr;
    device->faults = options.faults;
    if (!options.keyFile.empty()) {
        const std::string error = readCardKeyFile(options.keyFile, device->card.keys);
        if (!error.empty()) fail(options.keyFile + ": " + error);
    }
    if (!options.fileFolder.empty()) device->card.setFileRoot(options.fileFolder);
    if (options.noCard) device->card.pull();
    MessageLog log(options.logPath);
    if (!log.usable()) fail("cannot write the log " + options.logPath);
    device->observer = [&log](const std::string& line) { log.note(line); };

    // A pseudo-terminal in packet mode: the host's purges of its receive queue show up
    // as control bytes, and a hang-up while no program has the other end open.
    int fd = -1;
    // Set only for a link made here, so that the end never removes the path of an existing
    // terminal.
    bool linked = false;
    const bool packetMode = !isTerminalDevice(options.path);
    if (packetMode) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0)
            fail(std::string("cannot make a pseudo-terminal: ") + strerror(errno));
        int on = 1;
        // In packet mode each read begins with one control byte, which the loop below strips or
        // acts on.
        ioctl(fd, TIOCPKT, &on);
        const char* name = ptsname(fd);
        struct stat s;
        // lstat looks at the link itself, even one whose target is gone. An old link is replaced,
        // but any other kind of file is left alone and ends the start.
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
    // Keeps the loop from hanging in a read or write: a full line gives EAGAIN, and stopping is
    // still seen.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    struct sigaction action = {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    log.note("qvcard: serving " + std::string(device->modelName()) + " on " + options.path);
    bool hostThere = false;
    uint8_t buffer[1024];
    while (!stopping) {
        int wait = 50;
        if (const auto next = device->nextDue()) {
            // One is added because the cast drops fractions: 3.7 ms becomes 3 and then 4, so poll
            // does not wake just too early. Output long overdue gives 0, and 120 ms is cut to 50,
            // which bounds the wait of a pass.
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
            // poll returns at once while the hang-up lasts; without this sleep the loop would
            // spin.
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
                // In packet mode TIOCPKT_DATA comes before the host's bytes: a read of 5 carries
                // 4. Other first bytes are bit masks without data, and only TIOCPKT_FLUSHREAD
                // among them is acted on.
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
        // Asks for output due up to 20 ms ahead. At a wrong host speed a byte is garbled by a
        // fixed XOR rather than lost: 3B arrives as 9E. Entries that are not bytes are left out.
        for (const DeviceOutput& o : device->takeDue(DeviceClock::now() + std::chrono::milliseconds(20)))
            if (o.isByte)  // the host hears the device only at the device's speed
                due.push_back(host.baud == o.baud ? o.byte : uint8_t(o.byte ^ 0xA5));
        // A write may take only part, so done keeps the position. EAGAIN, EINTR and zero lead to a
        // 1 ms pause and another try; any other error drops the rest of this batch.
        for (size_t done = 0; done < due.size() && !stopping;) {
            const ssize_t n = write(fd, due.data() + done, due.size() - done);
            if (n > 0)
                done += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Unlinked before the close, so that the path is gone before its terminal is.
    if (linked) unlink(options.path.c_str());
    close(fd);
    log.note("qvcard: ended");
    return 0;
}

}  // namespace tessaline
