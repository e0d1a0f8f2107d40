// One COM port as the serial readers use it: open and configure the line, read with
// the time-out scheme of the readers (the first byte may take first + 60 ms, every
// further byte next ms), purge, drain, break and the modem lines. Operations answer
// one-byte result codes, which the readers turn into status words; only a receive
// overrun (swDataOverrun) and a read cut short by a device that hung up (swNoCardReader,
// the reader is gone) throw.
#pragma once

#include "platform/SerialLine.h"

#include <cstdint>
#include <memory>

namespace tessaline {

// How many bytes or frames a reader takes in one wait before it decides the device is
// only talking: a device that never stops must not hold the program for ever.
inline constexpr unsigned talkLimit = 4096;

// Result codes of the serial-port operations.
enum SerialResult : uint8_t {
    serialOk = 0,
    serialTimeoutsRefused = 1,
    serialAccessDenied = 2,  // held by another program
    serialNotOpen = 3,  // not open, or open or configuration failed
    serialTimedOut = 4,  // fewer bytes written or read than asked
    serialNoByte = 5,  // pollByte: nothing waiting
    serialLineError = 7,  // parity, framing, buffer overflow, break
};

class SerialPort {
public:
    SerialPort(int portNumber, std::unique_ptr<SerialLine> line);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    uint8_t open();
    void close();
    // 8 data bits, no parity, 1 stop bit; RTS off.
    uint8_t configurePort(uint32_t baud, bool ctsFlow, bool dtrOn);
    // The card's own character frame: 8 data bits, even parity checked, 2 stop bits;
    // RTS on, DTR off.
    uint8_t configureCardLine(uint32_t baud);
    // 0 none, 1 odd, 2 even, 3 mark, 4 space; 2 stop bits.
    uint8_t setParity(uint8_t parity);
    uint8_t setTimeouts(uint32_t first, uint32_t next);
    void clearBreak();
    void purgeAll();
    void purgeReceive();
    // Reads and discards until the line is quiet.
    void drain(uint32_t first, uint32_t next);
    uint8_t writeBytes(const uint8_t* bytes, uint16_t n);
    uint8_t writeByte(uint8_t b);
    uint8_t readBytes(uint8_t* buffer, uint16_t n, uint32_t first, uint32_t next);
    uint8_t readByte(uint8_t* buffer, uint32_t timeout) { return readBytes(buffer, 1, timeout, timeout); }
    uint8_t pollByte(uint8_t* buffer);
    void setDtr();
    void clearDtr();
    void setRts();
    void clearRts();
    bool cts();
    bool dsr();
    bool carrierDetect();
    // The readers' settle times.
    void pause(uint32_t milliseconds);

    bool isOpen() const { return line && line->isOpen(); }

    int32_t portNumber;
    std::unique_ptr<SerialLine> line;  // the device behind the port
    std::unique_ptr<SavedLineState> savedSettings;  // as found at the first open

private:
    uint8_t readNow(uint8_t* buffer, uint16_t n);
    bool modemLine(uint32_t which);

    // The read time-outs in force, as set by setTimeouts.
    uint32_t readInterval = 1000;
    uint32_t readMultiplier = 1000;
    uint32_t readConstant = 60;
    bool immediateRead = false;
};

}  // namespace tessaline
