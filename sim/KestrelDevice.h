// The Kestrel reader as a device: hex frames with an exclusive-or check, a greeting
// when DTR is raised, the switch to 28,800 bit/s, T=0 run with the card and T=1 blocks
// relayed, card insertion and removal announced as event frames.
#pragma once

#include "sim/SerialDevice.h"

namespace tessaline {

class KestrelDevice : public SerialDevice {
public:
    KestrelDevice();
    void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) override;
    void modemControl(bool dtr, bool rts) override;
    void hostPurged() override;
    const char* modelName() const override { return "Kestrel"; }

    // The card goes in or out now, announced by an event frame.
    void pullCard();
    void insertCard();

    unsigned framesAnswered = 0;

private:
    void greet();
    void frame(const Bytes& characters);
    void answer(uint16_t status, const Bytes& data = {});

    Bytes incoming;  // characters of the frame being received
    bool inFrame = false;
    bool powered = false;
};

}  // namespace tessaline
