// T=1: block transmission with chaining both ways, acknowledgements, error recovery by
// R-blocks and retransmission, and the card's S(IFS) and S(WTX) requests.
#pragma once

#include "card/Protocol.h"

namespace tessaline {

class T1 : public Protocol {
public:
    explicit T1(ProcessorCardReader* reader) : Protocol(reader) { protocolNumber = 1; }

    void Initialise() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;

    uint8_t sendBlock[3 + 256 + 1] = {};  // NAD PCB LEN, information field, EDC
    uint8_t receiveBlock[3 + 256] = {};
    uint16_t receivedLength = 0;  // bytes in receiveBlock; once accepted, its information length
    uint8_t nad = 0;
    uint8_t expectedCardSequence = 0;  // N(S) expected in the card's next I-block
    uint8_t ownSequence = 0;  // N(S) of the terminal's current I-block
    uint8_t moreData = 0;  // M bit of the last accepted I-block
    uint8_t firstBlockSent = 0;
    uint8_t lastRBlock = 0;  // PCB of the last R-block sent, 0 after any other block
    uint8_t savedHead[4] = {};  // NAD PCB LEN INF[0] of the last I- or S-block sent
    uint16_t savedLength = 0;  // its whole length, EDC included
    uint8_t retransmitCount = 0;
    uint8_t errorCount = 0;
    uint32_t blockWaitingMs = 0;
    uint32_t characterWaitingMs = 0;
    uint32_t blockWaitingEtu = 0;
    uint32_t characterWaitingEtu = 0;

private:
    void send(uint16_t count);
    void sendIBlock(const uint8_t* data, uint16_t n, bool more);
    void sendRBlock(uint8_t pcb);
    void receive(bool expectAck);
    uint8_t blockError() const;
    bool answerSRequest();
    void sendError(uint8_t error);
    void retransmit();
    void resetCounters() { retransmitCount = errorCount = 0; }
    uint16_t takeInformation(uint8_t* to, uint16_t capacity);
};

}  // namespace tessaline
