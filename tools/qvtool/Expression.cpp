/*
 * Evaluates one operand by recursive descent directly over its tokens, building no tree. Each
 * precedence level is a Parser method that calls the next tighter one, from expression() for '|'
 * down to primary(), and all of them advance the shared position. Symbols are resolved through the
 * caller's lookup; an unknown one makes the result empty but parsing goes on, so syntax errors
 * still surface. splitOperands prepares the token lists that evaluate() takes, and operandText
 * turns such a list back into text.
 */
#include "tools/qvtool/Expression.h"

namespace tessaline {

namespace qvtool {
namespace {

// Serves a single run(): position, depth and undefined are never reset. It keeps references to the
// tokens and the lookup, so both must outlive it, as they do within evaluate().
class Parser {
public:
    Parser(const Operand& tokens, const SymbolLookup& lookup) : tokens(tokens), lookup(lookup) {}

    Evaluation run()
    {
        if (tokens.empty()) throw SourceError("missing operand");
        std::optional<int64_t> value = expression();
        // Leftover tokens mean the grammar stopped early: in "1 2" the value 1 is complete, and
        // the 2 is reported.
        if (position != tokens.size())
            throw SourceError("unexpected " + quoted(tokens[position].text) + " in expression");
        return {value, undefined};
    }

private:
    const Operand& tokens;
    const SymbolLookup& lookup;
    size_t position = 0;
    int depth = 0;
    std::string undefined;

    // Nesting is bounded so that no line can exhaust the tool's own stack.
    struct Nesting {
        explicit Nesting(int& depth) : depth(depth)
        {
            // When this throws, the destructor does not run and depth stays raised, which is
            // harmless because the exception ends the parse.
            if (++depth > 64) throw SourceError("expression nested too deeply");
        }
        ~Nesting() { --depth; }
        int& depth;
    };

    // Consumes the token only on a match, so callers can try one operator after another at the
    // same position.
    bool punct(const char* p)
    {
        if (position < tokens.size() && tokens[position].kind == TokenKind::Punct && tokens[position].text == p) {
            ++position;
            return true;
        }
        return false;
    }

    static std::optional<int64_t> combine(std::optional<int64_t> a, std::optional<int64_t> b, char op)
    {
        // An unknown operand makes the result unknown before any check, so a division by a symbol
        // not yet defined is not reported as division by zero.
        if (!a || !b) return std::nullopt;
        int64_t r = 0;
        bool overflow = false;
        switch (op) {
        case '+': overflow = __builtin_add_overflow(*a, *b, &r); break;
        case '-': overflow = __builtin_sub_overflow(*a, *b, &r); break;
        case '*': overflow = __builtin_mul_overflow(*a, *b, &r); break;
        case '&': r = *a & *b; break;
        case '|': r = *a | *b; break;
        default:
            if (*b == 0) throw SourceError("division by zero in expression");
            // C++ division truncates toward zero: -7/2 gives -3.
            r = *a / *b;
        }
        return bounded(r, overflow);
    }

    // Values stay far inside 64 bits, so negation and the next operation are safe.
    static int64_t bounded(int64_t v, bool overflow = false)
    {
        // The limit is 2^48 inclusive. 0xFFFFFFFF*0x10000 is 2^48 - 65536 and passes;
        // 0xFFFFFFFF*0x10001 is past it and throws.
        constexpr int64_t limit = int64_t(1) << 48;
        if (overflow || v > limit || v < -limit) throw SourceError("expression value out of range");
        return v;
    }

    // Loosest level: in "1|6&3" conjunction() first yields 6&3 = 2, then 1|2 gives 3.
    std::optional<int64_t> expression()
    {
        std::optional<int64_t> value = conjunction();
        while (punct("|")) value = combine(value, conjunction(), '|');
        return value;
    }

    std::optional<int64_t> conjunction()
    {
        std::optional<int64_t> value = sum();
        while (punct("&")) value = combine(value, sum(), '&');
        return value;
    }

