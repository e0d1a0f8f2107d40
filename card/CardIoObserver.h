// The card-I/O observer: a reader reports each byte string it exchanges with a card to
// the observer it was given (the manager hands each reader it makes the observer of its
// makers). The executor's observer is the trace log.
#pragma once

#include <cstdint>

namespace tessaline {

enum CardIoKind : int {
    cardIoAtr = 0,  // an answer-to-reset
    cardIoSent = 1,  // bytes sent to the card
    cardIoReceived = 2,  // bytes received from the card
};

class CardIoObserver {
public:
    virtual void cardIo(int port, const uint8_t* bytes, uint16_t count, int kind) = 0;

protected:
    ~CardIoObserver() = default;
};

}  // namespace tessaline
