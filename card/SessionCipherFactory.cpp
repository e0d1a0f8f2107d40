/*
 * Maps an algorithm code to a new cipher object, which the caller owns and must still start.
 */
#include "card/SessionCipherFactory.h"

#include "crypto/AesEncryptor.h"
#include "crypto/DesEncryptor.h"
#include "crypto/SgLfsrEncryptor.h"

namespace tessaline {

std::unique_ptr<EncryptionAlgorithm> makeSessionCipher(uint8_t code)
{
    switch (code) {
    case 0x00:
    case algDes:
    case algTripleDes:
    case algDesCrc:
    case algTripleDesCrc: return std::make_unique<DesEncryptor>();
    case algSgLfsr:
    case algSgLfsrCrc: return std::make_unique<SgLfsrEncryptor>();
    case algAes: return std::make_unique<AesEncryptor>();
    // On this null Encryptor::afterResponse ends the session and throws swUnknownAlgorithm.
    default: return nullptr;
    }
}

}  // namespace tessaline