    std::optional<int64_t> sum()
    {
        // Looping instead of recursing makes the operators group from the left: 10-3-2 is (10-3)-2
        // = 5.
        std::optional<int64_t> value = product();
        for (;;) {
            if (punct("+"))
                value = combine(value, product(), '+');
            else if (punct("-"))
                value = combine(value, product(), '-');
            else
                return value;
        }
    }

    std::optional<int64_t> product()
    {
        std::optional<int64_t> value = unary();
        for (;;) {
            if (punct("*"))
                value = combine(value, unary(), '*');
            else if (punct("/"))
                value = combine(value, unary(), '/');
            else
                return value;
        }
    }

    std::optional<int64_t> unary()
    {
        // Counts signs and parentheses alike, since each '(' comes back here through expression().
        // A number inside 63 parentheses reaches depth 64 and passes; one more pair throws. Long
        // flat sums are not limited, because the level is released on return.
        Nesting nesting(depth);
        if (punct("-")) {
            auto v = unary();
            return v ? std::optional<int64_t>(-*v) : std::nullopt;
        }
        if (punct("~")) {
            auto v = unary();
            return v ? std::optional<int64_t>(~*v) : std::nullopt;
        }
        return primary();
    }

    std::optional<int64_t> primary()
    {
        if (position >= tokens.size()) throw SourceError("expression ends too early");
        if (punct("(")) {
            auto v = expression();
            if (!punct(")")) throw SourceError("missing ')'");
            return v;
        }
        const Token& t = tokens[position];
        // The lookup receives '$' under that very name, so the caller decides its value.
        if (t.kind == TokenKind::Punct && t.text == "$") {
            ++position;
            return symbol("$");
        }
        ++position;
        switch (t.kind) {
        case TokenKind::Number: return t.value;
        case TokenKind::Identifier: return symbol(t.text);
        case TokenKind::String: throw SourceError("a string cannot stand in an expression");
        default: throw SourceError("unexpected " + quoted(t.text) + " in expression");
        }
    }

    std::optional<int64_t> symbol(const std::string& name)
    {
        std::optional<int64_t> v = lookup(name);
        // Keeps the first unknown name, in source order, for the caller's message.
        if (!v && undefined.empty()) undefined = name;
        return v;
    }
};

}  // namespace

Evaluation evaluate(const Operand& operand, const SymbolLookup& lookup) { return Parser(operand, lookup).run(); }

std::vector<Operand> splitOperands(const std::vector<Token>& tokens, size_t first)
{
    std::vector<Operand> operands;
    // No tokens after first means no operands, which is valid; an empty place beside a comma is an
    // error.
    if (first >= tokens.size()) return operands;
    Operand current;
    int depth = 0;
    for (size_t i = first; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == TokenKind::Punct) {
            if (t.text == "(") ++depth;
            if (t.text == ")") --depth;
            // Commas inside parentheses stay in the operand: "(a,b),c" splits into "(a,b)" and
            // "c".
            if (t.text == "," && depth == 0) {
                if (current.empty()) throw SourceError("empty operand");
                operands.push_back(std::move(current));
                // A moved-from vector has no guaranteed content, so it is cleared before reuse.
                current.clear();
                continue;
            }
        }
        current.push_back(t);
    }
    // Catches a trailing comma, as in "a,".
    if (current.empty()) throw SourceError("empty operand");
    operands.push_back(std::move(current));
    return operands;
}

std::string operandText(const Operand& operand)
{
    std::string text;
    for (const Token& t : operand) {
        // No space follows '(' or '-', so "(a - 1)" comes out as "(a-1)".
        if (!text.empty() && t.kind != TokenKind::Punct && text.back() != '(' && text.back() != '-') text += ' ';
        if (t.kind == TokenKind::String)
            text += '"' + t.text + '"';
        else if (t.kind == TokenKind::Number && t.text == "'")
            text += std::to_string(t.value);
        else
            text += t.text;
    }
    return text;
}

}  // namespace qvtool

}  // namespace tessaline
