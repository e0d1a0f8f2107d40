// The AES session cipher: AES-128 in the chaining mode with last-block stealing and a
// CRC-32 trailer (code 0x31).
#pragma once

#include "crypto/EncryptionAlgorithm.h"
#include "crypto/Rijndael.h"

namespace tessaline {

class AesEncryptor : public EncryptionAlgorithm {
public:
    void Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
               const uint8_t* response, uint16_t responseLength) override;
    void EncryptCommand(uint8_t* buffer, uint16_t& length) override;
    void DecryptResponse(uint8_t* buffer, uint16_t& length) override;

    Rijndael rijndael;
    uint8_t chainingBlock[16] = {};
};

}  // namespace tessaline
