// Library 193: elementary functions on single-precision reals, computed in double
// precision. Errors go to LibError only; the result slot then holds 0 (domain, pole,
// overflow) or the computed value (underflow).
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "services/LibraryErrors.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// Exactly one pointer is set in each entry; mathLibrary tells the argument count from whether
// binary is null.
struct MathFunction {
    Unary unary;
    Binary binary;
};

// Functions 100..116 in order.
const MathFunction functions[] = {
    {[](double x) { return std::floor(x); }, nullptr},
    {[](double x) { return std::ceil(x); }, nullptr},
    {nullptr, [](double x, double y) { return std::pow(x, y); }},
    {[](double x) { return std::exp(x); }, nullptr},
    {[](double x) { return std::log(x); }, nullptr},
    {[](double x) { return std::log10(x); }, nullptr},
    {nullptr, [](double x, double y) { return std::hypot(x, y); }},
    {[](double x) { return std::sin(x); }, nullptr},
    {[](double x) { return std::cos(x); }, nullptr},
    {[](double x) { return std::tan(x); }, nullptr},
    {[](double x) { return std::asin(x); }, nullptr},
    {[](double x) { return std::acos(x); }, nullptr},
    {[](double x) { return std::atan(x); }, nullptr},
    {nullptr, [](double y, double x) { return std::atan2(y, x); }},
    {[](double x) { return std::sinh(x); }, nullptr},
    {[](double x) { return std::cosh(x); }, nullptr},
    {[](double x) { return std::tanh(x); }, nullptr},
};
constexpr uint8_t firstFunction = 100;
// Taken from the table, so its 17 entries give the range 100 to 116 and an appended entry extends
// it by itself.
constexpr uint8_t functionCount = sizeof functions / sizeof functions[0];

// Copies the bit pattern into a float; widening that to double loses nothing.
double realAt(const TerminalMachine& m, uint16_t address)
{
    uint32_t bits = m.readLongAt(address);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The error the floating-point unit recorded for the last computation, 0 for none.
// The library functions report domain errors as invalid, poles as division by zero.
uint16_t pendingMathError()
{
    if (std::fetestexcept(FE_INVALID)) return libMathDomain;
    if (std::fetestexcept(FE_DIVBYZERO)) return libMathPole;
    if (std::fetestexcept(FE_OVERFLOW)) return libMathOverflow;
    if (std::fetestexcept(FE_UNDERFLOW)) return libMathUnderflow;
    return 0;
}

}  // namespace

void mathLibrary(TerminalMachine& m, uint8_t function)
{
    if (function < firstFunction || function >= firstFunction + functionCount) m.raisePCodeError(pcBadLibraryCall);
    const MathFunction& f = functions[function - firstFunction];
    const bool twoArguments = f.binary != nullptr;
    const uint16_t result = uint16_t(m.sp - (twoArguments ? 12 : 8));

    std::feclearexcept(FE_ALL_EXCEPT);
    double value = twoArguments ? f.binary(realAt(m, uint16_t(m.sp - 8)), realAt(m, uint16_t(m.sp - 4)))
                                : f.unary(realAt(m, uint16_t(m.sp - 4)));
    uint16_t error = pendingMathError();
    if (error == 0 && std::fabs(value) > FLT_MAX) error = libMathOverflow;
    if (error != 0) {
        m.setSysWord(SysVar::LibError, error);
        if (error != libMathUnderflow) value = 0;
    }
    float single = float(value);
    uint32_t bits;
    std::memcpy(&bits, &single, sizeof bits);
    m.writeLongAt(result, bits);
}

}  // namespace tessaline
