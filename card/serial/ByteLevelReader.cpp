#include "card/serial/ByteLevelReader.h"

#include "card/CardIoObserver.h"
#include "card/T0.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessaline {

namespace {

// 0x60 is left out on purpose: as a procedure byte it is NULL, a request for more time.
bool isStatusByte(uint8_t b) { return (b >= 0x61 && b <= 0x6F) || (b >= 0x90 && b <= 0x9F); }

}  // namespace

void ByteLevelReader::checkNotPulled() const
{
    if (cardState == cardPulled) throw CommsException(swCardPulled);
}

void ByteLevelReader::reportSent(const uint8_t* bytes, uint16_t count) { reportCardIo(bytes, count, cardIoSent); }

void ByteLevelReader::reportReceived(const uint8_t* bytes, uint16_t count)
{
    reportCardIo(bytes, count, cardIoReceived);
}

void ByteLevelReader::readCardBytes(uint8_t* buffer, uint16_t count, uint32_t first, uint32_t next)
{
    // The first byte has its own limit because the card may still be working on the command; later
    // bytes just follow one another.
    for (uint16_t i = 0; i < count; ++i) buffer[i] = ReadFromCard(i == 0 ? first : next);
}

uint16_t ByteLevelReader::t0Transfer(const uint8_t* command, uint8_t* answer, uint32_t timeout, Direction direction)
{
    checkNotPulled();
    const uint8_t header[5] = {command[0], command[1], command[2], command[3],
                               uint8_t(direction == Direction::none ? 0 : command[4])};
    const uint8_t ins = header[1];
    // Taken before the answer is written: the answer may be the command's own memory.
    const std::vector<uint8_t> data(command + 5, command + 5 + (direction == Direction::toCard ? header[4] : 0));
    const uint16_t wanted = direction == Direction::fromCard ? t0DataCount(header[4]) : 0;
    reportSent(header, 5);
    SendToCard(header, 5);

    uint16_t sent = 0, received = 0;
    for (unsigned nulls = 0;;) {
        uint8_t procedure = ReadFromCard(timeout);
        if (procedure == 0x60) {
            reportReceived(&procedure, 1);
            // A card may ask for time with NULL bytes, but not for ever.
            if (++nulls == talkLimit) throw CommsException(swCardTimedOut);
            continue;
        }
        if (isStatusByte(procedure)) {
            const uint8_t sw[2] = {procedure, ReadFromCard(timeout)};
            reportReceived(sw, 2);
            answer[received] = sw[0];
            answer[received + 1] = sw[1];
            return uint16_t(received + 2);
        }
        const bool all = procedure == ins || procedure == (ins ^ 0x01);
        const bool one = procedure == uint8_t(ins ^ 0xFF) || procedure == uint8_t(ins ^ 0xFE);
        const uint16_t left =
            direction == Direction::toCard ? uint16_t(data.size() - sent) : uint16_t(wanted - received);
        if ((!all && !one) || (one && left == 0) || (direction == Direction::toCard && left == 0)) {
            throw CommsException(swT0Error);
        }
        reportReceived(&procedure, 1);
        const uint16_t count = one ? 1 : left;
        if (direction == Direction::toCard) {
            reportSent(data.data() + sent, count);
            SendToCard(data.data() + sent, count);
            sent = uint16_t(sent + count);
        } else if (direction == Direction::fromCard && count) {
            readCardBytes(answer + received, count, timeout, timeout);
            reportReceived(answer + received, count);
            received = uint16_t(received + count);
        }
    }
}

void ByteLevelReader::t1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received,
                              uint16_t capacity, uint32_t first, uint32_t next)
{
    checkNotPulled();
    const std::vector<uint8_t> out(block, block + length);
    reportSent(out.data(), length);
    SendToCard(out.data(), length);
    uint8_t answer[3 + 255 + 1];
    // The shortest block has 4 bytes, so these can be read before LEN is known. LEN more complete
    // it: with LEN 2 that makes 6, which is 3 header bytes, 2 of information and the EDC.
    readCardBytes(answer, 4, first, next);
    const uint16_t len = answer[2];
    readCardBytes(answer + 4, len, next, next);
    received = uint16_t(len + 4);
    reportReceived(answer, received);
    // The copy is cut to capacity, but received keeps the full length.
    memcpy(receive, answer, std::min(received, capacity));
}

void ByteLevelReader::transmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                                  uint32_t first, uint32_t next)
{
    checkNotPulled();
    const std::vector<uint8_t> out(bytes, bytes + count);
    reportSent(out.data(), count);
    SendToCard(out.data(), count);
    // On entry receiveLength is the number of bytes wanted; 0 means that no answer is read, just a
    // pause made.
    if (receiveLength == 0) {
        serialPort.pause(250);
        return;
    }
    readCardBytes(receive, receiveLength, first, next);
    reportReceived(receive, receiveLength);
}

void ByteLevelReader::ptsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                                  uint32_t first, uint32_t next)
{
    reportSent(request, length);
    SendToCard(request, length);
    readCardBytes(answer, 3, first, next);
    answerLength = 3;
    // Bit 0x10 of the second byte announces a PTS1 byte, which makes the answer 4 bytes instead of
    // 3, so answer needs room for 4.
    if (answer[1] & 0x10) answer[answerLength++] = ReadFromCard(next);
    reportReceived(answer, answerLength);
}

}  // namespace tessaline
