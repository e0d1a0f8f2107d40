#include "platform/Exceptions.h"

#include <cstdarg>
#include <cstdio>

namespace tessaline {

namespace {

// The length of the valid UTF-8 sequence of a printable character at text[i], 0 when
// there is none (a C1 control counts as none).
size_t printableSequence(std::string_view text, size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x20 && lead < 0x7F) return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return 0;
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code < 0xA0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

}  // namespace

FatalError::FatalError(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Names in the message come from outside (a command line, a response file): a
    // control byte, or a byte that is not part of a printable UTF-8 character, is shown
    // as \xNN rather than sent to the terminal; neither an escape nor a character is
    // ever cut in half.
    const std::string_view formatted(text);
    size_t used = 0;
    for (size_t i = 0; i < formatted.size();) {
        const size_t length = printableSequence(formatted, i);
        const size_t room = length ? length : 4;
        if (used + room >= sizeof message) break;
        if (length)
            formatted.copy(message + used, length, i);
        else
            snprintf(message + used, 5, "\\x%02X", static_cast<unsigned char>(formatted[i]));
        used += room;
        i += length ? length : 1;
    }
    message[used] = '\0';
}

FatalError FatalError::internal(int line, const char* sourceName)
{
    FatalError e;
    snprintf(e.message, sizeof e.message, "*** Internal error at line %d in file %s ***", line, sourceName);
    return e;
}

std::string printableToken(std::string_view text, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        if (size_t length = printableSequence(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

}  // namespace tessaline
