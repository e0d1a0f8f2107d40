// A card whose every answer comes from the fuzzer's input, behind a reader that keeps
// the transfer primitives' promises (a T=0 status is two bytes, data from the card never
// more than asked for, a T=1 block never longer than its buffer says it received).
// When the input runs out the card goes quiet: the wait runs out.
#pragma once

#include <algorithm>
#include <cstring>

#include "FuzzSupport.h"
#include "card/CardReader.h"
#include "card/Protocol.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

namespace tessaline {

namespace fuzz {

class FuzzCardReader : public ProcessorCardReader {
public:
    explicit FuzzCardReader(Input& card) : card(card) {}

    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override {}
    void ResetCard() override {}
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        protocol->Exchange(buffer, length, capacity);
    }

    void T0NoData(const uint8_t*, uint8_t* answer, uint32_t) override { status(answer); }
    void T0SendData(const uint8_t*, uint8_t* answer, uint32_t) override { status(answer); }
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t) override
    {
        quietWhenDone();
        const size_t wanted = header[4] == 0 ? 256 : header[4];
        // Either all the data asked for or none, then the status.
        const Bytes data = card.byte() & 1 ? card.take(wanted) : Bytes();
        std::copy(data.begin(), data.end(), answer);
        status(answer + data.size());
        return uint16_t(data.size() + 2);
    }
    void T1Block(const uint8_t*, uint16_t, uint8_t* receive, uint16_t& received, uint16_t capacity, uint32_t,
                 uint32_t) override
    {
        quietWhenDone();
        const Bytes block = card.piece(capacity);
        std::copy(block.begin(), block.end(), receive);
        received = uint16_t(block.size());
    }
    void PtsExchange(const uint8_t*, uint16_t, uint8_t* answer, uint16_t& answerLength, uint32_t, uint32_t) override
    {
        quietWhenDone();
        const Bytes reply = card.piece(answerLength);
        std::copy(reply.begin(), reply.end(), answer);
        answerLength = uint16_t(reply.size());
    }
    void FlushInput(uint32_t) override {}

private:
    void quietWhenDone()
    {
        if (card.empty()) throw CommsException(swCardTimedOut);
    }
    void status(uint8_t* answer)
    {
        quietWhenDone();
        answer[0] = card.byte();
        answer[1] = card.byte();
    }
    Input& card;
};

}  // namespace fuzz

}  // namespace tessaline
