// What Pellan and EMMarinReader share: the host plays T=0 itself on the card's I/O
// line, byte by byte with the procedure bytes, and sends whole T=1 blocks. Every byte
// to and from the card is reported to the card-I/O observer.
#pragma once

#include "card/CardReader.h"
#include "card/serial/SerialPort.h"

namespace tessaline {

class ByteLevelReader : public ProcessorCardReader {
public:
    explicit ByteLevelReader(SerialPort& serialPort) : serialPort(serialPort) {}

    SerialPort& serialPort;

protected:
    enum class Direction { none, toCard, fromCard };

    // The model's way of putting bytes on the card's line and taking one off it.
    virtual void SendToCard(const uint8_t* bytes, uint16_t count) = 0;
    // A byte of the card within the time-out (at least 250 ms); swCardTimedOut.
    virtual uint8_t ReadFromCard(uint32_t timeout) = 0;

    // One T=0 transfer: the header (P3 = 0 for no data), then the procedure bytes; the
    // answer holds received data and SW1 SW2, whose count is returned.
    uint16_t t0Transfer(const uint8_t* command, uint8_t* answer, uint32_t timeout, Direction direction);
    // T1Block, TransmitRaw and PtsExchange on the card's line.
    void t1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                 uint32_t first, uint32_t next);
    void transmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength, uint32_t first,
                     uint32_t next);
    void ptsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength, uint32_t first,
                     uint32_t next);
    // Reads count card bytes: the first within first ms, the others next ms apart.
    void readCardBytes(uint8_t* buffer, uint16_t count, uint32_t first, uint32_t next);

    // Removal: pulled if the card was reset, else none. Insertion: present unless pulled.
    void cardRemoved() { cardState = cardState == cardIsReset ? cardPulled : cardAbsent; }
    void cardInserted()
    {
        if (cardState != cardPulled) cardState = cardPresent;
    }
    void checkNotPulled() const;
    void reportSent(const uint8_t* bytes, uint16_t count);
    void reportReceived(const uint8_t* bytes, uint16_t count);
};

}  // namespace tessaline
