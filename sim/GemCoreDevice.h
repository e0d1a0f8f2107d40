// The GemCore reader as a device: hex frames whose answers start with a status byte,
// T=0 commands run with the card, whole APDUs for a T=1 card, a card-status command
// that gives the protocol parameters, and a power-up answer that carries all four of
// TA1, TB1, TC1 and TD1.
#pragma once

#include "sim/SerialDevice.h"

#include <optional>
#include <utility>

namespace tessaline {

class GemCoreDevice : public SerialDevice {
public:
    void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) override;
    uint32_t modemStatus() override { return dtr ? modemDsr : 0; }
    const char* modelName() const override { return "GemCore"; }

    std::optional<uint8_t> nextStatus;  // answer the next card command with this status byte alone

private:
    void frame(const Bytes& characters);
    void answer(uint8_t status, const Bytes& data = {});
    Bytes cardStatus() const;

    Bytes incoming;
    bool powered = false;
};

}  // namespace tessaline
