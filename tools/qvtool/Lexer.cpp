/*
 * Turns a source line into tokens in one pass from left to right, choosing the token kind by its
 * first character. stripComment has to run before tokenize, which rejects a ';' outside quotes as
 * an unexpected character. Both follow the same rules for quotes and backslashes, so they agree on
 * where a literal ends. Mistakes are thrown as SourceError.
 */
#include "tools/qvtool/Lexer.h"

#include "platform/Exceptions.h"

#include <cctype>

namespace tessaline {

namespace qvtool {

std::string quoted(std::string_view token)
{
    // Built by appending: GCC 12 at -O3 falsely reports an overlap (-Wrestrict) for a
    // literal inserted before a temporary string.
    std::string text = "'";
    text += printableToken(token, 40);
    text += '\'';
    return text;
}

namespace {

// The cast matters because isalpha is undefined for negative char values. Accepting '.' makes
// ".chunk" a single identifier.
bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool identifierChar(char c) { return identifierStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Gives -1 for anything but a hex digit; callers test for a negative result.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one character of a quoted literal at text[i], advancing i.
uint8_t quotedChar(std::string_view text, size_t& i)
{
    // The caller guarantees i < text.size(). On return i stands after the whole escape.
    char c = text[i++];
    if (c != '\\') return uint8_t(c);
    if (i >= text.size()) throw SourceError("unfinished escape sequence");
    char e = text[i++];
    switch (e) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    // Takes one digit only: "\012" is a zero byte followed by the characters 1 and 2.
    case '0': return 0;
    case 'a': return 7;
    case 'b': return 8;
    case 'e': return 27;
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'x': {
        // A missing digit counts as a bad one, so the text is not read past its end. "\x41" gives
        // 4*16+1 = 65.
        int high = i < text.size() ? hexDigit(text[i]) : -1;
        int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) throw SourceError("\\x needs two hex digits");
        i += 2;
        return uint8_t(high * 16 + low);
    }
    default: throw SourceError("unknown escape sequence " + quoted(std::string("\\") + e));
    }
}

}  // namespace

// The result is a view into the caller's line and is valid only as long as that text.
std::string_view stripComment(std::string_view line)
{
    // Holds the quote character that opened the literal, or 0 outside one; the other kind of quote
    // inside it is plain text.
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            // Skips the escaped character, so \" does not close the string and a later ';' is
            // still inside it.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            return line.substr(0, i);
        }
    }
    // An unclosed quote also ends here with the line whole, leaving tokenize to report it.
    return line;
}

std::vector<Token> tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (identifierStart(c)) {
            size_t start = i;
            while (i < text.size() && identifierChar(text[i])) ++i;
            tokens.push_back({TokenKind::Identifier, std::string(text.substr(start, i - start))});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Letters are taken along with the digits, so "12ab" is one bad number and not 12
            // followed by a name.
            size_t start = i;
            while (i < text.size() && identifierChar(text[i])) ++i;
            std::string word(text.substr(start, i - start));
            int64_t value = 0;
            // A bare "0x" is too short to count as hex and fails at the 'x'. A leading zero alone
            // changes nothing: 010 is ten.
            bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
            for (size_t k = hex ? 2 : 0; k < word.size(); ++k) {
                int digit =
                    hex ? hexDigit(word[k]) : (std::isdigit(static_cast<unsigned char>(word[k])) ? word[k] - '0' : -1);
                if (digit < 0) throw SourceError("bad number " + quoted(word));
                value = value * (hex ? 16 : 10) + digit;
                // Checked after every digit, so value is at most 0xFFFFFFFF before the next
                // multiplication and cannot overflow 64 bits.
                if (value > 0xFFFFFFFFLL) throw SourceError("number " + quoted(word) + " is too large");
            }
            tokens.push_back({TokenKind::Number, word, value});
        } else if (c == '\'') {
            ++i;
            if (i >= text.size() || text[i] == '\'') throw SourceError("empty character literal");
            uint8_t value = quotedChar(text, i);
            if (i >= text.size() || text[i] != '\'')
                throw SourceError("character literal holds more than one character");
            ++i;
            // The text "'" marks a character literal: 'A' becomes value 65, and operandText prints
            // the number for it.
            tokens.push_back({TokenKind::Number, "'", value});
        } else if (c == '"') {
            ++i;
            std::string bytes;
            for (;;) {
                if (i >= text.size()) throw SourceError("unterminated string");
                // Only an unescaped quote is seen here, since quotedChar consumes \" as a pair.
                if (text[i] == '"') break;
                bytes.push_back(char(quotedChar(text, i)));
            }
            ++i;
            tokens.push_back({TokenKind::String, bytes});
        } else if (std::string_view("+-*/(),:=$~&|").find(c) != std::string_view::npos) {
            // Each punctuation character is a token of its own; there are no operators of two
            // characters.
            tokens.push_back({TokenKind::Punct, std::string(1, c)});
            ++i;
        } else {
            throw SourceError("unexpected character " + quoted(std::string(1, c)));
        }
    }
    return tokens;
}

}  // namespace qvtool

}  // namespace tessaline
