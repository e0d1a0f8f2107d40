/*
 * Carries an APDU to a T=1 card and back in checksummed blocks. Exchange cuts the command into
 * I-blocks of at most ifsc bytes and joins the card's chained answer, while receive answers
 * S-requests and repeats or rejects blocks until the awaited one arrives. The methods share the
 * send and receive buffers, the two sequence bits and the retry counters, so one exchange must end
 * before the next begins. Initialise has to run before Exchange, because it derives the waiting
 * times from the card's parameters.
 */
#include "card/T1.h"

#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

constexpr uint8_t pcbMore = 0x20;
constexpr uint8_t pcbIfsRequest = 0xC1;
constexpr uint8_t pcbWtxRequest = 0xC3;
constexpr uint8_t pcbResponse = 0x20;  // S-response = S-request + 0x20
constexpr uint16_t receiveCapacity = 259;

uint8_t lrc(const uint8_t* bytes, uint16_t count)
{
    uint8_t x = 0;
    for (uint16_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

bool isRBlock(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
bool isSRequest(uint8_t pcb) { return (pcb & 0xF0) == 0xC0; }
// Sequence 1 with error 2 gives 0x80 | 0x10 | 0x02 = 0x92.
uint8_t rBlock(uint8_t sequence, uint8_t error) { return uint8_t(0x80 | sequence << 4 | error); }

}  // namespace

void T1::Initialise()
{
    blockWaitingEtu = (baudRate << bwi) / 10 + 11;
    characterWaitingEtu = (1u << cwi) + 11;
    // Taking 1 off before the division and adding it afterwards rounds up to a whole millisecond.
    // With baudRate 9600 and bwi 4, blockWaitingEtu is 15360 + 11 = 15371 and the wait is 1602 ms.
    blockWaitingMs = (blockWaitingEtu * 1000 - 1) / 9600 + 1;
    characterWaitingMs = (characterWaitingEtu * 1000 - 1) / 9600 + 1;
}

void T1::send(uint16_t count)
{
    sendBlock[count] = lrc(sendBlock, count);
    const uint8_t pcb = sendBlock[1];
    if (!isRBlock(pcb)) {
        // A later R-block with its EDC overwrites just the first four bytes of sendBlock, so these
        // four and the length are enough for retransmit to rebuild the block.
        memcpy(savedHead, sendBlock, 4);
        savedLength = count + 1;
    }
    lastRBlock = isRBlock(pcb) ? pcb : 0;
    reader->T1Block(sendBlock, count + 1, receiveBlock, receivedLength, receiveCapacity,
                    std::max(blockWaitingMs, responseTimeout()), characterWaitingMs);
}

void T1::sendIBlock(const uint8_t* data, uint16_t n, bool more)
{
    if (n > 255) throw CommsException(swCommandTooLong);
    resetCounters();
    // The first I-block keeps sequence 0; from then on the bit alternates, also across exchanges.
    if (firstBlockSent) ownSequence ^= 1;
    firstBlockSent = 1;
    sendBlock[0] = nad;
    sendBlock[1] = uint8_t(ownSequence * 0x40 | (more ? pcbMore : 0));
    sendBlock[2] = uint8_t(n);
    memcpy(sendBlock + 3, data, n);
    send(3 + n);
}

void T1::sendRBlock(uint8_t pcb)
{
    sendBlock[0] = nad;
    sendBlock[1] = pcb;
    sendBlock[2] = 0;
    send(3);
}

// 0 for a well-formed block, else the R-block error code: 1 EDC, 2 anything else.
uint8_t T1::blockError() const
{
    // The card answers with the two halves of the NAD exchanged: 0x21 comes back as 0x12.
    const uint8_t swappedNad = uint8_t(nad << 4 | nad >> 4);
    if (receivedLength < 4 || receiveBlock[2] + 4 != receivedLength || receiveBlock[0] != swappedNad) return 2;
    // The EDC is the XOR of the bytes before it, so the XOR over the whole block, EDC included,
    // must be 0.
    return lrc(receiveBlock, receivedLength) == 0 ? 0 : 1;
}

// Answers an S(IFS) or S(WTX) request; false for any other S-request.
bool T1::answerSRequest()
{
    const uint8_t pcb = receiveBlock[1];
    if (receiveBlock[2] != 1 || (pcb != pcbIfsRequest && pcb != pcbWtxRequest)) return false;
    const uint8_t value = receiveBlock[3];
    // An information field size of 0 would chain the command in empty blocks for ever.
    if (pcb == pcbIfsRequest && value == 0) return false;
    if (pcb == pcbIfsRequest)
        ifsc = value;
    else  // extends the next wait only; receive() recomputes it before each check
        blockWaitingMs = value * blockWaitingEtu * 1000 / baudRate;
    resetCounters();
    sendBlock[0] = nad;
    sendBlock[1] = uint8_t(pcb + pcbResponse);
    sendBlock[2] = 1;
    sendBlock[3] = value;
    send(4);
    return true;
}

void T1::receive(bool expectAck)
{
    for (;;) {
        blockWaitingMs = (blockWaitingEtu * 1000 - 1) / baudRate + 1;
        if (const uint8_t error = blockError()) {
            sendError(error);
            continue;
        }
        const uint8_t pcb = receiveBlock[1];
        const uint8_t len = receiveBlock[2];
        // An error R-block that carries the current block's own sequence asks for that block
        // again.
        if (isRBlock(pcb) && len == 0 && (pcb >> 4 & 1) == ownSequence && ((pcb & 3) == 1 || (pcb & 3) == 2)) {
            retransmit();
            continue;
        }
        if (isSRequest(pcb)) {
            if (!answerSRequest()) sendError(2);
            continue;
        }
        if (expectAck) {
            // An acknowledgement names the next block: after I-block 0 the card must send 0x90.
            if (len == 0 && pcb == rBlock(1 - ownSequence, 0)) return;
            sendError(2);
            continue;
        }
        // The M bit is masked out, so with sequence 1 expected both 0x40 and 0x60 pass.
        if ((pcb & ~pcbMore) != expectedCardSequence * 0x40) {
            sendError(2);
            continue;
        }
        resetCounters();
        expectedCardSequence ^= 1;
        receivedLength = len;
        // Source and target overlap, which memcpy would not allow.
        memmove(receiveBlock, receiveBlock + 3, len);
        moreData = (pcb & pcbMore) ? 1 : 0;
        return;
    }
}

void T1::sendError(uint8_t error)
{
    reader->FlushInput(2 * characterWaitingMs);
    // Three bad blocks in a row are answered with an R-block; the fourth ends the exchange.
    if (errorCount == 3) throw CommsException(swT1Error);
    ++errorCount;
    sendRBlock(lastRBlock ? lastRBlock : rBlock(expectedCardSequence, error));
}

// The card did not get the terminal's last I- or S-block: send it again as it was.
void T1::retransmit()
{
    if (retransmitCount == 3) throw CommsException(swT1Error);
    memcpy(sendBlock, savedHead, 4);
    ++retransmitCount;
    reader->T1Block(sendBlock, savedLength, receiveBlock, receivedLength, receiveCapacity,
                    std::max(blockWaitingMs, responseTimeout()), characterWaitingMs);
}

uint16_t T1::takeInformation(uint8_t* to, uint16_t capacity)
{
    if (capacity < receivedLength) throw CommsException(swT1Error);
    memcpy(to, receiveBlock, receivedLength);
    return receivedLength;
}

void T1::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    uint16_t position = 0;
    uint16_t remaining = length;
    // With ifsc 32, a 70-byte command goes as 32 and 32 chained bytes and a last block of 6;
    // exactly 32 bytes need no chaining.
    while (ifsc < remaining) {
        const uint16_t n = ifsc;  // the card may change ifsc while acknowledging
        sendIBlock(buffer + position, n, true);
        receive(true);
        position += n;
        remaining -= n;
    }
    sendIBlock(buffer + position, remaining, false);
    receive(false);

    length = takeInformation(buffer, capacity);
    while (moreData) {
        sendRBlock(rBlock(expectedCardSequence, 0));
        receive(false);
        // takeInformation refuses more than the room left, so capacity - length cannot drop below
        // 0.
        length += takeInformation(buffer + length, uint16_t(capacity - length));
    }
}

}  // namespace tessaline
