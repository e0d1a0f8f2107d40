/*
 * Switches between two modes: command bytes gathered in pending, and traffic in which host bytes
 * go to the card. An 'A' command opens traffic; trafficByte picks PTS, T=1 or T=0 from the first
 * byte, and a 00 closes it once the exchange is done. The host's speed setting matters here:
 * outside a PTS the card hears nothing unless cardSpeedByte fits cardBaud. Settings take two
 * frames, an 'H' that stores parameters and a 'K' that applies them.
 */
#include "sim/PellanDevice.h"

#include "card/Atr.h"

namespace tessaline {

namespace {

constexpr uint8_t ack = 0x06;

// 0x60 is left out because it only asks the host to wait and no SW2 follows it.
bool isStatusByte(uint8_t b) { return (b >= 0x61 && b <= 0x6F) || (b >= 0x90 && b <= 0x9F); }

// The negated divisor of 921600, rounded to the nearest. 9600 gives 96, so 0xA0; 19200 gives 48,
// so 0xD0.
uint8_t speedByteFor(uint32_t baud) { return uint8_t(-int((baud / 2 + 921600) / baud)); }

}  // namespace

PellanDevice::PellanDevice() { speed = 19200; }

void PellanDevice::pullCard()
{
    card.pull();
    send({'#', '0'});
}

void PellanDevice::insertCard()
{
    card.insert();
    send({'#', '1'});
}

void PellanDevice::fromHost(const uint8_t* bytes, size_t count, const LineSettings& line)
{
    if (!heardAt(line) || faults.silent) return;
    for (size_t i = 0; i < count; ++i) {
        // Tested for each byte, so card bytes sent together with the opening 'A' already count as
        // traffic.
        if (traffic != Traffic::none) {
            trafficByte(bytes[i]);
            continue;
        }
        pending.push_back(bytes[i]);
        command();
    }
}

// Takes a whole command from pending when there is one.
void PellanDevice::command()
{
    const uint8_t first = pending[0];
    if (first == 0x00) {
        if (pending.size() < 2) return;
        const uint8_t type = pending[1];
        if (type == 0x21) {
            pending.clear();
            return reset();
        }
        if (type == 'A') {
            pending.clear();
            return openTraffic();
        }
        if (type != 'K' && type != 'H') {
            // Only the 00 goes, as the byte after it may start a command: 00 00 21 still ends in a
            // reset.
            pending.erase(pending.begin());
            return;
        }
        // 00, type, length, the data and a check over the data alone. A frame with a wrong check
        // is dropped without a reply.
        if (pending.size() < 3 || pending.size() < size_t(4 + pending[2])) return;
        const Bytes data(pending.begin() + 3, pending.begin() + 3 + pending[2]);
        uint8_t check = 0;
        for (uint8_t b : data) check ^= b;
        const bool good = check == pending[3 + data.size()];
        pending.clear();
        if (good) frameCommand(type, data);
        return;
    }
    if (first == 'A') {
        pending.clear();
        return openTraffic();
    }
    if (first == 'K') {
        // The indicator: 4B 01 c c.
        if (pending.size() < 4) return;
        if (pending[1] == 1 && pending[2] == pending[3]) {
            indicators.push_back(pending);
            send({ack});
        }
        pending.clear();
        return;
    }
    pending.erase(pending.begin());
}

void PellanDevice::frameCommand(uint8_t type, const Bytes& data)
{
    note("Pellan -> " + std::string(1, char(type)) + " " + hexText(data.data(), data.size()));
    if (type == 'H') {
        parameters = data;
        return send({ack});
    }
    // Empty data is mapped to 0xFF, which has no case, so it gets no reply.
    switch (data.empty() ? 0xFF : data[0]) {
    case 0x96:
    case 0x90: return send({ack});
    case 0x99: {
        Bytes answer{ack, 'I', 0x01, uint8_t(name.size())};
        uint8_t check = 0;
        for (char c : name) {
            answer.push_back(uint8_t(c));
            check ^= uint8_t(c);
        }
        answer.push_back(check);
        if (card.inserted()) {
            answer.push_back('#');
            answer.push_back('1');
        }
        return send(answer);
    }
    case 0x00:
        // The speed byte is taken only from an 'H' frame of exactly one byte; the ACK comes either
        // way.
        if (parameters.size() == 1) cardSpeedByte = parameters[0];
        return send({ack});
    case 0x21: {
        Bytes answer{ack, 0x40, 0x08, 0x0B};
        uint8_t check = 0;
        for (uint8_t b : configuration) {
            answer.push_back(b);
            check ^= b;
        }
        answer.push_back(check);
        return send(answer);
    }
    case 0x20:
        // At most 9 of the 11 bytes can be set; a shorter 'H' frame leaves the rest as they were.
        for (size_t i = 0; i < parameters.size() && i < 9; ++i) configuration[i] = parameters[i];
        afterReset = false;
        return send({ack});
    default: return;
    }
}

void PellanDevice::reset()
{
    note("Pellan -> reset");
    if (!card.inserted()) return send({0x0F});
    // A failed reset does not touch the card, cardBaud or afterReset.
    if (resetFailures) {
        --resetFailures;
        return send({0x21, 0x04, 0x01, 0xAA, 0xBB});
    }
    const Bytes atr = card.reset();
    // The card falls back to 9600 but cardSpeedByte stays. If the host had committed another
    // speed, it must commit 0xA0 again to be heard.
    cardBaud = 9600;
    afterReset = true;
    Bytes answer{0x21, 0x08, uint8_t(atr.size())};
    uint8_t check = 0;
    for (uint8_t b : atr) {
        answer.push_back(b);
        check ^= b;
    }
    answer.push_back(check);
    send(answer);
}

void PellanDevice::openTraffic()
{
    if (card.inserted() && cardPulledNow()) {
        // The card goes as the transfer starts: the event comes before the ACK.
        card.pull();
        send({'#', '0', ack});
    } else {
        send({ack});
    }
    traffic = Traffic::undecided;
    trafficDone = false;
    block.clear();
    headerCount = 0;
    skipCard = 0;
    sw1Seen = false;
}

void PellanDevice::trafficByte(uint8_t b)
{
    // After the exchange, or with no card, bytes other than 00 are swallowed.
    if (trafficDone || !card.inserted()) {
        if (b == 0x00) traffic = Traffic::none;
        return;
    }
    if (traffic == Traffic::undecided)
        traffic = afterReset && b == 0xFF ? Traffic::pts : card.usesT1() ? Traffic::t1 : Traffic::t0;
    // The card hears the host only at the speed the controller was told to use.
    const bool cardHears = traffic == Traffic::pts || cardSpeedByte == speedByteFor(cardBaud);

    if (traffic == Traffic::pts) {
        block.push_back(b);
        // FF, the format byte and the check, plus one byte for each of the three bits in 0x70. FF
        // 11 94 7A has one such bit, so 4 bytes are wanted.
        size_t wanted = 3;
        if (block.size() >= 2) wanted += size_t(__builtin_popcount(block[1] & 0x70));
        if (block.size() < wanted) return;
        const Bytes answer = card.answerPts(block.data(), block.size());
        // The speed changes only when the card echoes the whole request. From then on the host
        // must commit the matching speed byte.
        if (answer.size() >= 3 && answer == block && (answer[1] & 0x10)) cardBaud = baudRate(1, answer[2] & 0x0F);
        trafficDone = true;
        return send(answer);
    }
    if (!cardHears) return;
    if (traffic == Traffic::t1) {
        block.push_back(b);
        if (block.size() < 3 || block.size() < size_t(4 + block[2])) return;
        // One block each way ends the exchange; the next block needs a new 'A' after the closing
        // 00.
        trafficDone = true;
        return send(card.transmitT1(block.data(), block.size()));
    }
    if (headerCount < 5) {
        header[headerCount++] = b;
        if (headerCount == 5) {
            toCard = header[4] != 0 && card.commandDirection(header) == T0Direction::incoming;
            dataLeft = header[4];
        }
    } else if (dataLeft) {
        --dataLeft;
    }
    const Bytes out = card.transmitT0(&b, 1);
    // Updates trafficDone before the next host byte is judged; without it a 00 among the command
    // data could not be told from the closing one.
    scanCardOutput(out);
    send(out);
}

// Follows the card's procedure bytes so that the closing 00 is told from a data byte.
void PellanDevice::scanCardOutput(const Bytes& out)
{
    const uint8_t ins = header[1];
    for (uint8_t c : out) {
        // Data bytes are counted off first, so a 90 among them is not taken for SW1. With INS B0
        // and P3 2, the bytes B0 90 11 90 00 skip two, then see SW1 and SW2.
        if (skipCard) {
            --skipCard;
        } else if (sw1Seen) {
            trafficDone = true;
        } else if (c == 0x60) {
        } else if (isStatusByte(c)) {
            sw1Seen = true;
        } else if (!toCard && (c == ins || c == (ins ^ 1))) {
            skipCard = dataLeft;
            dataLeft = 0;
        } else if (!toCard && (c == uint8_t(ins ^ 0xFF) || c == uint8_t(ins ^ 0xFE)) && dataLeft) {
            skipCard = 1;
            --dataLeft;
        }
    }
}

}  // namespace tessaline
