// Round trips of card commands over the virtual reader: this process is the executor's
// side, a qvcard process simulates the card. Prints the median and the 90th percentile
// of each command under T=0 and T=1.
#include "card/CardReader.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/VirtualReader.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaline {

namespace {

// Kept at file level so that a failure deep inside measure can still stop the child; 0 means that
// none is running.
pid_t qvcardProcess = 0;

// Ends the child before leaving. exit does not unwind the stack, so no destructor of a caller's
// local objects runs.
[[noreturn]] void stopAndExit(int code)
{
    if (qvcardProcess > 0) {
        kill(qvcardProcess, SIGTERM);
        waitpid(qvcardProcess, nullptr, 0);
    }
    exit(code);
}

using Clock = std::chrono::steady_clock;

pid_t startQvcard(const std::string& qvcard, const char* protocol)
{
    // These strings own the text that argv points to, so they must stay unchanged until
    // posix_spawn has returned.
    std::vector<std::string> words = {qvcard, "--port", "201", "--protocol", protocol, "--ifsc", "254"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // A reference to the file-level variable: the id is recorded by the spawn itself, and
    // stopAndExit can use it during the wait below.
    pid_t& pid = qvcardProcess;
    if (posix_spawn(&pid, qvcard.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", qvcard.c_str());
        exit(1);
    }
    // The child needs time to take its port. It is polled every 2 ms, and after 10 s the benchmark
    // gives up.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    DebuggerSession probe;
    while (!probe.PIDExists(5)) {
        if (Clock::now() > limit) {
            fprintf(stderr, "qvcard did not take port 201\n");
            stopAndExit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
}

// Microseconds of each of count exchanges of the command.
std::vector<double> measure(VirtualReader& reader, const std::vector<uint8_t>& command, int count)
{
    std::vector<double> times;
    uint8_t buffer[300];
    for (int i = 0; i < count; ++i) {
        // Exchange puts the answer in the same buffer and its size in length, so both are set
        // afresh for each round, outside the timed part.
        std::copy(command.begin(), command.end(), buffer);
        uint16_t length = uint16_t(command.size());
        const auto start = Clock::now();
        reader.Exchange(buffer, length, sizeof buffer);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The answer ends in two status bytes. Only a first byte of 0x90 or 0x61 counts as
        // success; the times of failed commands would mean nothing.
        if (length < 2 || (buffer[length - 2] != 0x90 && buffer[length - 2] != 0x61)) {
            fprintf(stderr, "unexpected answer %02X %02X\n", buffer[length - 2], buffer[length - 1]);
            stopAndExit(1);
        }
    }
    // Sorted so that the caller can read the median and percentiles by index.
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: link_roundtrip QVCARD [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 2000;
    // Set before the child is spawned, because the child receives environ and so sees the same tag
    // as this process.
    setenv("QVLINKTAG", ("bench" + std::to_string(getpid())).c_str(), 1);

    // A 5-byte command (read 5 bytes back) and a 255-byte one (echo of 249 data bytes, Le 249).
    const std::vector<uint8_t> shortCommand = {0x00, 0xCA, 0x00, 0x05, 0x05};
    std::vector<uint8_t> longCommand = {0x00, 0x30, 0x00, 0x00, 249};
    for (int i = 0; i < 249; ++i) longCommand.push_back(uint8_t(i));
    // The total is 5 header bytes, 249 data bytes and this one: 255.
    longCommand.push_back(249);

    printf("%-10s %-22s %12s %12s\n", "protocol", "command", "median us", "p90 us");
    for (const char* protocol : {"0", "1"}) {
        // Each protocol gets its own card process.
        const pid_t qvcard = startQvcard(argv[1], protocol);
        try {
            VirtualReader reader(201);
            reader.ResetCard();
            for (const std::vector<uint8_t>* command :
                 {&shortCommand, static_cast<const std::vector<uint8_t>*>(&longCommand)}) {
                measure(reader, *command, rounds / 10);  // warm up
                // With the default 2000 rounds, 200 go to the warm-up, the median is t[1000] and
                // the 90th percentile t[1800].
                const std::vector<double> t = measure(reader, *command, rounds);
                printf("T=%-8s %-22s %12.1f %12.1f\n", protocol,
                       command->size() == 5 ? "5 bytes (Le 5)" : "255 bytes (Lc 249, Le)", t[t.size() / 2],
                       t[t.size() * 9 / 10]);
            }
        } catch (const CommsException& e) {
            fprintf(stderr, "status word %04X\n", e.statusWord);
            stopAndExit(1);
        } catch (const FatalError& e) {
            fprintf(stderr, "fatal: %s\n", e.what());
            stopAndExit(1);
        }
        // The reader is already destroyed here. Waiting for the child to end lets the next one
        // take port 201.
        kill(qvcard, SIGTERM);
        waitpid(qvcard, nullptr, 0);
        // Cleared so that a later stopAndExit does not signal an id that may belong to another
        // process by then.
        qvcardProcess = 0;
    }
    return 0;
}
