// The process-wide card-I/O observer: every reader reports each byte string it
// exchanges with a card here. The driver installs the trace-log writer as the observer.
#pragma once

#include <cstdint>

namespace tessaline {

enum CardIoKind : int {
    cardIoAtr = 0,  // an answer-to-reset
    cardIoSent = 1,  // bytes sent to the card
    cardIoReceived = 2,  // bytes received from the card
};

using CardIoObserver = void (*)(int port, const uint8_t* bytes, uint16_t count, int kind);

// None until the driver installs one.
inline CardIoObserver cardIoObserver = nullptr;

inline void reportCardIo(int port, const uint8_t* bytes, uint16_t count, int kind)
{
    if (cardIoObserver) cardIoObserver(port, bytes, count, kind);
}

}  // namespace tessaline
