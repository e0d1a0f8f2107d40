/*
 * Gathers hex characters up to ETX, checks them as one frame and runs the command in it against
 * the simulated card. fromHost collects, frame decides, and answer wraps the status and data for
 * send. The powered flag links the commands: 0x12 sets it, 0x11 clears it, and the card commands
 * 0x13, 0x14 and 0x15 are refused while it is off.
 */
#include "sim/GemCoreDevice.h"

namespace tessaline {

namespace {

constexpr uint8_t etx = 0x03;
const char firmware[] = "GemCore-R1.21 Serial";

// The card's answer-to-reset with any of TA1, TB1, TC1, TD1 it lacks put in with their
// default values, and its TCK made right again.
Bytes withAllFirstInterfaceBytes(const Bytes& atr)
{
    if (atr.size() < 2) return atr;
    const uint8_t y = atr[1];
    // An added TD1 of 00 names T=0 and announces no further bytes, so it brings no need for a TCK.
    const uint8_t defaults[4] = {0x11, 0x00, 0x00, 0x00};
    Bytes out{atr[0], uint8_t(0xF0 | (y & 0x0F))};
    size_t at = 2;
    for (int i = 0; i < 4; ++i) out.push_back(y & (0x10 << i) ? atr[at++] : defaults[i]);
    out.insert(out.end(), atr.begin() + long(at), atr.end());
    // A TCK is there when some TD names a protocol other than T=0; it covers the new bytes.
    bool hasTck = false;
    for (uint8_t td = y; td & 0x80 && at <= atr.size();) {
        // at is just past TD(i); its own TA..TD follow.
        const uint8_t current = atr[at - 1];
        if (current & 0x0F) hasTck = true;
        at += size_t(__builtin_popcount(current & 0xF0));
        td = current;
    }
    // Example: 3B 80 01 81 grows to 3B F0 11 00 00 01 and a TCK of F0 xor 11 xor 01 = E0. The
    // first byte stays out of the sum.
    if (hasTck) {
        uint8_t tck = 0;
        for (size_t i = 1; i + 1 < out.size(); ++i) tck ^= out[i];
        out.back() = tck;
    }
    return out;
}

}  // namespace

void GemCoreDevice::answer(uint8_t status, const Bytes& data)
{
    // The length counts the status byte, so a status alone goes out as 60 01, the status and the
    // check.
    Bytes bytes{0x60, uint8_t(data.size() + 1), status};
    bytes.insert(bytes.end(), data.begin(), data.end());
    appendCheck(bytes);
    note("GemCore <- " + hexText(bytes.data(), bytes.size()));
    Bytes characters;
    appendHexDigits(characters, bytes);
    characters.push_back(etx);
    send(characters);
}

void GemCoreDevice::fromHost(const uint8_t* bytes, size_t count, const LineSettings& line)
{
    if (!heardAt(line)) return;
    for (size_t i = 0; i < count; ++i) {
        // There is no start character, so whatever came since the last ETX belongs to the frame.
        // One cut off at 600 characters is 300 bytes, which no length byte can match, so it gets
        // status 0x01.
        if (bytes[i] == etx) {
            frame(incoming);
            incoming.clear();
        } else if (incoming.size() < 2 * 300) {
            incoming.push_back(bytes[i]);
        }
    }
}

Bytes GemCoreDevice::cardStatus() const
{
    Bytes status(6, 0);
    const CardAtrSettings& a = card.atrSettings;
    if (card.inserted()) status[0] |= 0x04;
    if (powered) status[0] |= 0x02;
    if (card.usesT1()) status[0] |= 0x08;
    status[2] = a.ta1.value_or(0x11);
    status[3] = a.tc1.value_or(0);
    // Bytes 4 and 5 change meaning with the protocol: IFSC and BWI/CWI for T=1, WI and zero for
    // T=0.
    status[4] = card.usesT1() ? a.ifsc : a.wi.value_or(10);
    status[5] = card.usesT1() ? a.bwiCwi : 0;
    return status;
}

void GemCoreDevice::frame(const Bytes& characters)
{
    if (faults.silent) return;
    // Upper-case digits only, as the reader sends them.
    const std::optional<Bytes> decoded = bytesOfHexDigits(characters, false);
    if (!decoded) return answer(0x01);
    const Bytes& bytes = *decoded;
    // The length leaves out the 0x60, itself and the check: 60 01 22 43 is complete. Four bytes at
    // least also guarantee that data[0] exists.
    if (bytes.size() < 4 || exclusiveOr(bytes) != 0 || bytes[0] != 0x60 || bytes[1] != bytes.size() - 3)
        return answer(0x01);
    note("GemCore -> " + hexText(bytes.data(), bytes.size()));
    const Bytes data(bytes.begin() + 2, bytes.end() - 1);
    const uint8_t command = data[0];

    if (command == 0x22) return answer(0x00, Bytes(firmware, firmware + sizeof firmware - 1));
    if (command == 0x17) return answer(0x00, cardStatus());
    if (command == 0x11) {
        powered = false;
        return answer(0x00);
    }
    if (!card.inserted()) return answer(0xFB);
    if (command == 0x12) {
        powered = true;
        return answer(0x00, withAllFirstInterfaceBytes(card.reset()));
    }
    if (command != 0x13 && command != 0x14 && command != 0x15) return answer(0x01);
    if (!powered) return answer(0x15);
    // Used up by one command, and taken before cardPulledNow so that this command does not count
    // towards the pull.
    if (nextStatus) return answer(*std::exchange(nextStatus, std::nullopt));
    if (cardPulledNow()) return answer(0xFB);
    if (command == 0x15) return answer(0x00, card.processCommand(Bytes(data.begin() + 1, data.end())));
    if (data.size() < 6 || (command == 0x14 && data.size() != size_t(6 + data[5]))) return answer(0x01);
    const uint8_t header[5] = {data[1], data[2], data[3], data[4], data[5]};
    const Bytes result = runT0(header, data.data() + 6, command == 0x14 ? data[5] : 0);
    if (result.empty()) return answer(0xA2);
    return answer(0x00, result);
}

}  // namespace tessaline
