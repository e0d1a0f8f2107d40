#include "card/serial/FramedReader.h"

#include "card/CardIoObserver.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>

namespace tessaline {

namespace {

const char hexDigits[] = "0123456789ABCDEF";

int digitValue(uint8_t c, bool upperCaseOnly)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!upperCaseOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void FramedReader::putHex(std::vector<uint8_t>& frame, uint8_t b)
{
    frame.push_back(uint8_t(hexDigits[b >> 4]));
    frame.push_back(uint8_t(hexDigits[b & 15]));
    // The check covers the byte's value, not its two characters: 0x60 goes out as '6' and '0' but
    // folds in as 0x60.
    lrc ^= b;
}

void FramedReader::sendCharacters(const std::vector<uint8_t>& frame)
{
    if (serialPort.writeBytes(frame.data(), uint16_t(frame.size())) != serialOk) throw CommsException(swNoCardReader);
}

void FramedReader::readCharacters(uint8_t* buffer, uint16_t n, uint32_t first, uint32_t next)
{
    const uint8_t result = serialPort.readBytes(buffer, n, std::max(first, 250u), std::max(next, 250u));
    if (result == serialTimedOut) throw CommsException(swCardTimedOut);
    if (result != serialOk) throw CommsException(swComPortBusy);
}

uint8_t FramedReader::hexByte(const uint8_t* characters, bool upperCaseOnly)
{
    const int high = digitValue(characters[0], upperCaseOnly);
    const int low = digitValue(characters[1], upperCaseOnly);
    if (high < 0 || low < 0) throw CommsException(swCardReaderError);
    const uint8_t b = uint8_t(high << 4 | low);
    // A received check byte is folded in like the rest, so an intact frame ends with lrc at zero.
    lrc ^= b;
    return b;
}

void FramedReader::reportSent(const uint8_t* bytes, uint16_t count) { reportCardIo(bytes, count, cardIoSent); }

void FramedReader::reportReceived(const uint8_t* bytes, uint16_t count) { reportCardIo(bytes, count, cardIoReceived); }

}  // namespace tessaline
