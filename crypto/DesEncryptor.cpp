/*
 * Protects the commands and responses of a card session with DES. Start takes the algorithm and
 * both sides' random bytes from the opening exchange and sets the key schedule and chaining block,
 * so it has to succeed before the other two methods are used. EncryptCommand then replaces a clear
 * data field with an encrypted one, and DecryptResponse decrypts the reply and strips its 8-byte
 * trailer. Both work in the caller's buffer and share the one chaining block.
 */
#include "crypto/DesEncryptor.h"

#include "platform/StatusWords.h"
#include "crypto/ChainingMode.h"
#include "crypto/EncryptionParameters.h"
#include "crypto/SessionFormat.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

// The line that the system's internal-error message names for a malformed command.
constexpr int malformedCommandLine = 70;

}  // namespace

void DesEncryptor::Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
                         const uint8_t* response, uint16_t responseLength)
{
    if (commandLength < 10 || command[4] < 4) throw CommsException(swLcLeError);
    const uint8_t requested = command[2], keyNumber = command[3];
    uint8_t keyLength = 0;
    const uint8_t* sessionKey = parameters.getKey(keyNumber, keyLength);
    if (sessionKey == nullptr) throw CommsException(swKeyNotLoaded);

    const uint8_t* cardRandom;
    // Six bytes are four random bytes and the status word, which leaves the algorithm to the
    // command or, if that says 0, to the key length. Seven bytes name the algorithm first, and it
    // must agree with a nonzero request.
    if (responseLength == 6) {
        algorithm = requested != 0 ? requested : keyLength >= 16 ? algTripleDes : algDes;
        cardRandom = response;
    } else if (responseLength == 7) {
        algorithm = response[0];
        if (requested != 0 && algorithm != requested) throw CommsException(swCardError);
        cardRandom = response + 1;
    } else {
        throw CommsException(swCardError);
    }
    // The range check comes first because triple() looks only at the lowest bit: 0x21 and 0x23 are
    // single DES, 0x22 and 0x24 triple.
    if (algorithm < algDes || algorithm > algTripleDesCrc) throw CommsException(swCardError);
    if (keyLength < 8 || (triple() && keyLength < 16)) throw CommsException(swKeyTooShort);

    const uint8_t* terminalRandom = command + 5;
    const uint8_t start[8] = {terminalRandom[0], terminalRandom[1], cardRandom[0],     cardRandom[1],
                              cardRandom[2],     cardRandom[3],     terminalRandom[2], terminalRandom[3]};
    memcpy(chainingBlock, start, 8);
    *parameters.algorithmByte() = algorithm;
    *parameters.keyNumberByte() = keyNumber;
    const size_t used = triple() ? 16 : 8;
    memcpy(key, sessionKey, used);
    des.SetKey(key, used);
}

void DesEncryptor::EncryptCommand(uint8_t* buffer, uint16_t& length)
{
    CommandShape shape;
    // "Descrypt": the source name this message has always carried.
    if (!classifyCommand(buffer, length, shape)) throw FatalError::internal(malformedCommandLine, "Descrypt");
    // The encrypted field is 8 bytes longer than the data, and 247 + 8 = 255 is the most a
    // one-byte Lc can hold.
    if (shape.lc > 247) throw CommsException(swCommandTooLong);

    if (withCrc()) {
        if (shape.hasLe && shape.le > 247) throw CommsException(swResponseTooLong);
        buildCrcCommand(buffer, length, shape, 2);
    } else {
        // The field is the whole command with an explicit Lc, then zeros up to Lc + 8
        // bytes; the command's own Le follows it.
        uint8_t field[255 + 8] = {};
        memcpy(field, buffer, 4);
        field[4] = shape.lc;
        memcpy(field + 5, buffer + 5, shape.lc);
        if (shape.hasLe) field[5 + shape.lc] = shape.le;
        // With Lc 3 and an Le this is 11 bytes: five of header, three of data, Le and two zeros.
        // The field is built apart because its header lands where the data still lies in buffer.
        const size_t fieldLength = size_t(shape.lc) + 8;
        memcpy(buffer + 5, field, fieldLength);
        buffer[4] = uint8_t(fieldLength);
        length = uint16_t(5 + fieldLength);
        if (shape.hasLe) buffer[length++] = shape.le;
    }
    chainEncrypt(des, chainingBlock, buffer + 5, buffer[4]);
}

void DesEncryptor::DecryptResponse(uint8_t* buffer, uint16_t& length)
{
    // Eight trailer bytes and the two clear status bytes are the least a reply can hold.
    if (length < 10) throw CommsException(swCardError);
    chainDecrypt(des, chainingBlock, buffer, size_t(length) - 2);
    bool good;
    if (withCrc()) {
        good = crcTrailerMatches(buffer, length, 2);
    } else {
        // For length 15 the trailer starts at 5, behind five data bytes: a copy of the status
        // word, then six zeros.
        const uint8_t* trailer = buffer + length - 10;
        good = trailer[0] == buffer[length - 2] && trailer[1] == buffer[length - 1];
        for (int i = 2; i < 8; ++i) good = good && trailer[i] == 0;
    }
    if (!good) throw CommsException(swBadDesResponse);
    // The trailer's SW copy now sits right behind the data.
    length = uint16_t(length - 8);
}

}  // namespace tessaline
