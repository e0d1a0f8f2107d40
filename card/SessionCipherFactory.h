// The session cipher for an algorithm code of the card's start answer.
#pragma once

#include <cstdint>
#include <memory>

namespace tessaline {

class EncryptionAlgorithm;

// 0x00 and 0x21-0x24: DES; 0x11, 0x12: the shrinking-generator LFSR cipher; 0x31: AES.
// Any other code: none.
std::unique_ptr<EncryptionAlgorithm> makeSessionCipher(uint8_t code);

}  // namespace tessaline
