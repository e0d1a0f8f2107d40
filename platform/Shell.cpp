#include "platform/Shell.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

ShellResult runShellCommand(const char* command)
{
    int status = std::system(command);
    // A status of -1 means no child status could be had, so errno gives the reason; any other
    // value is a wait status to decode.
    if (status == -1) {
        switch (errno) {
        case ENOENT: return ShellResult::notFound;
        case ENOMEM:
        case EAGAIN: return ShellResult::noMemory;
        case E2BIG: return ShellResult::argumentsTooLong;
        case ENOEXEC: return ShellResult::notExecutable;
        default: return ShellResult::other;
        }
    }
    // A shell killed by a signal has no exit code to look at.
    if (!WIFEXITED(status)) return ShellResult::other;
    switch (WEXITSTATUS(status)) {
    case 0: return ShellResult::ok;
    case 127: return ShellResult::notFound;
    case 126: return ShellResult::notExecutable;
    default: return ShellResult::other;
    }
}

void ringTerminalBell()
{
    int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return;
    ssize_t written = write(terminal, "\a", 1);
    (void)written;
    close(terminal);
}

void pauseMilliseconds(int32_t milliseconds)
{
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tessaline
