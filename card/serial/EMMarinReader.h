// The EM-Marin reader: the serial line itself carries the card's characters (8 data
// bits, even parity, 2 stop bits) and echoes every byte the host sends; the reader's
// controller is worked with the modem lines and single control bytes, and carrier
// detect shows the card. The host plays T=0 and T=1 and moves the card to 115,200
// bit/s by PTS.
#pragma once

#include "card/serial/ByteLevelReader.h"

namespace tessaline {

class EMMarinReader : public ByteLevelReader {
public:
    explicit EMMarinReader(SerialPort& serialPort) : ByteLevelReader(serialPort) {}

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
    void GenerateParityError() override { parityErrorPending = 1; }
    void Open() override;
    void PowerDown() override;
    void CardStatus() override;

    uint8_t highSpeed = 0;  // the line runs at 115,200 bit/s
    uint8_t parityErrorPending = 0;  // the next byte sent goes with odd parity

protected:
    void SendToCard(const uint8_t* bytes, uint16_t count) override;
    uint8_t ReadFromCard(uint32_t timeout) override;

private:
    void lineTo(uint32_t baud);
    void control(uint8_t b);
    void sendChunk(const uint8_t* bytes, uint16_t count);
    void presenceProbe();
    void resetController();
    void releaseController();
    void switchToHighSpeed();
};

}  // namespace tessaline
