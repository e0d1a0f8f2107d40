/*
 * Reads key declarations from text into a CardKeys. The text is cut into lines, and
 * parseCardKeys() runs a fresh Scanner for each declaration. The scanner shares the caller's line
 * index, so a continued declaration moves the caller along too. Errors travel as SyntaxError and
 * come back as a message, with an empty string meaning success. Results are collected in a copy,
 * so a failed parse changes nothing for the caller.
 */
#include "sim/CardKeyFile.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tessaline {

namespace {

struct SyntaxError {
    const char* reason;
};

// Splits the text into lines of at most 255 characters, as the executor reads them.
std::vector<std::string> keyFileLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The loop runs at least once, so an empty line still counts. A line of 300 characters
        // becomes two entries, of 255 and 45, and line numbers in messages count those pieces.
        do {
            lines.emplace_back(line.substr(0, 255));
            line.remove_prefix(std::min<size_t>(line.size(), 255));
        } while (!line.empty());
        start = end + 1;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

class Scanner {
public:
    Scanner(const std::vector<std::string>& lines, size_t& lineIndex) : lines(lines), lineIndex(lineIndex) {}

    // Moves to the next token, following "_" continuations onto later lines.
    char peek()
    {
        for (;;) {
            skipBlanks();
            // Whatever follows the underscore on its line is ignored. Past the last line, line()
            // is empty and the result is '\0', so the loop ends.
            if (position < line().size() && line()[position] == '_') {
                ++lineIndex;
                position = 0;
                continue;
            }
            return position < line().size() ? line()[position] : '\0';
        }
    }

    // The word must be given in capitals. The position moves past it only on a full match, so the
    // caller can try another word at the same place.
    bool takeKeyword(const char* word)
    {
        peek();
        size_t n = 0;
        while (word[n]) {
            if (position + n >= line().size() ||
                std::toupper(static_cast<unsigned char>(line()[position + n])) != word[n])
                return false;
            ++n;
        }
        // Keeps KEY from matching the start of KEYS.
        if (position + n < line().size() && isWordChar(line()[position + n])) return false;
        position += n;
        return true;
    }

    bool takeChar(char c)
    {
        if (peek() != c) return false;
        ++position;
        return true;
    }

    void expectChar(char c)
    {
        if (!takeChar(c)) throw SyntaxError{"expected punctuation"};
    }

    // Unsigned decimal, &H hexadecimal, &O or & octal; accumulates in 32 bits.
    uint32_t number()
    {
        uint32_t value = 0;
        unsigned base = 10;
        if (takeChar('&')) {
            // "&H1F" reads as 1 * 16 + 15 = 31, and "&17", with no letter, as octal 15.
            const char letter = char(std::toupper(static_cast<unsigned char>(peek())));
            base = 8;
            if (letter == 'H' || letter == 'O') {
                base = letter == 'H' ? 16 : 8;
                ++position;
            }
        } else {
            peek();
        }
        size_t digits = 0;
        while (position < line().size()) {
            const int c = std::toupper(static_cast<unsigned char>(line()[position]));
            unsigned digit = std::isdigit(c) ? unsigned(c - '0') : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10) : 99;
            // A character that is no digit in this base ends the number and is left for the next
            // token.
            if (digit >= base) break;
            value = value * base + digit;
            ++position;
            ++digits;
        }
        if (digits == 0) throw SyntaxError{"number expected"};
        return value;
    }

    // After a declaration only blanks or a comment may follow.
    bool atCommentOrEnd()
    {
        skipBlanks();
        if (position >= line().size() || line()[position] == '\'') return true;
        // REM must stand as a whole word, so REMARK does not start a comment.
        return takeKeyword("REM");
    }

private:
    const std::string& line() const
    {
        static const std::string empty;
        // An index past the end gives an empty line, which lets a continuation on the last line
        // end quietly as end of text.
        return lineIndex < lines.size() ? lines[lineIndex] : empty;
    }

    void skipBlanks()
    {
        while (position < line().size() && isBlank(line()[position])) ++position;
    }

    const std::vector<std::string>& lines;
    size_t& lineIndex;
    size_t position = 0;
};

void parseKey(Scanner& scan, CardKeys& keys)
{
    const uint32_t number = scan.number();
    if (number > 255) throw SyntaxError{"key number above 255"};
    // 0 means that no length was declared, which is possible because a declared one must be at
    // least 1.
    uint32_t declaredLength = 0;
    if (scan.takeChar('(')) {
        declaredLength = scan.number();
        if (declaredLength < 1 || declaredLength > 255) throw SyntaxError{"key length outside 1..255"};
        // The flags are checked for range and then dropped.
        if (scan.takeChar(',') && scan.number() > 15) throw SyntaxError{"key flags above 15"};
        scan.expectChar(')');
    }
    scan.expectChar('=');
    std::vector<uint8_t> bytes;
    do {
        const uint32_t value = scan.number();
        if (value > 255) throw SyntaxError{"key byte above 255"};
        if (bytes.size() == 255) throw SyntaxError{"more than 255 key bytes"};
        bytes.push_back(uint8_t(value));
    } while (scan.takeChar(','));
    // "5(2)=1,&HFF" stores the bytes 01 FF as key 5; with (3) it would fail here.
    if (declaredLength != 0 && declaredLength != bytes.size())
        throw SyntaxError{"key length differs from the bytes given"};
    keys.keys[number] = std::move(bytes);
}

}  // namespace

std::string parseCardKeys(std::string_view text, CardKeys& keys)
{
    const std::vector<std::string> lines = keyFileLines(text);
    // Starting from the caller's keys keeps those that the text does not mention.
    CardKeys read = keys;
    size_t lineIndex = 0;
    try {
        while (lineIndex < lines.size()) {
            Scanner scan(lines, lineIndex);
            if (scan.atCommentOrEnd()) {
                ++lineIndex;
                continue;
            }
            if (!scan.takeKeyword("DECLARE")) throw SyntaxError{"DECLARE expected"};
            if (scan.takeKeyword("POLYNOMIALS")) {
                scan.expectChar('=');
                const uint32_t a = scan.number();
                scan.expectChar(',');
                const uint32_t b = scan.number();
                // FFFFFFFF leaves the polynomial as it was, so one of the two can be set alone.
                if (a != 0xFFFFFFFF) read.polynomialA = a;
                if (b != 0xFFFFFFFF) read.polynomialB = b;
            } else if (scan.takeKeyword("KEY")) {
                parseKey(scan, read);
            } else {
                throw SyntaxError{"POLYNOMIALS or KEY expected"};
            }
            if (!scan.atCommentOrEnd()) throw SyntaxError{"text after the declaration"};
            // After a continuation the index is already on the declaration's last line, so one
            // step reaches the next.
            ++lineIndex;
        }
    } catch (const SyntaxError& e) {
        // In a continued declaration this is the line where scanning stopped, not the one where it
        // began.
        return std::string(e.reason) + " in line " + std::to_string(lineIndex + 1);
    }
    keys = std::move(read);
    return {};
}

std::string readCardKeyFile(const std::string& path, CardKeys& keys)
{
    // Binary mode may leave a carriage return at the line ends, which isBlank() skips.
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot read the key file " + path;
    std::ostringstream text;
    text << file.rdbuf();
    return parseCardKeys(text.str(), keys);
}

}  // namespace tessaline
