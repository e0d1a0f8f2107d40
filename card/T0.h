// T=0: the case analysis of a command APDU into the reader's three T=0 transfers,
// with the procedure status words 61 xx (GET RESPONSE) and 6C xx (re-issue).
#pragma once

#include "card/Protocol.h"

namespace tessaline {

class T0 : public Protocol {
public:
    explicit T0(ProcessorCardReader* reader) : Protocol(reader) { protocolNumber = 0; }

    void Initialise() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;

    uint32_t workWaitingTime = 0;  // milliseconds
};

}  // namespace tessaline
