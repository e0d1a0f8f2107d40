// The command interpreter, the bell and the pause: the outside world of the misc library.
#pragma once

#include <cstdint>

namespace tessaline {

enum class ShellResult : uint8_t { ok, notFound, noMemory, argumentsTooLong, notExecutable, other };

// Runs the command through /bin/sh -c and waits for it to end. A command the shell
// cannot find (status 127) is notFound, one it cannot execute (126) notExecutable; any
// other non-zero status is other.
ShellResult runShellCommand(const char* command);

// Rings the terminal's bell when the process has a terminal; nothing otherwise, so
// that a transcript stays clean.
void ringTerminalBell();

// Waits the time asked; a time of 0 or less is no pause at all (never an endless one).
void pauseMilliseconds(int32_t milliseconds);

}  // namespace tessaline
