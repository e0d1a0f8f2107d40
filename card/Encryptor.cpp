/*
 * Tracks one reader's encrypted session through two hooks placed around each exchange.
 * beforeCommand spots a start or end command and sets a pending flag; afterResponse uses that flag
 * to open or close the session, and otherwise decrypts with the open cipher. The start command is
 * copied because its buffer comes back holding the response, while the cipher needs both to start.
 */
#include "card/Encryptor.h"

#include "card/SessionCipherFactory.h"
#include "platform/StatusWords.h"
#include "crypto/EncryptionAlgorithm.h"
#include "crypto/EncryptionParameters.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

constexpr uint8_t claEncryption = 0xC0;
constexpr uint8_t insStartEncryption = 0x10;
constexpr uint8_t insEndEncryption = 0x12;

bool successful(const uint8_t* response, uint16_t length)
{
    return length >= 2 && isSuccessStatus(response[length - 2], response[length - 1]);
}

}  // namespace

Encryptor::Encryptor() = default;
Encryptor::~Encryptor() = default;

void Encryptor::beforeCommand(EncryptionParameters& parameters, uint8_t* command, uint16_t& length)
{
    // A start whose response never came back leaves no half-open session behind.
    if (startPending) endSession(parameters);
    startPending = endPending = false;

    if (parameters.encryptionEnabled == 1 && length >= 2 && command[0] == claEncryption) {
        if (command[1] == insStartEncryption && !cipher && length >= 4) {
            // These checks come before startPending is set, so a refused start leaves nothing
            // pending. Lengths 1 to 7 count as too short.
            const uint8_t keyLength = parameters.keyLength(command[3]);
            if (keyLength == 0) throw CommsException(swKeyNotLoaded);
            if (keyLength < 8) throw CommsException(swKeyTooShort);
            if (length > sizeof startCommand) throw CommsException(swLcLeError);
            memcpy(startCommand, command, length);
            startCommandLength = length;
            startPending = true;
        } else if (command[1] == insEndEncryption && cipher && length == 4) {
            endPending = true;
        }
    }
    // Runs after the header tests, which need the plain bytes. A start command goes out
    // unencrypted, as no cipher exists yet; an end command is still encrypted.
    if (cipher) cipher->EncryptCommand(command, length);
}

void Encryptor::afterResponse(EncryptionParameters& parameters, uint8_t* response, uint16_t& length)
{
    const bool ok = successful(response, length);
    if (cipher) {
        if (endPending) {
            endPending = false;
            // A refused end keeps the session open and throws the card's status, 69 and 82
            // becoming 0x6982.
            if (!ok)
                throw CommsException(
                    uint16_t(length >= 2 ? response[length - 2] << 8 | response[length - 1] : swCardError));
            endSession(parameters);
        } else if (ok) {
            cipher->DecryptResponse(response, length);
        }
        return;
    }
    if (!startPending) return;
    startPending = false;
    if (!ok) return;

    // A 6-byte answer is the card's 4 random bytes alone: the command named the algorithm.
    const uint8_t code = length == 6 ? startCommand[2] : response[0];
    cipher = makeSessionCipher(code);
    if (!cipher) {
        endSession(parameters);
        throw CommsException(swUnknownAlgorithm);
    }
    try {
        // The cipher is already stored here, so a failed start has to drop it, or the next command
        // would be encrypted with it.
        cipher->Start(parameters, startCommand, startCommandLength, response, length);
    } catch (...) {
        endSession(parameters);
        throw;
    }
}

void Encryptor::endSession(EncryptionParameters& parameters)
{
    cipher.reset();
    *parameters.keyNumberByte() = 0;
    *parameters.algorithmByte() = 0;
}

}  // namespace tessaline
