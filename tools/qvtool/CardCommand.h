// qvtool card: readers, answers-to-reset and command APDUs from the command line, on
// the executor's own card stack (reader manager, every reader kind, sessions, trace log).
#pragma once

#include <string>
#include <vector>

namespace tessaline::qvtool {

// Exit statuses of qvtool card, one per kind of failure.
constexpr int cardOk = 0;
constexpr int cardUsage = 2;  // a bad argument or an unreadable file
constexpr int cardNoReader = 3;  // no reader on the port (or the service is not there)
constexpr int cardNoCard = 4;  // no card in the reader, or it was pulled
constexpr int cardUnexpected = 5;  // a status word other than the expected one
constexpr int cardFailed = 6;  // the card or the reader failed during a command

extern const char cardUsageText[];

int cardCommand(const std::vector<std::string>& args);

}  // namespace tessaline::qvtool
