/*
 * Turns key file text into a KeyFileContents with a hand-written recursive descent parser that
 * looks ahead within one buffered line. The parse loop fetches a line, dispatches on its keywords
 * and lets the declaration methods pull numbers and punctuation from it. All token reading goes
 * through peek, which may itself fetch further lines, so the line buffer, position and line
 * counter are shared state. Errors unwind as a private exception that parse turns into the
 * returned result; what earlier declarations stored remains.
 */
#include "crypto/KeyFileGrammar.h"

#include <cstring>

namespace tessaline {

// Parsing does not call this, so a KeyFileContents filled before keeps its old entries wherever
// the new file declares nothing.
void KeyFileContents::clear()
{
    polynomialA = polynomialB = undeclared;
    for (std::optional<KeyRecord>& key : keys) key.reset();
}

namespace {

// Carries only a pointer, which outlives the parser because each reason thrown here is a string
// literal.
struct SyntaxError {
    const char* reason;
};

[[noreturn]] void syntaxError(const char* reason) { throw SyntaxError{reason}; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '[' (0x5B)
// becomes 0x7B, just past 'z'.
bool isLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

class KeyFileParser {
public:
    KeyFileParser(const KeyFileLineReader& nextPiece, KeyFileContents& contents)
        : nextPiece(nextPiece), contents(contents)
    {
    }

    std::optional<KeyFileSyntaxError> parse()
    {
        try {
            while (readLine()) {
                if (atComment()) continue;
                if (!takeKeyword("DECLARE")) syntaxError("DECLARE expected");
                if (takeKeyword("POLYNOMIALS"))
                    declarePolynomials();
                else if (takeKeyword("KEY"))
                    declareKey();
                else
                    syntaxError("POLYNOMIALS or KEY expected");
                // Runs after the declaration has been stored, so trailing text reports an error
                // but leaves that declaration in contents.
                if (!atComment()) syntaxError("text after the declaration");
            }
        } catch (const SyntaxError& e) {
            return KeyFileSyntaxError{e.reason, lineNumber};
        }
        return std::nullopt;
    }

private:
    // A line ends at a NUL, as a C string read from the file would.
    bool readLine()
    {
        if (!nextPiece(line)) return false;
        ++lineNumber;
        line.resize(std::strlen(line.c_str()));
        position = 0;
        return true;
    }

    // Moves to the next token; an underscore there continues the statement on the
    // next line (an empty one at the end of the file).
    char peek()
    {
        for (;;) {
            while (position < line.size() && isBlank(line[position])) ++position;
            if (position < line.size() && line[position] == '_') {
                // At the end of the file the buffer must be emptied, or position could stay on the
                // underscore and the loop would not end.
                if (!readLine()) line.clear(), position = 0;
                continue;
            }
            return position < line.size() ? line[position] : 0;
        }
    }

    bool takeChar(char c)
    {
        if (peek() != c) return false;
        ++position;
        return true;
    }

    void expectChar(char c)
    {
        if (!takeChar(c)) syntaxError("expected punctuation");
    }

    // A keyword in any letter case, not run together with a following letter or digit.
    bool takeKeyword(const char* word)
    {
        // Leaves position at the token and never beyond the line's end, so the subtraction below
        // cannot wrap. On a mismatch position stays there, which lets the caller try another
        // keyword.
        peek();
        size_t n = std::strlen(word);
        if (line.size() - position < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (upper(line[position + i]) != word[i]) return false;
        if (position + n < line.size() && (isLetter(line[position + n]) || isDigit(line[position + n]))) return false;
        position += n;
        return true;
    }

    // The rest of the line is empty, or an apostrophe or REM comment.
    bool atComment()
    {
        char c = peek();
        return c == 0 || c == '\'' || takeKeyword("REM");
    }

    // Unsigned decimal, &H hexadecimal, &O or & octal; 32 bits without an overflow check.
    uint32_t number()
    {
        char c = peek();
        unsigned base = 10;
        if (c == '&') {
            ++position;
            char letter = upper(peek());
            base = 8;
            if (letter == 'H' || letter == 'O') {
                base = letter == 'H' ? 16 : 8;
                ++position;
            }
        }
        uint32_t value = 0;
        size_t digits = 0;
        // Stops at the first character that is no digit of the base, without skipping blanks or
        // following an underscore. "&H1F" gives 1 * 16 + 15 = 31, "&17" gives 1 * 8 + 7 = 15, and
        // "&18" gives 1 with the 8 left for the next token.
        for (; position < line.size(); ++position, ++digits) {
            int digit = digitValue(line[position]);
            if (digit < 0 || unsigned(digit) >= base) break;
            value = value * base + unsigned(digit);
        }
        if (digits == 0) syntaxError("number expected");
        return value;
    }

    static int digitValue(char c)
    {
        if (isDigit(c)) return c - '0';
        if (upper(c) >= 'A' && upper(c) <= 'F') return upper(c) - 'A' + 10;
        return -1;
    }

    void declarePolynomials()
    {
        expectChar('=');
        // Stored at once, so an error further on leaves the new A beside the previous B.
        contents.polynomialA = number();
        expectChar(',');
        contents.polynomialB = number();
    }

    void declareKey()
    {
        uint32_t keyNumber = number();
        // Keeps the index within the 256 entries of keys.
        if (keyNumber > 255) syntaxError("key number above 255");
        KeyRecord key;
        std::optional<uint32_t> declaredLength;
        if (takeChar('(')) {
            declaredLength = number();
            if (*declaredLength < 1 || *declaredLength > 255) syntaxError("key length outside 1..255");
            if (takeChar(',')) {
                uint32_t flags = number();
                // A declared value of at most 15 cannot be mistaken for the default 255.
                if (flags > 15) syntaxError("key flags above 15");
                key.flags = uint8_t(flags);
            }
            expectChar(')');
        }
        expectChar('=');
        // At least one byte is required; without a declared length any count from 1 to 255 is
        // accepted.
        do {
            uint32_t value = number();
            if (value > 255) syntaxError("key byte above 255");
            if (key.bytes.size() == 255) syntaxError("more than 255 key bytes");
            key.bytes.push_back(uint8_t(value));
        } while (takeChar(','));
        if (declaredLength && *declaredLength != key.bytes.size())
            syntaxError("key length differs from the bytes given");
        // The record is built locally and moved in last, so a faulty declaration leaves an earlier
        // key of that number intact.
        contents.keys[keyNumber] = std::move(key);
    }

    const KeyFileLineReader& nextPiece;
    KeyFileContents& contents;
    // Counts the pieces read, including continuation lines; a line split at 255 characters counts
    // more than once.
    size_t lineNumber = 0;
    std::string line;
    size_t position = 0;
};

}  // namespace

std::optional<KeyFileSyntaxError> parseKeyFile(const KeyFileLineReader& nextPiece, KeyFileContents& contents)
{
    return KeyFileParser(nextPiece, contents).parse();
}

// Pieces end after a line feed or at 255 characters, whichever comes first.
KeyFileLineReader keyFileTextReader(std::string_view text)
{
    // The lambda's own view shrinks with each call and holds no copy of the characters, which must
    // outlive the reader.
    return [text](std::string& piece) mutable {
        if (text.empty()) return false;
        size_t length = std::min<size_t>(text.size(), 255);
        const size_t lineFeed = text.substr(0, length).find('\n');
        // The line feed stays in the piece, where the parser skips it as a blank. A line of 299
        // characters and its line feed comes out as pieces of 255 and 45.
        if (lineFeed != std::string_view::npos) length = lineFeed + 1;
        piece.assign(text.substr(0, length));
        text.remove_prefix(length);
        return true;
    };
}

}  // namespace tessaline
