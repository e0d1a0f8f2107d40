/*
 * Turns each message of the simulated readers into one line of text and sends it, like other
 * events, to a file, to standard error or nowhere. The output goes through note, where a mutex
 * keeps lines from different threads apart.
 */
#include "tools/qvcard/MessageLog.h"

#include "debuglink/LinkBlock.h"

namespace tessaline {

MessageLog::MessageLog(const std::string& path) : wanted(!path.empty())
{
    if (path == "-") {
        file = stderr;
    } else if (wanted) {
        file = fopen(path.c_str(), "w");
        owned = file != nullptr;
    }
}

MessageLog::~MessageLog()
{
    // Closes only a file that was opened here; standard error stays open.
    if (owned) fclose(file);
}

std::string hexBytes(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

void MessageLog::note(const std::string& line)
{
    if (!file) return;
    std::lock_guard<std::mutex> hold(lock);
    fprintf(file, "%s\n", line.c_str());
    fflush(file);
}

void MessageLog::message(const LinkMessage& m)
{
    static const char* const names[] = {"vrmResetCard", "vrmCommand", "vrmGenerateParityError"};
    static const char* const results[] = {"card not reset", "done", "no card"};
    const std::string name = m.code < 3 ? names[m.code] : "message " + std::to_string(m.code);
    std::string line = "COM" + std::to_string(m.port) + " " + name + " link " + std::to_string(m.linkByte);
    if (m.code == vrmCommand) line += " -> " + hexBytes(m.request.data(), m.request.size());
    if (m.requesterGone) {
        note(line + " | not answered: the executor is gone");
        return;
    }
    line += " | result " + std::to_string(m.result);
    // results[0] belongs to vrmCardNotReset, hence the subtraction; a result outside the range is
    // logged as a bare number.
    if (m.result >= vrmCardNotReset && m.result <= vrmNoCard)
        line += std::string(" (") + results[m.result - vrmCardNotReset] + ")";
    if (!m.answer.empty()) line += " <- " + hexBytes(m.answer.data(), m.answer.size());
    note(line);
}

}  // namespace tessaline
