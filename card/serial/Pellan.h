// The Pellan reader: a small controller at 19,200 bit/s with CTS flow control, command
// frames acknowledged by ACK, card events ('#' '0', '#' '1', 0x0F) at any time, an
// indicator, and the card's own bytes passed both ways once card traffic is opened
// with 'A'. The host plays T=0 and T=1 itself and moves the card to 19,200 bit/s by PTS.
#pragma once

#include "card/serial/ByteLevelReader.h"

namespace tessaline {

class Pellan : public ByteLevelReader {
public:
    explicit Pellan(SerialPort& serialPort) : ByteLevelReader(serialPort) {}

    void ResetCard() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;
    void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout) override;
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                 uint32_t firstTimeout, uint32_t nextTimeout) override;
    void TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                     uint32_t firstTimeout, uint32_t nextTimeout) override;
    void PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                     uint32_t firstTimeout, uint32_t nextTimeout) override;
    void FlushInput(uint32_t timeout) override;
    void Open() override;
    void PowerDown() override;
    void CardStatus() override;

    // The speed byte of setSpeed: -(921,600 / baud), rounded.
    static uint8_t speedByte(uint32_t baud);

    uint8_t isExtern = 0;  // the controller's name begins with "Pellan extern"

protected:
    void SendToCard(const uint8_t* bytes, uint16_t count) override;
    uint8_t ReadFromCard(uint32_t timeout) override;

private:
    void send(const uint8_t* bytes, uint16_t count);
    void sendFrame(uint8_t type, const uint8_t* data, uint8_t n);
    void sendCommand(uint8_t command);
    uint8_t controllerByte(uint32_t timeout = 1000);
    // Reads controller bytes until ACK, applying card events; lenient: skips other bytes
    // and a time-out is swNoCardReader.
    void waitAck(bool lenient = false);
    // Reads until the wanted byte under the same rules (events applied).
    void waitFor(uint8_t wanted, uint32_t timeout);
    void cardEvent(uint8_t which);
    void indicator(uint8_t code);
    void setSpeed(uint32_t baud);
    void configureController();
    void openCardTraffic(bool withNull);
    void endCardTraffic();
    template <class Transfer>
    void inCardTraffic(bool withNull, Transfer transfer);
};

}  // namespace tessaline
