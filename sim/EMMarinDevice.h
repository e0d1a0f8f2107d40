// The EM-Marin reader as a device: the line is the card's I/O line (8E2), so every byte
// of the host comes back as its echo and goes to the card; the controller answers the
// control bytes 0xDF (reset: DSR on), 0x9B (release: DSR off), 0x13 (115,200 bit/s) and
// 0x57 (power up: the ATR); CTS is on while RTS is off, carrier detect is the card.
#pragma once

#include "sim/SerialDevice.h"

#include <optional>

namespace tessaline {

class EMMarinDevice : public SerialDevice {
public:
    void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) override;
    uint32_t modemStatus() override;
    const char* modelName() const override { return "EM-Marin"; }

    unsigned parityErrorsSeen = 0;  // bytes the card got with a wrong parity
    unsigned controllerResets = 0;
    bool dsrStuck = false;  // the controller never answers a reset

private:
    void controlByte(uint8_t b);
    void cardByte(uint8_t b);
    void setDsrLater(bool on, unsigned ms);

    bool dsr = false;
    std::optional<std::pair<DeviceClock::time_point, bool>> dsrChange;
    bool afterReset = false;
    Bytes block;  // T=1 block or PTS request being collected
};

}  // namespace tessaline
