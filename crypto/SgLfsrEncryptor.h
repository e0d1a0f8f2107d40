// The shrinking-generator session cipher: a keystream over the command and response
// data, without a check value (code 0x11) or with two random bytes and a CRC-16
// (0x12). The keystream runs on across the whole session.
#pragma once

#include "crypto/EncryptionAlgorithm.h"
#include "crypto/SgLfsr.h"

namespace tessaline {

class SgLfsrEncryptor : public EncryptionAlgorithm {
public:
    void Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
               const uint8_t* response, uint16_t responseLength) override;
    void EncryptCommand(uint8_t* buffer, uint16_t& length) override;
    void DecryptResponse(uint8_t* buffer, uint16_t& length) override;

    SgLfsr lfsr;
};

}  // namespace tessaline
