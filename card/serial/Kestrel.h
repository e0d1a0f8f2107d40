// The Kestrel reader: runs T=0 and relays T=1 blocks itself, driven by hex frames with
// an exclusive-or check; it greets when DTR is raised, runs at 28,800 bit/s once told
// to, and reports card insertion and removal as event frames.
#pragma once

#include "card/serial/FramedReader.h"

namespace tessaline {

class Kestrel : public FramedReader {
public:
    explicit Kestrel(SerialPort& serialPort) : FramedReader(serialPort) {}

    void ResetCard() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;
    void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout) override;
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                 uint32_t firstTimeout, uint32_t nextTimeout) override;
    void Open() override;
    void PowerDown() override;
    void CardStatus() override;

    uint8_t busy = 0;  // from the start of an Exchange until the next Open, PowerDown, ResetCard or CardStatus

    // The reader's status words.
    static constexpr uint16_t statusNoCard = 0x6002;
    static constexpr uint16_t statusCardRemoved = 0x6004;
    static constexpr uint16_t statusCardTimedOut = 0x6020;
    static constexpr uint16_t statusPtsError = 0x6030;
    static constexpr uint16_t statusGreeting = 0xFF00;
    static constexpr uint16_t eventInserted = 0xFF01;
    static constexpr uint16_t eventRemoved = 0xFF02;

private:
    void sendCommand(uint8_t command, const uint8_t* data, uint16_t n);
    // One answer frame: event frames are applied and skipped (in event mode the frame,
    // whose STX was already taken, must be an event). Returns the full data length.
    uint16_t receive(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next, uint16_t& status,
                     bool eventMode = false);
    // receive, and the status turned into its status word unless it is a success.
    uint16_t receiveAnswer(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next);
    void applyEvent(uint16_t event);
    uint16_t t0Command(const uint8_t* apdu, uint16_t count, uint8_t* answer, uint16_t maximum, uint32_t timeout);
};

}  // namespace tessaline
