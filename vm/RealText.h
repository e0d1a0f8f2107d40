// Conversions between reals and their text, shared by the string instructions and
// the print, write and input services.
#pragma once

#include <cstddef>

namespace tessaline {

// Longest text formatReal writes, without the terminating NUL.
constexpr size_t realTextMax = 16;

// Writes the text of a finite real with at most 7 significant digits ("1.500000",
// "1234567", "1.234568E7", "1.000000E-3", "0.01000000") and a NUL; returns its length.
size_t formatReal(float value, char* text);

// Characters of a number at the start of the text as the machine measures them:
// blanks, digits, an optional '.' and digits, an optional 'E' or 'e' with an optional
// '-' and at least one digit. No leading sign; a bad exponent makes the count 0.
size_t scanRealText(const char* text);

// Value of the decimal number at the start of the text (blanks, sign, digits, point,
// exponent), rounded to single precision; beyond the single range it is an infinity.
// Text without a number gives 0.
float textToReal(const char* text);

}  // namespace tessaline
