/*
 * Sets up an AES session from a command and the card's response to it, then encrypts later
 * commands and decrypts later responses in the caller's buffer. Start must succeed first, because
 * it loads the key and fills the chaining block that both directions share.
 */
#include "crypto/AesEncryptor.h"

#include "platform/StatusWords.h"
#include "crypto/EncryptionParameters.h"
#include "crypto/SessionFormat.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

// The line that the system's internal-error message names for a malformed command.
constexpr int malformedCommandLine = 56;

}  // namespace

void AesEncryptor::Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
                         const uint8_t* response, uint16_t responseLength)
{
    // 14 bytes are a five-byte header, at least eight random bytes and one more.
    if (commandLength < 14 || command[4] < 8) throw CommsException(swLcLeError);
    if (responseLength != 11) throw CommsException(swCardError);
    const uint8_t requested = command[2], keyNumber = command[3];
    uint8_t keyLength = 0;
    const uint8_t* key = parameters.getKey(keyNumber, keyLength);
    if (key == nullptr) throw CommsException(swKeyNotLoaded);
    algorithm = response[0];
    // A requested algorithm of 0 accepts the card's choice, which must still be AES.
    if (requested != 0 && algorithm != requested) throw CommsException(swCardError);
    if (algorithm != algAes) throw CommsException(swCardError);
    if (keyLength < 16) throw CommsException(swKeyTooShort);

    // The starting block interleaves both sides' random bytes: 4 from the terminal, 8 from the
    // card, 4 from the terminal.
    const uint8_t* terminalRandom = command + 5;
    memcpy(chainingBlock, terminalRandom, 4);
    memcpy(chainingBlock + 4, response + 1, 8);
    memcpy(chainingBlock + 12, terminalRandom + 4, 4);
    *parameters.algorithmByte() = algorithm;
    *parameters.keyNumberByte() = keyNumber;
    rijndael.SetKey(key, 4);
}

void AesEncryptor::EncryptCommand(uint8_t* buffer, uint16_t& length)
{
    CommandShape shape;
    // "Aescrypt": the source name this message has always carried.
    if (!classifyCommand(buffer, length, shape)) throw FatalError::internal(malformedCommandLine, "Aescrypt");
    // Protection adds 16 bytes, and 239 + 16 = 255 is the most a length byte can hold.
    if (shape.lc > 239) throw CommsException(swCommandTooLong);
    if (shape.hasLe && shape.le > 239) throw CommsException(swResponseTooLong);
    buildCrcCommand(buffer, length, shape, 10);
    // buffer[4] is read only after buildCrcCommand has run.
    AesChainEncrypt(rijndael, chainingBlock, buffer + 5, buffer[4]);
}

void AesEncryptor::DecryptResponse(uint8_t* buffer, uint16_t& length)
{
    // The last two bytes are not decrypted. The shortest response, 18 bytes, ends up as 2.
    if (length < 18) throw CommsException(swCardError);
    AesChainDecrypt(rijndael, chainingBlock, buffer, size_t(length) - 2);
    if (!crcTrailerMatches(buffer, length, 10)) throw CommsException(swBadAesResponse);
    length = uint16_t(length - 16);
}

}  // namespace tessaline
