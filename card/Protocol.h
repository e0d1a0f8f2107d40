// A transmission protocol: turns one command APDU into the transfers of T=0 or T=1
// through its reader's transfer primitives. Made from the card's answer-to-reset.
#pragma once

#include <cstdint>

namespace tessaline {

class ProcessorCardReader;

class Protocol {
public:
    explicit Protocol(ProcessorCardReader* reader) : reader(reader) {}
    virtual ~Protocol() = default;

    // Recompute the waiting times; called whenever the parameters below change.
    virtual void Initialise() = 0;
    // The buffer holds a command APDU of length bytes; on return it holds the response
    // data followed by SW1 SW2 and length is their count. capacity is the buffer's size.
    virtual void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) = 0;

    // Copies the parameters of the answer-to-reset (fi to ifsc) from another protocol.
    void copyParameters(const Protocol& other);

    ProcessorCardReader* reader;  // the reader served; not owned

    uint8_t fi = 1;  // clock-rate conversion index FI
    uint8_t di = 1;  // baud-rate adjustment index DI
    uint8_t extraGuardTime = 0;  // N
    uint8_t waitingIntegerT0 = 10;  // WI
    uint8_t cwi = 13;  // T=1 character waiting index
    uint8_t bwi = 4;  // T=1 block waiting index
    uint8_t ifsc = 32;  // T=1 information field size of the card
    uint8_t protocolNumber = 0;  // 0 for T0, 1 for T1
    uint32_t baudRate = 9600;  // bit/s
    uint8_t t1Offered = 0;  // the answer-to-reset names T=1 somewhere

protected:
    // The manager's card response time-out (0 for a reader without a manager); the
    // protocols never wait less than this for the card's first answer.
    uint32_t responseTimeout() const;
};

}  // namespace tessaline
