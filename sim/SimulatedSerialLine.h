// A serial line to a simulated reader device in the same process: what the host
// writes reaches the device at once with the line's settings, the device's bytes
// arrive at the times it gave them, with their line errors, and a byte sent at
// another speed than the host's arrives as noise with a framing error.
#pragma once

#include "platform/SerialLine.h"
#include "sim/SerialDevice.h"

#include <deque>

namespace tessaline {

class SimulatedSerialLine : public SerialLine {
public:
    explicit SimulatedSerialLine(SerialDevice& device) : device(device) {}

    uint8_t open() override;
    bool isOpen() const override { return opened; }
    void close() override;
    std::unique_ptr<SavedLineState> saveState() override;
    bool restoreState(const SavedLineState& state) override;
    bool getSettings(LineSettings& settings) override;
    bool setSettings(const LineSettings& settings) override;
    size_t write(const uint8_t* bytes, size_t count, uint32_t writeTimeout) override;
    size_t read(uint8_t* buffer, size_t count, uint32_t totalTimeout, uint32_t intervalTimeout) override;
    bool takeErrors(uint32_t& errors) override;
    void clearBreak() override;
    void purge(bool input, bool output) override;
    bool setModemControl(ModemControl line, bool on) override;
    bool modemStatus(uint32_t& status) override;
    void pause(uint32_t milliseconds) override;

    SerialDevice& device;
    uint8_t openResult = 0;  // what open answers: 2 for a port held elsewhere, 3 for none
    bool modemSignals = true;  // false: a line without modem signals, like a pseudo-terminal
    LineSettings settings;
    std::vector<LineSettings> settingsHistory;  // every setting the host made
    bool dtr = false, rts = false;
    static constexpr size_t receiveQueueSize = 4096;

private:
    void arrive();

    bool opened = false;
    std::deque<uint8_t> received;
    uint32_t pendingErrors = 0;
};

}  // namespace tessaline
