// What a session cipher may read of the program: the session's algorithm and key
// number, the two LFSR polynomials and the key table. The machine implements it.
#pragma once

#include <cstdint>

namespace tessaline {

class EncryptionParameters {
public:
    virtual ~EncryptionParameters() = default;

    virtual uint8_t* algorithmByte() = 0;  // one writable byte, 0 when no session
    virtual uint8_t* keyNumberByte() = 0;  // one writable byte
    virtual uint8_t* polynomialA() = 0;  // 4 bytes, big-endian; 0xFFFFFFFF = not loaded
    virtual uint8_t* polynomialB() = 0;
    // The key bytes and their count, or null and 0 when the key number holds no key.
    virtual const uint8_t* getKey(uint8_t keyNumber, uint8_t& length) = 0;
    virtual uint8_t keyLength(uint8_t keyNumber) = 0;

    uint8_t encryptionEnabled = 1;
};

}  // namespace tessaline
