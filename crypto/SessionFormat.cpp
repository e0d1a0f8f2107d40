/*
 * Splits a command into its parts, rewrites it with a check-value trailer, and checks the matching
 * trailer of a response. buildCrcCommand works from the shape classifyCommand filled in, because
 * it overwrites the original Le and Lc.
 */
#include "crypto/SessionFormat.h"

#include "crypto/ByteOrder.h"
#include "crypto/SessionCrc.h"

#include <cstring>

namespace tessaline {

bool classifyCommand(const uint8_t* command, uint16_t length, CommandShape& shape)
{
    shape = {};
    if (length == 4) return true;
    if (length == 5) {
        shape.hasLe = true;
        shape.le = command[4];
        return true;
    }
    if (length < 6) return false;
    shape.lc = command[4];
    if (length == shape.lc + 5) return true;
    if (length != shape.lc + 6) return false;
    shape.hasLe = true;
    shape.le = command[length - 1];
    return true;
}

void buildCrcCommand(uint8_t* command, uint16_t& length, const CommandShape& shape, uint8_t zeroCount)
{
    const uint8_t growth = uint8_t(zeroCount + 6);
    const uint8_t leFields[2] = {uint8_t(shape.hasLe ? 1 : 0), shape.le};
    // The CRC takes in the original Lc, so it must be finished before command[4] is changed below.
    uint32_t crc = SessionCrc32(0, command, 4);
    if (shape.lc > 0) crc = SessionCrc32(crc, command + 4, 1 + size_t(shape.lc));
    crc = SessionCrc32(crc, leFields, 2);

    // With Lc 3, Le 16 and two zero bytes, growth is 8: Lc becomes 11, Le 24 and the length 17.
    uint8_t* p = command + 5 + shape.lc;
    *p++ = leFields[0];
    *p++ = leFields[1];
    memset(p, 0, zeroCount);
    p += zeroCount;
    storeBigEndian32(p, crc);
    p += 4;
    *p++ = !shape.hasLe ? growth : shape.le == 0 ? 0 : uint8_t(shape.le + growth);
    command[4] = uint8_t(shape.lc + growth);
    length = uint16_t(p - command);
}

bool crcTrailerMatches(const uint8_t* response, uint16_t length, uint8_t zeroCount)
{
    // For length 20 and two zero bytes the trailer starts at 10, the CRC covers 12 bytes and is
    // stored at 14 to 17.
    const uint8_t* trailer = response + length - 2 - (zeroCount + 6);
    if (trailer[0] != response[length - 2] || trailer[1] != response[length - 1]) return false;
    for (int i = 0; i < zeroCount; ++i)
        if (trailer[2 + i] != 0) return false;
    const size_t covered = size_t(trailer - response) + 2;
    return SessionCrc32(0, response, covered) == loadBigEndian32(trailer + 2 + zeroCount);
}

}  // namespace tessaline
