// Tokens of one line of assembly source.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

namespace qvtool {

// A mistake in the source; the assembler adds file and line.
struct SourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A word of the source in quotes as a message shows it: cut when long, control bytes
// escaped, so that a line of binary junk does not reach the terminal as it is.
std::string quoted(std::string_view token);

enum class TokenKind { Identifier, Number, String, Punct };

struct Token {
    TokenKind kind;
    std::string text;  // identifier, punctuation, or the decoded bytes of a string
    int64_t value = 0;  // numbers and character literals
};

// Splits source text into tokens: identifiers (letters, digits, '_', '.'), decimal
// and 0x numbers, 'c' character literals, "..." strings with escapes, punctuation.
std::vector<Token> tokenize(std::string_view text);

// The line without its ';' comment (a ';' inside quotes does not start one).
std::string_view stripComment(std::string_view line);

}  // namespace qvtool

}  // namespace tessaline
