// What Kestrel and GemCore share: frames that carry every byte as two upper-case
// hexadecimal characters, folded into a running exclusive-or check (lrc), ending in ETX.
#pragma once

#include "card/CardReader.h"
#include "card/serial/SerialPort.h"

#include <vector>

namespace tessaline {

class FramedReader : public ProcessorCardReader {
public:
    explicit FramedReader(SerialPort& serialPort) : serialPort(serialPort) {}

    SerialPort& serialPort;
    uint8_t lrc = 0;

protected:
    static constexpr uint8_t etx = 0x03;

    // Appends the two characters of b and folds it into lrc.
    void putHex(std::vector<uint8_t>& frame, uint8_t b);
    // A failed write: swNoCardReader.
    void sendCharacters(const std::vector<uint8_t>& frame);
    // Reads n characters; both time-outs are raised to 250 ms. A time-out is
    // swCardTimedOut, any other failure swComPortBusy.
    void readCharacters(uint8_t* buffer, uint16_t n, uint32_t first, uint32_t next);
    // Decodes two characters and folds the byte into lrc; anything but hexadecimal
    // digits (upper case only when asked) is swCardReaderError.
    uint8_t hexByte(const uint8_t* characters, bool upperCaseOnly);
    // The card traffic as the trace log shows it.
    void reportSent(const uint8_t* bytes, uint16_t count);
    void reportReceived(const uint8_t* bytes, uint16_t count);
};

}  // namespace tessaline
