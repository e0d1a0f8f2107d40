// A reader for tests: connects the executor's protocol engines to the stand-in card in
// the same process, byte by byte under T=0 (the host plays the procedure bytes, as the
// byte-level serial readers do) and block by block under T=1.
#pragma once

#include "card/Atr.h"
#include "card/CardIoObserver.h"
#include "card/CardReader.h"
#include "card/T0.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"
#include "sim/TessalineCard.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace tessaline {

class TestCardReader : public ProcessorCardReader {
public:
    explicit TestCardReader(TessalineCard& card, uint16_t supportedDi = 0) : card(card), supportedDi(supportedDi)
    {
        setOwnedName("Tessaline Test Reader");
    }

    void Open() override { ++opens; }
    void PowerDown() override { ++powerDowns; }

    void CardStatus() override
    {
        if (!card.inserted()) {
            cardState = cardAbsent;
            throw CommsException(swNoCardInReader);
        }
        // A card put back after a pull becomes present, not reset. A state such as cardIsReset is
        // left alone.
        if (cardState == cardAbsent || cardState == cardPulled) cardState = cardPresent;
    }

    void ResetCard() override
    {
        PowerDown();
        if (!card.inserted()) throw CommsException(swNoCardInReader);
        const Bytes answer = card.reset();
        if (answer.size() > sizeof atr) throw CommsException(swBadATR);
        memcpy(atr, answer.data(), answer.size());
        atrLength = uint16_t(answer.size());
        protocol.reset();
        parseAtr(atr, atrLength, protocol, this, true);
        protocol->reader = this;
        cardState = cardIsReset;
        negotiatePts(protocol, supportedDi);
    }

    // Needs an engine, so ResetCard must have succeeded first.
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        protocol->Exchange(buffer, length, capacity);
    }

    // Reads only four header bytes and adds P3 = 0 itself, since the line protocol always sends
    // five.
    void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override
    {
        uint8_t command[5] = {header[0], header[1], header[2], header[3], 0};
        t0Transfer(command, answer, timeout, Direction::none);
    }

    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout) override
    {
        t0Transfer(command, answer, timeout, Direction::toCard);
    }

    // Returns the number of bytes put in answer, the two status bytes included; P3 of the header
    // is the most data the card may send.
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override
    {
        return t0Transfer(header, answer, timeout, Direction::fromCard);
    }

    void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                 uint32_t firstTimeout, uint32_t nextTimeout) override
    {
        t1Timeouts.push_back({firstTimeout, nextTimeout});
        checkCard();
        blocksSent.emplace_back(block, block + length);
        log('>', block, length);
        reportCardIo(block, length, cardIoSent);
        const Bytes reply = card.transmitT1(block, length);
        log('<', reply.data(), reply.size());
        reportCardIo(reply.data(), uint16_t(reply.size()), cardIoReceived);
        received = uint16_t(reply.size());
        memcpy(receive, reply.data(), std::min<size_t>(reply.size(), capacity));
    }

    void PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength, uint32_t,
                     uint32_t) override
    {
        ptsRequests.emplace_back(request, request + length);
        const Bytes reply = card.answerPts(request, length);
        // answerLength comes in as the room in answer and goes out as the bytes copied, so a
        // longer reply is cut off.
        answerLength = uint16_t(std::min<size_t>(reply.size(), answerLength));
        memcpy(answer, reply.data(), answerLength);
    }

    // Also drops T=0 bytes the card has sent but nobody has read, so they cannot be taken for the
    // next answer.
    void FlushInput(uint32_t timeout) override
    {
        flushes.push_back(timeout);
        line.clear();
    }

    TessalineCard& card;
    uint16_t supportedDi;
    unsigned opens = 0, powerDowns = 0;
    std::vector<uint32_t> t0Timeouts;
    std::vector<std::pair<uint32_t, uint32_t>> t1Timeouts;
    std::vector<Bytes> blocksSent;  // every T=1 block, EDC included
    std::vector<uint32_t> flushes;
    std::vector<Bytes> ptsRequests;
    // The header and data of each T=0 transfer.
    std::vector<Bytes> transfers;
    // What went over the line: "> bytes sent < bytes received > ...".
    std::string trace;

private:
    enum class Direction { none, toCard, fromCard };

    // Once a pull has been seen every transfer fails, even if a card is back in, until CardStatus
    // or ResetCard changes the state.
    void checkCard()
    {
        if (cardState == cardPulled || !card.inserted()) {
            cardState = cardPulled;
            throw CommsException(swCardPulled);
        }
    }

    void log(char direction, const uint8_t* bytes, size_t count)
    {
        static const char hex[] = "0123456789ABCDEF";
        // A direction mark is written only when the direction changes or the trace has just been
        // cleared. Sending 80 CA and receiving 60 gives "> 80 CA < 60".
        if (trace.empty() || lastDirection != direction)
            trace += trace.empty() ? std::string(1, direction) : std::string(" ") + direction;
        lastDirection = direction;
        for (size_t i = 0; i < count; ++i) trace += {' ', hex[bytes[i] >> 4], hex[bytes[i] & 15]};
    }

    void sendByte(uint8_t b)
    {
        checkCard();
        log('>', &b, 1);
        reportCardIo(&b, 1, cardIoSent);
        const Bytes reply = card.transmitT0(&b, 1);
        line.insert(line.end(), reply.begin(), reply.end());
    }

    // A card that says nothing more lets the wait run out.
    uint8_t readByte()
    {
        checkCard();
        if (line.empty()) throw CommsException(swCardTimedOut);
        const uint8_t b = line.front();
        line.pop_front();
        log('<', &b, 1);
        reportCardIo(&b, 1, cardIoReceived);
        return b;
    }

    uint16_t t0Transfer(const uint8_t* command, uint8_t* answer, uint32_t timeout, Direction direction)
    {
        t0Timeouts.push_back(timeout);
        const uint8_t header[5] = {command[0], command[1], command[2], command[3], command[4]};
        const uint8_t ins = header[1];
        const Bytes data(command + 5, command + 5 + (direction == Direction::toCard ? header[4] : 0));
        transfers.push_back(Bytes(header, header + 5));
        transfers.back().insert(transfers.back().end(), data.begin(), data.end());
        for (uint8_t b : header) sendByte(b);
        size_t sent = 0;
        Bytes received;
        const size_t wanted = direction == Direction::fromCard ? t0DataCount(header[4]) : 0;
        for (;;) {
            const uint8_t procedure = readByte();
            if (procedure == 0x60) continue;
            if ((procedure & 0xF0) == 0x60 || (procedure & 0xF0) == 0x90) {
                received.push_back(procedure);
                received.push_back(readByte());
                break;
            }
            const bool ack = procedure == ins || procedure == (ins ^ 0x01);
            const bool oneByte = procedure == uint8_t(ins ^ 0xFF) || procedure == uint8_t(ins ^ 0xFE);
            const size_t left = direction == Direction::toCard ? data.size() - sent : wanted - (received.size());
            if ((!ack && !oneByte) || (oneByte && left == 0) || (direction == Direction::toCard && left == 0))
                throw CommsException(swT0Error);
            const size_t count = oneByte ? 1 : left;
            for (size_t i = 0; i < count; ++i) {
                if (direction == Direction::toCard)
                    sendByte(data[sent++]);
                else if (direction == Direction::fromCard)
                    received.push_back(readByte());
            }
        }
        memcpy(answer, received.data(), received.size());
        return uint16_t(received.size());
    }

    std::deque<uint8_t> line;  // bytes the card has sent that the host has not read
    char lastDirection = 0;
};

}  // namespace tessaline
