// The program's side of an encrypted session in tests: system variables and key table as
// the machine offers them, over keys read from a key file.
#pragma once

#include <cstdint>

#include "crypto/EncryptionParameters.h"
#include "sim/CardKeyFile.h"

namespace tessaline {

class CardKeyParameters : public EncryptionParameters {
public:
    explicit CardKeyParameters(const CardKeys& keys) : keys(keys)
    {
        for (int i = 0; i < 4; ++i) {
            polyA[i] = uint8_t(keys.polynomialA >> (24 - 8 * i));
            polyB[i] = uint8_t(keys.polynomialB >> (24 - 8 * i));
        }
    }
    uint8_t* algorithmByte() override { return &algorithm; }
    uint8_t* keyNumberByte() override { return &keyNumber; }
    uint8_t* polynomialA() override { return polyA; }
    uint8_t* polynomialB() override { return polyB; }
    const uint8_t* getKey(uint8_t number, uint8_t& length) override
    {
        length = keyLength(number);
        return length ? keys.keys[number].data() : nullptr;
    }
    uint8_t keyLength(uint8_t number) override { return uint8_t(keys.keys[number].size()); }

    const CardKeys& keys;
    uint8_t algorithm = 0, keyNumber = 0, polyA[4] = {}, polyB[4] = {};
};

}  // namespace tessaline
