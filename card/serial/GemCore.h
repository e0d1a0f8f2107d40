// The GemCore reader: runs the card protocol itself, T=0 commands and whole T=1 APDUs,
// driven by hex frames whose answers start with a status byte; the protocol object is
// made from the reader's card-status answer, not from the answer-to-reset.
#pragma once

#include "card/serial/FramedReader.h"

namespace tessaline {

class GemCore : public FramedReader {
public:
    explicit GemCore(SerialPort& serialPort) : FramedReader(serialPort) {}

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

private:
    void sendCommand(const uint8_t* bytes, uint16_t n);
    // One answer frame; its status byte turned into a status word unless it is a
    // success. Returns the answer's full length (without the status byte).
    uint16_t receive(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next);
    void checkStatus(uint8_t status);
    uint16_t cardCommand(const uint8_t* bytes, uint16_t n, uint8_t* answer, uint16_t maximum, uint32_t first,
                         uint32_t next);
};

}  // namespace tessaline
