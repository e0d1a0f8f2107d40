// A serial line on a Linux terminal device (a serial port, a USB adapter, a
// pseudo-terminal): exclusive open, raw mode with any speed the driver takes,
// millisecond read time-outs with poll(), line errors through PARMRK and the interrupt
// counters, modem lines through TIOCMGET/TIOCMBIS/TIOCMBIC. The settings found at open
// go back on close and on every signal that ends the process.
#pragma once

#include "platform/SerialLine.h"

#include <deque>
#include <string>

namespace tessaline {

class TtySerialLine : public SerialLine {
public:
    explicit TtySerialLine(std::string path);
    ~TtySerialLine() override;

    uint8_t open() override;
    bool isOpen() const override { return fd >= 0; }
    void close() override;
    std::unique_ptr<SavedLineState> saveState() override;
    bool restoreState(const SavedLineState& state) override;
    bool getSettings(LineSettings& settings) override;
    bool setSettings(const LineSettings& settings) override;
    size_t write(const uint8_t* bytes, size_t count, uint32_t writeTimeout) override;
    size_t read(uint8_t* buffer, size_t count, uint32_t totalTimeout, uint32_t intervalTimeout) override;
    bool hungUp() const override { return isHungUp; }
    bool takeErrors(uint32_t& errors) override;
    void clearBreak() override;
    void purge(bool input, bool output) override;
    bool setModemControl(ModemControl line, bool on) override;
    bool modemStatus(uint32_t& status) override;
    void pause(uint32_t milliseconds) override;

    const std::string path;

    // Takes the driver's bytes apart: PARMRK marks a break as FF 00 00, a character
    // with a parity or framing error as FF 00 c, and doubles a real FF. state carries a
    // sequence cut between two reads; errors gathers line* flags. Returns the count of
    // data bytes written to out.
    static size_t unmark(int& state, uint32_t& errors, const uint8_t* raw, size_t count, uint8_t* out);

private:
    bool readCounters(uint32_t& errors);
    // Moves what the driver holds into received, so that its errors are seen now.
    void fill();

    int fd = -1;
    std::deque<uint8_t> received;  // taken from the driver, not yet read
    int markState = 0;  // how far into an FF 00 x sequence the last read ended
    uint32_t pendingErrors = 0;
    bool haveCounters = false;
    bool isHungUp = false;  // until the next open
    uint32_t counters[4] = {};  // frame, parity, overrun + buffer overrun, break
};

}  // namespace tessaline
