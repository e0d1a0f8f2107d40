// A failure the elliptic-curve libraries report to the program, with its LibError status word.
#pragma once

#include <cstdint>

namespace tessaline {

class EcError {
public:
    explicit EcError(uint16_t libError) : libError(libError) {}
    uint16_t libError;
};

}  // namespace tessaline
