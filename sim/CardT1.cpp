#include "sim/CardT1.h"

#include <algorithm>

namespace tessaline {

namespace {

uint8_t lrc(const uint8_t* bytes, size_t count)
{
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

constexpr uint8_t pcbMore = 0x20;

}  // namespace

void CardT1::reset(uint8_t cardIfsc)
{
    ifsc = cardIfsc;
    ifsd = 32;
    expectedSequence = ownSequence = 0;
    command.clear();
    response.clear();
    responseSent = 0;
    sendingResponse = false;
    answerAfterRequests.clear();
    lastBlock.clear();
    requestsBeforeAnswer.clear();
    apdu.reset();
}

void CardT1::requestWaitingTimeExtension(uint8_t multiplier)
{
    requestsBeforeAnswer.push_back(makeBlock(0xC3, &multiplier, 1));
}

void CardT1::requestInformationFieldSize(uint8_t size) { requestsBeforeAnswer.push_back(makeBlock(0xC1, &size, 1)); }

Bytes CardT1::makeBlock(uint8_t pcb, const uint8_t* information, size_t length) const
{
    Bytes block{0x00, pcb, uint8_t(length)};
    block.insert(block.end(), information, information + length);
    block.push_back(lrc(block.data(), block.size()));
    return block;
}

Bytes CardT1::rBlock(uint8_t error) const
{
    // N(R) sits in bit 4: expecting sequence 1 and reporting error 1 gives 0x91.
    return makeBlock(uint8_t(0x80 | expectedSequence << 4 | error), nullptr, 0);
}

Bytes CardT1::send(Bytes block)
{
    // Kept before it is spoiled, so that a repeat can go out whole.
    lastBlock = block;
    if (corruptBlocks) {
        --corruptBlocks;
        block.back() ^= 0x5A;
    }
    if (dropBytes) {
        --dropBytes;
        block.pop_back();
    }
    return block;
}

Bytes CardT1::receive(const uint8_t* block, size_t count)
{
    ++blocksReceived;
    return send(handleBlock(block, count));
}

Bytes CardT1::nextResponseBlock()
{
    // A response of 70 bytes with an ifsd of 32 goes out as 32, 32 and 6 bytes, with the PCBs
    // 0x20, 0x60 and 0x00 when ownSequence starts at 0.
    const size_t n = std::min<size_t>(ifsd, response.size() - responseSent);
    const bool more = responseSent + n < response.size();
    Bytes block = makeBlock(uint8_t(ownSequence << 6 | (more ? pcbMore : 0)), response.data() + responseSent, n);
    ownSequence ^= 1;
    responseSent += n;
    sendingResponse = more;
    return block;
}

Bytes CardT1::handleBlock(const uint8_t* block, size_t count)
{
    if (count < 4 || block[2] + 4u != count || block[0] != 0) return rBlock(2);
    if (lrc(block, count) != 0) return rBlock(1);
    const uint8_t pcb = block[1];

    if ((pcb & 0x80) == 0) {
        if ((pcb >> 6 & 1) != expectedSequence || block[2] > ifsc) return rBlock(2);
        expectedSequence ^= 1;
        sendingResponse = false;
        command.insert(command.end(), block + 3, block + 3 + block[2]);
        if (pcb & pcbMore) return rBlock(0);
        response = apdu.answer(command);
        ++commandsProcessed;
        command.clear();
        responseSent = 0;
        Bytes answer = nextResponseBlock();
        if (requestsBeforeAnswer.empty()) return answer;
        answerAfterRequests = std::move(answer);
        Bytes request = requestsBeforeAnswer.front();
        requestsBeforeAnswer.pop_front();
        return request;
    }

    if ((pcb & 0xC0) == 0x80) {
        // N(R) naming the card's next block asks for the next piece of the response;
        // anything else asks for the last block again.
        const uint8_t asked = pcb >> 4 & 1;
        if (sendingResponse && (pcb & 0x0F) == 0 && asked == ownSequence) return nextResponseBlock();
        return lastBlock.empty() ? rBlock(2) : lastBlock;
    }

    if ((pcb == 0xE1 || pcb == 0xE3) && !answerAfterRequests.empty()) {
        if (pcb == 0xE1 && block[2] == 1) ifsc = block[3];
        if (!requestsBeforeAnswer.empty()) {
            Bytes request = requestsBeforeAnswer.front();
            requestsBeforeAnswer.pop_front();
            return request;
        }
        Bytes answer = std::move(answerAfterRequests);
        answerAfterRequests.clear();
        return answer;
    }
    if (pcb == 0xC1 && block[2] == 1) {
        ifsd = block[3];
        return makeBlock(0xE1, block + 3, 1);
    }
    return rBlock(2);
}

}  // namespace tessaline
