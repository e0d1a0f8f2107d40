// A stand-in for the machine's side of the session ciphers: the system variables
// Algorithm, KeyNumber and the polynomials, and a key table.
#pragma once

#include "crypto/ByteOrder.h"
#include "crypto/EncryptionParameters.h"

#include <map>
#include <vector>

namespace tessaline {

class TestParameters : public EncryptionParameters {
public:
    uint8_t algorithm = 0, keyNumber = 0;
    uint8_t polyA[4] = {0xFF, 0xFF, 0xFF, 0xFF}, polyB[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::map<uint8_t, std::vector<uint8_t>> keys;

    void setPolynomials(uint32_t a, uint32_t b)
    {
        storeBigEndian32(polyA, a);
        storeBigEndian32(polyB, b);
    }

    uint8_t* algorithmByte() override { return &algorithm; }
    uint8_t* keyNumberByte() override { return &keyNumber; }
    uint8_t* polynomialA() override { return polyA; }
    uint8_t* polynomialB() override { return polyB; }
    const uint8_t* getKey(uint8_t number, uint8_t& length) override
    {
        const auto it = keys.find(number);
        length = it == keys.end() ? 0 : uint8_t(it->second.size());
        return it == keys.end() ? nullptr : it->second.data();
    }
    uint8_t keyLength(uint8_t number) override
    {
        uint8_t length;
        getKey(number, length);
        return length;
    }
};

}  // namespace tessaline
