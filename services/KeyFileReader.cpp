#include "services/KeyFileReader.h"

#include <cstring>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "services/FileServices.h"

namespace tessaline {

void KeyFileContents::clear()
{
    polynomialA = polynomialB = undeclared;
    for (std::optional<KeyRecord>& key : keys) key.reset();
}

namespace {

[[noreturn]] void syntaxError() { throw FileException(FileError::keyFileSyntax); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

class KeyFileParser {
public:
    KeyFileParser(KeyFileContents& contents, FILE* file) : contents(contents), file(file) {}

    void parse()
    {
        while (readLine()) {
            if (atComment()) continue;
            if (!takeKeyword("DECLARE")) syntaxError();
            if (takeKeyword("POLYNOMIALS"))
                declarePolynomials();
            else if (takeKeyword("KEY"))
                declareKey();
            else
                syntaxError();
            if (!atComment()) syntaxError();
        }
    }

private:
    // A line of at most 255 characters; a longer one arrives in several.
    bool readLine()
    {
        char buffer[256];
        const size_t taken = readTextPiece(file, buffer, sizeof buffer);
        if (taken == 0) {
            // A name that cannot be read as a text file (a directory) is not a key file.
            if (ferror(file)) throw FileException(FileError::notFound);
            return false;
        }
        // An endless stream (/dev/zero) is no key file either: "too large".
        bytesRead += taken;
        if (bytesRead > textInputLimit) throw FileException(FileError::tooLarge);
        line.assign(buffer);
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
        if (!takeChar(c)) syntaxError();
    }

    // A keyword in any letter case, not run together with a following letter or digit.
    bool takeKeyword(const char* word)
    {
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
        for (; position < line.size(); ++position, ++digits) {
            int digit = digitValue(line[position]);
            if (digit < 0 || unsigned(digit) >= base) break;
            value = value * base + unsigned(digit);
        }
        if (digits == 0) syntaxError();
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
        contents.polynomialA = number();
        expectChar(',');
        contents.polynomialB = number();
    }

    void declareKey()
    {
        uint32_t keyNumber = number();
        if (keyNumber > 255) syntaxError();
        KeyRecord key;
        std::optional<uint32_t> declaredLength;
        if (takeChar('(')) {
            declaredLength = number();
            if (*declaredLength < 1 || *declaredLength > 255) syntaxError();
            if (takeChar(',')) {
                uint32_t flags = number();
                if (flags > 15) syntaxError();
                key.flags = uint8_t(flags);
            }
            expectChar(')');
        }
        expectChar('=');
        do {
            uint32_t value = number();
            if (value > 255 || key.bytes.size() == 255) syntaxError();
            key.bytes.push_back(uint8_t(value));
        } while (takeChar(','));
        if (declaredLength && *declaredLength != key.bytes.size()) syntaxError();
        contents.keys[keyNumber] = std::move(key);
    }

    KeyFileContents& contents;
    FILE* file;
    uint64_t bytesRead = 0;
    std::string line;
    size_t position = 0;
};

}  // namespace

void readKeyFile(KeyFileContents& contents, FILE* file) { KeyFileParser(contents, file).parse(); }

void readKeyFile(KeyFileContents& contents, const char* name, bool clear)
{
    if (clear) contents.clear();
    // A FIFO would hold the open for ever and a device never ends: only a regular file is a key file.
    FILE* file = openRegularInputStream(localPath(name));
    if (!file) throw FileException(FileError::notFound);
    try {
        readKeyFile(contents, file);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
}

}  // namespace tessaline
