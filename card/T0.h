// T=0: the case analysis of a command APDU into the reader's three T=0 transfers,
// with the procedure status words 61 xx (GET RESPONSE) and 6C xx (re-issue).
#pragma once

#include "card/Protocol.h"

namespace tessaline {

// The number of bytes a T=0 P3 asks the card for, or the SW2 of a 61 xx announces:
// 00 stands for 256 (ISO/IEC 7816-3).
constexpr uint16_t t0DataCount(uint8_t p3) { return p3 == 0 ? 256 : p3; }

class T0 : public Protocol {
public:
    explicit T0(ProcessorCardReader* reader) : Protocol(reader) { protocolNumber = 0; }

    void Initialise() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;

    uint32_t workWaitingTime = 0;  // milliseconds
};

}  // namespace tessaline
