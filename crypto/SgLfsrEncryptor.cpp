/*
 * Runs the SG-LFSR session: Start mixes the key with both sides' random bytes into the two
 * registers, and the other two methods XOR their keystream over command and response data. The
 * registers carry on from call to call and are not rolled back on an exception, so messages must
 * be processed in the order they are exchanged. In the CRC variant, commands gain two random bytes
 * and a CRC-16, and responses are checked and stripped of theirs.
 */
#include "crypto/SgLfsrEncryptor.h"

#include "platform/StatusWords.h"
#include "crypto/ByteOrder.h"
#include "crypto/EncryptionParameters.h"
#include "crypto/RandomGenerator.h"
#include "crypto/SessionCrc.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

// Inserts bytes at offset at of a command of length n, moving what follows (an Le).
void insertBytes(uint8_t* buffer, uint16_t& length, size_t at, const uint8_t* bytes, size_t count)
{
    // The tail moves first, since the new bytes land on its old place. The buffer needs room for
    // count more bytes.
    memmove(buffer + at + count, buffer + at, length - at);
    memcpy(buffer + at, bytes, count);
    length = uint16_t(length + count);
    buffer[4] = uint8_t(buffer[4] + count);
}

}  // namespace

void SgLfsrEncryptor::Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
                            const uint8_t* response, uint16_t responseLength)
{
    // Ten bytes are the header, Lc, four random bytes and Le; the six of the response are four
    // random bytes and the status word.
    if (commandLength != 10 || command[4] != 4) throw CommsException(swLcLeError);
    if (responseLength != 6) throw CommsException(swCardError);
    algorithm = command[2];
    uint8_t keyLength = 0;
    const uint8_t* k = parameters.getKey(command[3], keyLength);
    if (k == nullptr) throw CommsException(swKeyNotLoaded);
    if (keyLength < 8) throw CommsException(swKeyTooShort);
    const uint32_t polynomialA = loadBigEndian32(parameters.polynomialA());
    const uint32_t polynomialB = loadBigEndian32(parameters.polynomialB());
    if (polynomialA == 0xFFFFFFFF || polynomialB == 0xFFFFFFFF) throw CommsException(swPolyNotLoaded);

    const uint8_t* ra = command + 5;
    const uint8_t* rb = response;
    const uint8_t generator[4] = {uint8_t(k[0] ^ ra[0]), uint8_t(k[1] ^ ra[1]), uint8_t(k[2] ^ rb[0]),
                                  uint8_t(k[3] ^ rb[1])};
    const uint8_t selector[4] = {uint8_t(k[4] ^ rb[2]), uint8_t(k[5] ^ rb[3]), uint8_t(k[6] ^ ra[2]),
                                 uint8_t(k[7] ^ ra[3])};
    // The generator register is 31 bits wide, hence the cleared top bit. A state of 0 would never
    // leave 0 and give no keystream, so it becomes 1.
    lfsr.generatorState = loadBigEndian32(generator) & 0x7FFFFFFF;
    if (lfsr.generatorState == 0) lfsr.generatorState = 1;
    lfsr.selectorState = loadBigEndian32(selector);
    if (lfsr.selectorState == 0) lfsr.selectorState = 1;
    lfsr.generatorPolynomial = polynomialA;
    lfsr.selectorPolynomial = polynomialB;
}

void SgLfsrEncryptor::EncryptCommand(uint8_t* buffer, uint16_t& length)
{
    if (algorithm == algSgLfsrCrc) {
        // Four bytes are added below, and 251 + 4 is the most Lc can hold.
        if (length >= 6 && buffer[4] > 251) throw CommsException(swCommandTooLong);
        if (length <= 5) {
            // A lone Le moves behind a new Lc of 0, so insertion finds the usual layout. A bare
            // 4-byte header becomes 5 bytes, and what is copied to buffer[5] lies beyond its
            // length.
            buffer[5] = buffer[4];
            buffer[4] = 0;
            ++length;
        }
        const uint8_t lc = buffer[4];
        if (length != lc + 5 && length != lc + 6) throw CommsException(swLcLeError);
        uint8_t random[2];
        randomGenerator().randomBytes(random, 2);
        insertBytes(buffer, length, 5 + size_t(lc), random, 2);
        uint8_t crc[2];
        // The CRC sees Lc raised by 2, not yet by 4, and includes a trailing Le. With Lc 3 and an
        // Le, it covers 11 bytes with Lc 5; the finished command has 13 bytes and Lc 7.
        storeBigEndian16(crc, SessionCrc16(0, buffer, length));
        insertBytes(buffer, length, 5 + size_t(lc) + 2, crc, 2);
    } else if (length >= 6 && length != buffer[4] + 5 && length != buffer[4] + 6) {
        // The keystream must not run past the command.
        throw CommsException(swLcLeError);
    }
    // Header, Lc and Le stay clear; a command without data uses up no keystream.
    if (length >= 6) lfsr.ApplyKeystream(buffer + 5, buffer[4]);
}

void SgLfsrEncryptor::DecryptResponse(uint8_t* buffer, uint16_t& length)
{
    if (length < 2) throw CommsException(swCardError);
    lfsr.ApplyKeystream(buffer, length - 2);
    if (algorithm != algSgLfsrCrc) return;
    if (length < 6) throw CommsException(swBadResponseCRC);
    // In a 10-byte response the CRC sits at 6. The status word slides over it, the check covers
    // the remaining 8 bytes, then the status word slides to 4, over the two extra bytes, leaving
    // 6.
    const uint16_t crc = loadBigEndian16(buffer + length - 4);
    memmove(buffer + length - 4, buffer + length - 2, 2);
    length = uint16_t(length - 2);
    if (SessionCrc16(0, buffer, length) != crc) throw CommsException(swBadResponseCRC);
    memmove(buffer + length - 4, buffer + length - 2, 2);
    length = uint16_t(length - 2);
}

}  // namespace tessaline
