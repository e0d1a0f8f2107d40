#include "sim/EMMarinDevice.h"

#include "card/Atr.h"

namespace tessaline {

namespace {

constexpr unsigned controllerMs = 20;  // how long the controller takes to answer on DSR

}  // namespace

void EMMarinDevice::setDsrLater(bool on, unsigned ms)
{
    dsrChange = std::make_pair(DeviceClock::now() + std::chrono::milliseconds(ms), on);
}

uint32_t EMMarinDevice::modemStatus()
{
    if (dsrChange && dsrChange->first <= DeviceClock::now()) {
        dsr = dsrChange->second;
        dsrChange.reset();
    }
    return (rts ? 0 : modemCts) | (dsr ? modemDsr : 0) | (card.inserted() ? modemCarrier : 0);
}

void EMMarinDevice::fromHost(const uint8_t* bytes, size_t count, const LineSettings& line)
{
    if (faults.silent) return;
    modemStatus();
    for (size_t i = 0; i < count; ++i) {
        // With RTS on and DTR off, and the controller released, the line is the card's.
        if (rts && !dtr && !dsr) {
            // The host hears its own byte; a byte of the wrong parity makes the card signal
            // an error over its stop bits, which the host sees as a framing error.
            const bool wrongParity = line.parity != 2;
            if (wrongParity) ++parityErrorsSeen;
            output.push_back({DeviceClock::now(), bytes[i], true, wrongParity ? lineFraming : 0, line.baud});
            if (!wrongParity && line.baud == speed) cardByte(bytes[i]);
        } else if (line.baud == 115200) {
            controlByte(bytes[i]);
        } else if (bytes[i] == 0x57 && !rts && dtr) {
            controlByte(bytes[i]);
        }
    }
}

void EMMarinDevice::controlByte(uint8_t b)
{
    note("EM-Marin -> control " + hexText(&b, 1));
    if (b == 0xDF && rts && dtr) {
        ++controllerResets;
        if (dsrStuck) return;
        setDsrLater(true, controllerMs);
        speed = 9600;
        // The controller's own byte, which the host reads and throws away.
        send({0x00}, controllerMs + 5);
    } else if (b == 0x9B && rts && !dtr) {
        setDsrLater(false, controllerMs);
    } else if (b == 0x13 && !rts && !dtr) {
        speed = 115200;
    } else if (b == 0x57 && !rts && dtr) {
        if (!card.inserted()) return;
        speed = 9600;
        afterReset = true;
        block.clear();
        send(card.reset());
    }
}

void EMMarinDevice::cardByte(uint8_t b)
{
    if (!card.inserted()) return;
    // This reader sees no commands, only bytes: pull-after counts the card's bytes.
    if (cardPulledNow()) return;
    if (afterReset && (block.empty() ? b == 0xFF : block[0] == 0xFF)) {
        block.push_back(b);
        size_t wanted = 3;
        if (block.size() >= 2) wanted += size_t(__builtin_popcount(block[1] & 0x70));
        if (block.size() < wanted) return;
        afterReset = false;
        const Bytes answer = card.answerPts(block.data(), block.size());
        block.clear();
        // The card takes its new speed once its answer is out.
        send(answer);
        if (answer.size() >= 4 && (answer[1] & 0x10)) speed = baudRate(1, answer[2] & 0x0F);
        return;
    }
    afterReset = false;
    if (card.usesT1()) {
        block.push_back(b);
        if (block.size() < 3 || block.size() < size_t(4 + block[2])) return;
        const Bytes answer = card.transmitT1(block.data(), block.size());
        block.clear();
        return send(answer);
    }
    send(card.transmitT0(&b, 1));
}

}  // namespace tessaline
