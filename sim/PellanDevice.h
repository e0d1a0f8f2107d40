// The Pellan controller as a device: command frames acknowledged by ACK, identification,
// card-side speed and configuration, reset answers with the card's ATR, card events,
// and the card's own bytes passed both ways between 'A' and the closing 00. CTS is on
// and stays on when RTS is raised.
#pragma once

#include "sim/SerialDevice.h"

namespace tessaline {

class PellanDevice : public SerialDevice {
public:
    PellanDevice();
    void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) override;
    uint32_t modemStatus() override { return modemCts; }
    const char* modelName() const override { return "Pellan"; }

    void pullCard();
    void insertCard();

    std::string name = "Pellan intern 2.3";
    unsigned resetFailures = 0;  // answer this many reset requests without an ATR
    uint8_t configuration[11] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0x0A, 0x0B};
    uint8_t cardSpeedByte = 0xA0;  // as committed by the host (9600 bit/s)
    std::vector<Bytes> indicators;  // indicator frames in order

private:
    enum class Traffic { none, undecided, t0, t1, pts };

    void command();
    void frameCommand(uint8_t type, const Bytes& data);
    void reset();
    void openTraffic();
    void trafficByte(uint8_t b);
    void scanCardOutput(const Bytes& out);
    void toHost(const Bytes& bytes) { send(bytes); }

    Bytes pending;  // command bytes not yet complete
    Bytes parameters;  // the last 'H' frame's data
    Traffic traffic = Traffic::none;
    bool trafficDone = false;
    bool afterReset = false;  // a PTS may come until the configuration is committed
    uint32_t cardBaud = 9600;
    Bytes block;  // T=1 block or PTS request being collected
    uint8_t header[5] = {};
    size_t headerCount = 0;
    bool toCard = false;
    size_t dataLeft = 0;  // T=0 data bytes still to pass, as the procedure bytes say
    size_t skipCard = 0;  // card data bytes to pass before the next procedure byte
    bool sw1Seen = false;
};

}  // namespace tessaline
