// Operand expressions: numbers, characters, symbols, '$', parentheses and the
// operators + - * / & | ~ (unary - and ~), with the usual precedence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/qvtool/Lexer.h"

namespace tessaline {

namespace qvtool {

using Operand = std::vector<Token>;

// Value of a symbol, or none when it is not (yet) defined.
using SymbolLookup = std::function<std::optional<int64_t>(const std::string& name)>;

struct Evaluation {
    std::optional<int64_t> value;  // none when a symbol is undefined
    std::string undefined;  // the first undefined symbol
};

// Evaluates a whole operand; throws SourceError on a syntax error.
Evaluation evaluate(const Operand& operand, const SymbolLookup& lookup);

// Splits tokens at the commas into operands; an empty operand is an error.
std::vector<Operand> splitOperands(const std::vector<Token>& tokens, size_t first);

// The operand as source text, for messages and listings.
std::string operandText(const Operand& operand);

}  // namespace qvtool

}  // namespace tessaline
