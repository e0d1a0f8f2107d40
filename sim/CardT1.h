// The card's side of T=1, block by block: I-blocks chained both ways, R-blocks that
// acknowledge or ask again, and the card's own S(IFS) and S(WTX) requests on demand.
#pragma once

#include "sim/CardApdu.h"
#include "sim/CardCommandHandler.h"

#include <deque>

namespace tessaline {

class CardT1 {
public:
    explicit CardT1(CardCommandHandler& handler) : apdu(handler) {}

    void reset(uint8_t ifsc);
    // Takes one block from the terminal and returns the card's next block.
    Bytes receive(const uint8_t* block, size_t count);
    // The answer to one whole command, as the blocks carry it.
    Bytes answerApdu(const Bytes& command) { return apdu.answer(command); }

    // Requests the card makes before its next answer to a command.
    std::deque<Bytes> requestsBeforeAnswer;
    void requestWaitingTimeExtension(uint8_t multiplier);
    void requestInformationFieldSize(uint8_t ifsc);

    unsigned corruptBlocks = 0;  // spoil the EDC of this many blocks to come
    unsigned dropBytes = 0;  // leave out the last byte of this many blocks to come
    uint8_t ifsd = 32;  // the terminal's information field size
    uint8_t ifsc = 32;  // the card's
    unsigned blocksReceived = 0;
    unsigned commandsProcessed = 0;

private:
    Bytes handleBlock(const uint8_t* block, size_t count);
    Bytes nextResponseBlock();
    Bytes makeBlock(uint8_t pcb, const uint8_t* information, size_t length) const;
    Bytes rBlock(uint8_t error) const;
    Bytes send(Bytes block);

    CardApdu apdu;
    uint8_t expectedSequence = 0;  // N(S) expected in the terminal's next I-block
    uint8_t ownSequence = 0;  // N(S) of the card's next I-block
    Bytes command;  // chained command so far
    Bytes response;  // response still to send
    size_t responseSent = 0;
    bool sendingResponse = false;
    Bytes answerAfterRequests;  // held back while the card's own requests are answered
    Bytes lastBlock;  // for a retransmission
};

}  // namespace tessaline
