/*
 * Turns single-precision reals into the machine's text form and back. Formatting starts from the C
 * library's %G output and edits it in a local buffer until exponents and small values have the
 * machine's shape. Reading is split in two: one function only measures a number, the other
 * computes its value, and they differ on signs and incomplete exponents.
 */
#include "vm/RealText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessaline {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Rewrites "0.000ddddddd" (or "0.00ddddddddd") as "d.ddddddE-4" ("E-3"): the first
// significant digit, a point, the next six digits and the exponent.
void smallExponentForm(char* body, size_t leadingZeros, const char* exponent)
{
    // The digits go through a copy because the new text overlaps them: 0.0001234567 becomes
    // 1.234567E-4.
    char digits[8];
    std::memcpy(digits, body + 2 + leadingZeros, 7);
    body[0] = digits[0];
    body[1] = '.';
    std::memcpy(body + 2, digits + 1, 6);
    std::strcpy(body + 8, exponent);
}

}  // namespace

size_t formatReal(float value, char* text)
{
    if (value == 0) {
        std::strcpy(text, "0.000000");
        return 8;
    }
    char buffer[32];
    // The # flag keeps trailing zeros, so 1.5 gives 1.500000, but it also leaves a bare point
    // after 1234567, which is removed below.
    int length = std::snprintf(buffer, sizeof buffer, "%#.7G", double(value));
    if (length <= 0 || size_t(length) >= sizeof buffer) length = 0;
    buffer[length] = 0;
    if (length > 0 && buffer[length - 1] == '.') buffer[--length] = 0;

    if (char* e = std::strchr(buffer, 'E')) {
        char* digits = e + 1;
        if (*digits == '+')
            std::memmove(digits, digits + 1, std::strlen(digits));
        else if (*digits == '-')
            ++digits;
        // Drops the exponent's padding but keeps its last digit: E+07 ends as E7 and E-05 as E-5.
        size_t zeros = 0;
        while (digits[zeros] == '0' && isDigit(digits[zeros + 1])) ++zeros;
        std::memmove(digits, digits + zeros, std::strlen(digits + zeros) + 1);
    }

    char* body = buffer + (buffer[0] == '-');
    // The longer prefix must be tested first, since 0.00 also matches every text that starts with
    // 0.000.
    if (std::strncmp(body, "0.000", 5) == 0)
        smallExponentForm(body, 3, "E-4");
    else if (std::strncmp(body, "0.00", 4) == 0)
        smallExponentForm(body, 2, "E-3");

    size_t n = std::strlen(buffer);
    if (n > realTextMax) n = realTextMax;
    std::memcpy(text, buffer, n);
    text[n] = 0;
    return n;
}

size_t scanRealText(const char* text)
{
    const char* p = text;
    while (isBlank(*p)) ++p;
    if (!isDigit(*p) && !(*p == '.' && isDigit(p[1]))) return 0;
    while (isDigit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (isDigit(*p)) ++p;
    }
    if (*p == 'E' || *p == 'e') {
        ++p;
        if (*p == '-') ++p;
        // A plus sign is not accepted here, so both 12E and 1E+5 measure 0.
        if (!isDigit(*p)) return 0;
        while (isDigit(*p)) ++p;
    }
    return size_t(p - text);
}

float textToReal(const char* text)
{
    // Only the plain decimal forms are numbers here: no hexadecimal, infinity or NaN
    // texts, which the library conversion would otherwise accept.
    const char* p = text;
    while (isBlank(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    bool mantissa = false;
    while (isDigit(*p)) ++p, mantissa = true;
    if (*p == '.') {
        ++p;
        while (isDigit(*p)) ++p, mantissa = true;
    }
    if (!mantissa) return 0;
    if (*p == 'E' || *p == 'e') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        // An exponent without digits is left out and the mantissa still counts: 2E+ gives 2.
        if (isDigit(*e)) {
            while (isDigit(*e)) ++e;
            p = e;
        }
    }
    char number[256];
    size_t n = size_t(p - start);
    if (n >= sizeof number) n = sizeof number - 1;
    std::memcpy(number, start, n);
    number[n] = 0;
    double d = std::strtod(number, nullptr);
    // Values from halfway between the largest single and 2^128 upward round to infinity.
    constexpr float infinity = std::numeric_limits<float>::infinity();
    // Has to come before the cast, because converting a double such as 1e39 to float is undefined
    // in C++.
    if (std::fabs(d) >= 0x1.ffffffp127) return d < 0 ? -infinity : infinity;
    return float(d);
}

}  // namespace tessaline
