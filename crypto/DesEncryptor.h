// The DES session cipher: single DES or two-key triple DES in the chaining mode with
// last-block stealing, with fixed padding (codes 0x21, 0x22) or a CRC-32 trailer
// (0x23, 0x24).
#pragma once

#include "crypto/Des.h"
#include "crypto/EncryptionAlgorithm.h"

namespace tessaline {

class DesEncryptor : public EncryptionAlgorithm {
public:
    void Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
               const uint8_t* response, uint16_t responseLength) override;
    void EncryptCommand(uint8_t* buffer, uint16_t& length) override;
    void DecryptResponse(uint8_t* buffer, uint16_t& length) override;

    DesCipher des;  // schedules for key, made once at Start
    uint8_t key[16] = {};
    uint8_t chainingBlock[8] = {};

private:
    bool triple() const { return algorithm % 2 == 0; }
    bool withCrc() const { return algorithm >= algDesCrc; }
};

}  // namespace tessaline
