// The seam under the serial port: one serial line with the few operations the port
// needs. The executor opens a terminal device through TtySerialLine; tests put a
// simulated reader device behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessaline {

// The character frame and flow control of a line.
struct LineSettings {
    uint32_t baud = 9600;
    uint8_t parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 1;  // 1 or 2
    bool parityCheck = false;  // received characters with a bad parity are reported
    bool ctsFlow = false;  // output waits for CTS
};

// Error flags a line reports since they were last taken.
inline constexpr uint32_t lineParity = 1;
inline constexpr uint32_t lineFraming = 2;
inline constexpr uint32_t lineOverrun = 4;  // a character was lost: the receiver was not read in time
inline constexpr uint32_t lineBreak = 8;

// Modem-status lines.
inline constexpr uint32_t modemCts = 1;
inline constexpr uint32_t modemDsr = 2;
inline constexpr uint32_t modemCarrier = 4;

enum class ModemControl { dtr, rts };

// The settings a line had when it was opened, to be put back when it is closed.
struct SavedLineState {
    virtual ~SavedLineState() = default;
};

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // 0 open; 2 the device is held by another program (or access is denied); 3 it does
    // not exist or cannot be prepared.
    virtual uint8_t open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;

    // The settings as the line has them now, for close to restore.
    virtual std::unique_ptr<SavedLineState> saveState() = 0;
    virtual bool restoreState(const SavedLineState& state) = 0;

    virtual bool getSettings(LineSettings& settings) = 0;
    virtual bool setSettings(const LineSettings& settings) = 0;

    // Writes within writeTimeout ms; returns the count written.
    virtual size_t write(const uint8_t* bytes, size_t count, uint32_t writeTimeout) = 0;
    // Reads up to count bytes: the whole read ends after totalTimeout ms, and after
    // intervalTimeout ms without a byte once one has come. 0 and 0: take what is waiting.
    virtual size_t read(uint8_t* buffer, size_t count, uint32_t totalTimeout, uint32_t intervalTimeout) = 0;
    // The device end has hung up (a pseudo-terminal's other side closed, an adapter
    // unplugged): nothing more will come, so a read returns at once with what is left.
    virtual bool hungUp() const { return false; }
    // The error flags gathered since the last call (the line* bits); false when they
    // cannot be read.
    virtual bool takeErrors(uint32_t& errors) = 0;
    virtual void clearBreak() = 0;
    virtual void purge(bool input, bool output) = 0;

    virtual bool setModemControl(ModemControl line, bool on) = 0;
    // The modem* bits; false when the status cannot be read.
    virtual bool modemStatus(uint32_t& status) = 0;

    // Waits, for the reader's settle times; a simulated line may let its device act.
    virtual void pause(uint32_t milliseconds) = 0;
};

}  // namespace tessaline
