/*
 * Cuts STX...ETX frames out of the host's characters, runs the command in each and queues a reply
 * or an event frame. fromHost feeds frame, and replies, greetings and card events share answer for
 * their layout. The speed starts at 9600 with each greeting and rises only through command 0x03.
 * Card commands need both a card and the powered flag, which 0x80 sets and which 0x81, a greeting
 * or pullCard clears.
 */
#include "sim/KestrelDevice.h"

namespace tessaline {

namespace {

constexpr uint8_t stx = 0x02;
constexpr uint8_t etx = 0x03;

// The reader's information block: a 10-byte model and firmware text, then reserved
// bytes, and in byte 15 bit 0 the card's presence.
Bytes information(bool cardPresent)
{
    const std::string model = "KT-2 v1.04";
    Bytes block(model.begin(), model.end());
    block.resize(16, 0);
    block[15] = cardPresent ? 1 : 0;
    return block;
}

}  // namespace

KestrelDevice::KestrelDevice() = default;

void KestrelDevice::modemControl(bool dtrOn, bool rtsOn)
{
    // Compared before the base class overwrites dtr; afterwards the edge would be lost. Setting
    // DTR again while it is on sends no second greeting.
    const bool raised = dtrOn && !dtr;
    SerialDevice::modemControl(dtrOn, rtsOn);
    if (raised) greet();
}

void KestrelDevice::hostPurged()
{
    if (!noModemLines) return;
    // One greeting for the last purge: the host throws away whatever came before.
    dropPending(DeviceClock::now());
    greet();
}

void KestrelDevice::greet()
{
    // The speed must be back at 9600 before answer, because send stamps each byte with the speed
    // of that moment. The frame is 01 FF 00 01 12 ED.
    speed = 9600;
    inFrame = false;
    incoming.clear();
    powered = false;
    answer(0xFF00, {0x12});
}

void KestrelDevice::pullCard()
{
    card.pull();
    powered = false;
    answer(0xFF02);
}

void KestrelDevice::insertCard()
{
    // Insertion leaves powered alone, so after pullCard the host has to send 0x80 again before a
    // card command.
    card.insert();
    answer(0xFF01);
}

void KestrelDevice::answer(uint16_t status, const Bytes& data)
{
    Bytes bytes{0x01, uint8_t(status >> 8), uint8_t(status)};
    // 0xFF marks a two-byte length, so one byte serves only up to 254. 300 bytes go out as FF 01
    // 2C, and 255 as FF 00 FF.
    if (data.size() > 254) {
        bytes.push_back(0xFF);
        bytes.push_back(uint8_t(data.size() >> 8));
    }
    bytes.push_back(uint8_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    appendCheck(bytes);
    note("Kestrel <- " + hexText(bytes.data(), bytes.size()));
    Bytes characters{stx};
    appendHexDigits(characters, bytes);
    characters.push_back(etx);
    send(characters);
}

void KestrelDevice::fromHost(const uint8_t* bytes, size_t count, const LineSettings& line)
{
    if (!heardAt(line)) return;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        // STX restarts collection even inside a frame, so a broken frame cannot spoil the next
        // one.
        if (c == stx) {
            inFrame = true;
            incoming.clear();
        } else if (!inFrame) {
            continue;
        } else if (c == etx) {
            inFrame = false;
            frame(incoming);
        } else if (incoming.size() < 2 * 600) {
            incoming.push_back(c);
        }
    }
}

void KestrelDevice::frame(const Bytes& characters)
{
    if (faults.silent) return;
    // The reader takes digits in either case.
    std::optional<Bytes> decoded = bytesOfHexDigits(characters, true);
    if (!decoded) return answer(0x6001);
    Bytes& bytes = *decoded;
    if (bytes.size() < 4 || exclusiveOr(bytes) != 0 || bytes[0] != 0x01) return answer(0x6001);
    bytes.pop_back();
    const uint8_t command = bytes[1];
    size_t n = bytes[2], at = 3;
    if (n == 0xFF && bytes.size() >= 5) {
        n = size_t(bytes[3]) << 8 | bytes[4];
        at = 5;
    }
    if (bytes.size() != at + n) return answer(0x6001);
    const Bytes data(bytes.begin() + long(at), bytes.end());
    // Counts well-formed frames before the command is looked at, including those then refused.
    ++framesAnswered;
    note("Kestrel -> " + hexText(bytes.data(), bytes.size()));

    switch (command) {
    case 0x01: return answer(0x9000, information(card.inserted()));
    case 0x03:
        if (data != Bytes{0x00, 0x02}) return answer(0x6001);
        // The reply is queued before the switch, so it still leaves at the old speed.
        answer(0x9000);
        speed = 28800;
        return;
    case 0x80:
        if (!card.inserted()) return answer(0x6002);
        powered = true;
        return answer(0x9000, card.reset());
    case 0x81: powered = false; return answer(0x9000);
    case 0xA0:
    case 0xA1: {
        if (!card.inserted()) return answer(0x6002);
        if (!powered) return answer(0x6001);
        // The card is already out when this returns true; pullCard is still needed to clear
        // powered and send the event.
        if (cardPulledNow()) {
            // Out in the middle of the command: the event is all the host hears.
            return pullCard();
        }
        if (command == 0xA1) {
            const Bytes block = card.transmitT1(data.data(), data.size());
            return block.empty() ? answer(0x6020) : answer(0x9000, block);
        }
        if (data.size() < 6) return answer(0x6001);
        const uint8_t lc = data[4];
        // Five bytes, lc data bytes and one closing byte. With lc 0 the closing byte becomes P3:
        // 00 B0 00 00 00 10 asks for 16 bytes. With lc 2 the size must be 8 and P3 is 2.
        if (data.size() != size_t(6 + lc)) return answer(0x6001);
        uint8_t header[5] = {data[0], data[1], data[2], data[3], lc ? lc : data[5 + lc]};
        const Bytes result = runT0(header, data.data() + 5, lc);
        return result.empty() ? answer(0x6020) : answer(0x9000, result);
    }
    default: return answer(0x6001);
    }
}

}  // namespace tessaline
