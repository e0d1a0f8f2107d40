// The status words the libraries leave in LibError, one row per failure, high byte by
// library. A successful call leaves LibError as it was. RSA (0x44xx) and the elliptic
// curves (0x45xx, 0x47xx) raise theirs from crypto/, where they are named
// (crypto/Rsa.h, crypto/Ec161.h, crypto/Ec167.h).
#pragma once

#include <cstdint>

namespace tessaline {

// Library 192, libShell: 0x40 and a code for why the command did not run or failed.
inline constexpr uint16_t libShellArgumentsTooLong = 0x4001;
inline constexpr uint16_t libShellNotFound = 0x4002;
inline constexpr uint16_t libShellNotExecutable = 0x4003;
inline constexpr uint16_t libShellNoMemory = 0x4004;
inline constexpr uint16_t libShellOther = 0x4005;  // any other non-zero result

// Library 193: the pending math error of the last computation.
inline constexpr uint16_t libMathDomain = 0x4101;
inline constexpr uint16_t libMathPole = 0x4102;
inline constexpr uint16_t libMathOverflow = 0x4103;  // also beyond the largest single-precision value
inline constexpr uint16_t libMathUnderflow = 0x4104;  // the computed value is kept
inline constexpr uint16_t libMathLossOfSignificance = 0x4105;  // the computed value is kept

// Library 198, IDEA: a key shorter than 16 bytes or data shorter than 8.
inline constexpr uint16_t libIdeaShortArgument = 0x4301;

// Library 199, AES.
inline constexpr uint16_t libAesBadSelector = 0x4601;  // not 128, 192 or 256 bits either way
inline constexpr uint16_t libAesKeyTooShort = 0x4603;  // shorter than the selector's bits / 8

}  // namespace tessaline
