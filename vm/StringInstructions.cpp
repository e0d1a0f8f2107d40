// String instructions: assignment, concatenation, substring views, trimming, case,
// repetition, comparison, and the conversions between numbers and text. New strings
// are built in stringBuffer and stored with assignString into the target on top.
#include <cstdio>

#include "vm/Machine.h"
#include "vm/RealText.h"

namespace tessaline {

namespace {

bool isDecimal(uint8_t c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which is what ends the digit loop in parseLong.
int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Text to long: a run of spaces and '-' (each '-' toggles the sign), then digits.
// `limit` is the value from which one more digit no longer fits in 32 bits.
struct ParsedLong {
    // Two's complement bits with the sign already applied; after an overflow, the result wrapped
    // to 32 bits.
    uint32_t value;
    // Characters consumed, including leading spaces and signs: " -12x" gives 4.
    uint8_t count;
    bool overflow;
};

// The text must end in a NUL or another non-digit, since no length is passed. Text without digits
// gives value 0, with count covering just the spaces and signs.
ParsedLong parseLong(const uint8_t* text, unsigned base, uint32_t limit)
{
    unsigned i = 0;
    bool negative = false;
    for (; text[i] == ' ' || text[i] == '-'; ++i)
        if (text[i] == '-') negative = !negative;
    uint32_t value = 0;
    bool overflow = false;
    for (int digit; (digit = base == 10 ? (isDecimal(text[i]) ? text[i] - '0' : -1) : hexValue(text[i])) >= 0; ++i) {
        // Scanning goes on after an overflow, so count still covers the whole run of digits. In
        // decimal, 214748364 may take one more digit, and the sign checks below then judge the
        // result.
        if (value >= limit) overflow = true;
        value = value * base + uint32_t(digit);
    }
    if (negative) {
        // Exactly 0x80000000 is allowed here because -2147483648 fits, while the positive branch
        // stops at 2147483647.
        if (value > 0x80000000) overflow = true;
        value = 0u - value;
    } else if (base == 10 && value > 0x7FFFFFFF) {
        overflow = true;
    }
    return {value, uint8_t(i), overflow};
}

}  // namespace

// The source text is in stringBuffer before assignString touches the target, so the source may be
// a view into the target's own storage.
void TerminalMachine::op_sassign()
{
    StringRef target = popStringRef();
    StringRef source = popStringToBuffer();
    assignString(target, source.length);
}

void TerminalMachine::op_sfree()
{
    uint16_t variable = popWord();
    uint16_t handle = readWordAt(variable);
    // Handle 0 means the variable owns no block. Writing 0 back afterwards makes a second free of
    // the same variable do nothing.
    if (handle != 0) freeBlock(uint16_t(handle + 1));
    writeWordAt(variable, 0);
}

void TerminalMachine::op_sconcat()
{
    StringRef target = popStringRef();
    StringRef y = popString();
    StringRef x = popStringToBuffer();
    // With x of 250 bytes and y of 10, room is 4, so four bytes of y are copied and the result is
    // 254 long.
    unsigned room = x.length < maxString ? maxString - x.length : 0;
    unsigned n = y.length < room ? y.length : room;
    copyFromData(stringBuffer + x.length, y.address, n);
    stringBuffer[x.length + n] = 0;
    assignString(target, uint16_t(x.length + n));
}

// Substrings are views into the source's storage; an empty one is (0, 0).
void TerminalMachine::op_mid()
{
    int16_t n = int16_t(popWord());
    int16_t p = int16_t(popWord());
    StringRef s = popString();
    // Positions count from 1. A start past the end is not an error and yields the empty view, as
    // does n == 0.
    if (p < 1 || n < 0) raisePCodeError(pcBadStringCall);
    if (p > s.length || n == 0) {
        pushStringRef(0, 0);
        return;
    }
    // For a 5-byte string and p = 4, two bytes are available, so n = 10 is cut to 2 and the view
    // starts at address + 3.
    int available = s.length - p + 1;
    pushStringRef(uint8_t(n < available ? n : available), uint16_t(s.address + p - 1));
}

void TerminalMachine::op_left()
{
    int16_t n = int16_t(popWord());
    StringRef s = popString();
    if (n < 0) raisePCodeError(pcBadStringCall);
    if (n == 0 || s.length == 0) {
        pushStringRef(0, 0);
        return;
    }
    pushStringRef(uint8_t(n < s.length ? n : s.length), s.address);
}

void TerminalMachine::op_right()
{
    int16_t n = int16_t(popWord());
    StringRef s = popString();
    if (n < 0) raisePCodeError(pcBadStringCall);
    if (n == 0 || s.length == 0) {
        pushStringRef(0, 0);
        return;
    }
    // Taking 2 of 5 bytes starts the view at address + 3; an n at or above the length returns the
    // whole string.
    if (n < s.length)
        pushStringRef(uint8_t(n), uint16_t(s.address + s.length - n));
    else
        pushStringRef(s.length, s.address);
}

// NUL bytes are trimmed like spaces, here and in op_rtrim. No text is copied: the view just starts
// later, or ends earlier there.
void TerminalMachine::op_ltrim()
{
    StringRef s = popString();
    unsigned skip = 0;
    while (skip < s.length) {
        uint8_t c = readByteAt(uint16_t(s.address + skip));
        if (c != ' ' && c != 0) break;
        ++skip;
    }
    if (skip == s.length)
        pushStringRef(0, 0);
    else
        pushStringRef(uint8_t(s.length - skip), uint16_t(s.address + skip));
}

void TerminalMachine::op_rtrim()
{
    StringRef s = popString();
    unsigned n = s.length;
    while (n > 0) {
        uint8_t c = readByteAt(uint16_t(s.address + n - 1));
        if (c != ' ' && c != 0) break;
        --n;
    }
    if (n == 0)
        pushStringRef(0, 0);
    else
        pushStringRef(uint8_t(n), s.address);
}

// Case conversion stops at the first NUL; the stored length stays the source's.
void TerminalMachine::op_ucase()
{
    StringRef target = popStringRef();
    StringRef s = popStringToBuffer();
    // Just ASCII letters change; bytes above 127 stay as they are.
    for (uint8_t* c = stringBuffer; *c != 0; ++c)
        if (*c >= 'a' && *c <= 'z') *c = uint8_t(*c - 'a' + 'A');
    assignString(target, s.length);
}

void TerminalMachine::op_lcase()
{
    StringRef target = popStringRef();
    StringRef s = popStringToBuffer();
    for (uint8_t* c = stringBuffer; *c != 0; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = uint8_t(*c - 'A' + 'a');
    assignString(target, s.length);
}

void TerminalMachine::op_strfill()
{
    StringRef target = popStringRef();
    uint8_t c = popByte();
    int16_t n = int16_t(popWord());
    if (n < 0) raisePCodeError(pcBadStringCall);
    // A count of 300 becomes 254, leaving the terminator at index 254.
    unsigned count = unsigned(n) > maxString ? maxString : unsigned(n);
    std::memset(stringBuffer, c, count);
    stringBuffer[count] = 0;
    assignString(target, uint16_t(count));
}

void TerminalMachine::op_strl()
{
    StringRef target = popStringRef();
    const int32_t v = int32_t(popLong());
    // The "%ld" text, written here without the formatter's cost: a loop runs it often.
    char digits[10];
    unsigned count = 0;
    // Digits come out lowest first and are reversed below. The count == 0 test makes zero print as
    // "0", and negating in unsigned arithmetic turns -2147483648 into 2147483648, whose ten digits
    // just fill the array.
    for (uint32_t u = v < 0 ? 0u - uint32_t(v) : uint32_t(v); count == 0 || u != 0; u /= 10)
        digits[count++] = char('0' + u % 10);
    unsigned n = 0;
    if (v < 0) stringBuffer[n++] = '-';
    while (count > 0) stringBuffer[n++] = uint8_t(digits[--count]);
    stringBuffer[n] = 0;
    assignString(target, uint16_t(n));
}

void TerminalMachine::op_hexl()
{
    StringRef target = popStringRef();
    uint32_t v = popLong();
    int n =
        std::snprintf(reinterpret_cast<char*>(stringBuffer), sizeof stringBuffer, "%lX", static_cast<unsigned long>(v));
    assignString(target, uint16_t(n));
}

void TerminalMachine::op_asc()
{
    StringRef s = popString();
    // An empty string has no first byte to read, so it is an error instead of yielding 0.
    if (s.length == 0) raisePCodeError(pcBadStringCall);
    pushByte(readByteAt(s.address));
}

void TerminalMachine::op_len() { pushByte(popString().length); }

// Compares bytes as unsigned values up to the first difference. If one string is a prefix of the
// other, the shorter is less: "AB" against "ABC" gives -1.
void TerminalMachine::op_scmp()
{
    StringRef y = popString();
    StringRef x = popString();
    unsigned i = 0;
    while (i < x.length && i < y.length && readByteAt(uint16_t(x.address + i)) == readByteAt(uint16_t(y.address + i)))
        ++i;
    int sign;
    if (i == x.length)
        sign = i == y.length ? 0 : -1;
    else if (i == y.length)
        sign = 1;
    else
        sign = readByteAt(uint16_t(x.address + i)) > readByteAt(uint16_t(y.address + i)) ? 1 : -1;
    // The sign describes x relative to y, and y was on top of the stack. Two words are pushed,
    // with the constant 0 ending on top.
    pushWord(uint16_t(sign));
    pushWord(0);
}

// Decimal text: a value of 214748365 or more before a multiplication has no room for
// another digit.
void TerminalMachine::op_vall()
{
    popStringToBuffer();
    ParsedLong r = parseLong(stringBuffer, 10, 214748365);
    pushLong(r.value);
    pushByte(r.count);
    // Reported after both pushes, so the wrapped value and the count are already on the stack.
    if (r.overflow) reportOverflow();
}

// Hexadecimal text: a positive value is taken as the 32-bit pattern, so FFFFFFFF is -1.
void TerminalMachine::op_valhex()
{
    popStringToBuffer();
    // From 0x10000000 on, another hex digit would shift bits out of the top. Eight digits
    // therefore fit, and a ninth overflows unless the leading ones are zeros.
    ParsedLong r = parseLong(stringBuffer, 16, 0x10000000);
    pushLong(r.value);
    pushByte(r.count);
    if (r.overflow) reportOverflow();
}

void TerminalMachine::op_strr()
{
    StringRef target = popStringRef();
    float v = popReal();
    // The text is formatted straight into stringBuffer, and the returned length is what
    // assignString stores.
    size_t n = formatReal(v, reinterpret_cast<char*>(stringBuffer));
    assignString(target, uint16_t(n));
}

void TerminalMachine::op_valr()
{
    popStringToBuffer();
    const char* text = reinterpret_cast<const char*>(stringBuffer);
    // The text is read twice: once for the value, and once for the count that ends on top of the
    // stack, the same layout op_vall leaves.
    pushReal(textToReal(text));
    pushByte(uint8_t(scanRealText(text)));
}

}  // namespace tessaline
