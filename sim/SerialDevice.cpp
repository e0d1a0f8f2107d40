/*
 * Holds what the reader models share: a queue of timed output, injected faults, hex and check
 * helpers, and a T=0 exchange with the card. Models call send, which gives each byte a due time, a
 * speed and line errors; takeDue later hands out the bytes whose time has come, and nextDue tells
 * when to look again. Faults are used up as they strike, mostly in send, so the order of sends
 * decides which answer is hit.
 */
#include "sim/SerialDevice.h"

#include <algorithm>
#include <utility>

namespace tessaline {

namespace {

// Microseconds one character of 10 bits takes at a speed.
long characterMicroseconds(uint32_t baud) { return baud ? long(10'000'000 / baud) : 0; }

}  // namespace

std::string hexText(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void appendHexDigits(Bytes& characters, const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        characters.push_back(uint8_t(digits[b >> 4]));
        characters.push_back(uint8_t(digits[b & 15]));
    }
}

// Decodes all or nothing: an odd count or one bad character gives nullopt. No characters at all
// give an empty result, not nullopt, so callers must still check the size.
std::optional<Bytes> bytesOfHexDigits(const Bytes& characters, bool lowerCaseToo)
{
    const auto digit = [lowerCaseToo](uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (lowerCaseToo && c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (characters.size() % 2) return std::nullopt;
    Bytes bytes;
    for (size_t i = 0; i < characters.size(); i += 2) {
        const int high = digit(characters[i]), low = digit(characters[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

// Over a frame that includes its own check byte the result is 0, which is how the receivers test
// it.
uint8_t exclusiveOr(const Bytes& bytes)
{
    uint8_t check = 0;
    for (uint8_t b : bytes) check ^= b;
    return check;
}

void SerialDevice::appendCheck(Bytes& bytes)
{
    uint8_t check = exclusiveOr(bytes);
    if (faults.spoilCheck) {
        --faults.spoilCheck;
        // Flipping fixed nonzero bits makes the check wrong whatever its value was.
        check ^= 0x5A;
    }
    bytes.push_back(check);
}

void SerialDevice::modemControl(bool dtrOn, bool rtsOn)
{
    dtr = dtrOn;
    rts = rtsOn;
}

std::deque<DeviceOutput> SerialDevice::takeDue(DeviceClock::time_point now)
{
    std::deque<DeviceOutput> due;
    // Stops at the first entry not yet due, so one queued behind a later entry waits with it and
    // the order is kept.
    while (!output.empty() && output.front().due <= now) {
        due.push_back(output.front());
        output.pop_front();
    }
    return due;
}

std::optional<DeviceClock::time_point> SerialDevice::nextDue() const
{
    if (output.empty()) return std::nullopt;
    return output.front().due;
}

// Works from the back and leaves bytes already due for takeDue.
void SerialDevice::dropPending(DeviceClock::time_point now)
{
    while (!output.empty() && output.back().due > now) output.pop_back();
}

void SerialDevice::send(const Bytes& bytes, unsigned delayMs)
{
    // A silent device returns here before the other faults are touched, so they stay armed.
    if (faults.silent || bytes.empty()) return;
    auto at = DeviceClock::now() + std::chrono::milliseconds(delayMs + faults.answerDelayMs);
    // An answer may not overtake earlier output; it starts no sooner than the last queued byte.
    if (!output.empty()) at = std::max(at, output.back().due);
    if (faults.breakBeforeAnswer) {
        faults.breakBeforeAnswer = false;
        output.push_back({at, 0, false, lineBreak, speed});
    }
    if (faults.chatter) {
        // A device that does not stop talking: noise instead of the answer.
        const size_t noise = std::exchange(faults.chatter, 0);
        for (size_t i = 0; i < noise; ++i) output.push_back({at, uint8_t(0x30 + i % 10), true, 0, speed});
        return;
    }
    const auto step = std::chrono::microseconds(characterMicroseconds(speed));
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint32_t errors = 0;
        // One middle byte per answer is marked: index 2 of 4, or index 0 of a single byte. Parity
        // and overrun can fall on the same byte.
        if (i == bytes.size() / 2 && faults.parityErrors) {
            --faults.parityErrors;
            errors = lineParity;
        }
        if (i == bytes.size() / 2 && faults.overrun) {
            faults.overrun = false;
            errors |= lineOverrun;
        }
        // The speed is stored with the byte, so changing it after send does not affect what is
        // queued. At 9600 the bytes are 1041 microseconds apart.
        output.push_back({at, bytes[i], true, errors, speed});
        at += step;
    }
}

void SerialDevice::sendBreak() { output.push_back({DeviceClock::now(), 0, false, lineBreak, speed}); }

bool SerialDevice::cardPulledNow()
{
    if (!faults.pullAfter) return false;
    // Each call counts as one command while pullAfter is set, so call it once per command. With
    // the count at 0 and pullAfter 2, two calls pass and the third pulls the card.
    if (++cardCommands > *faults.pullAfter) {
        faults.pullAfter.reset();
        card.pull();
        return true;
    }
    return false;
}

void SerialDevice::note(const std::string& text)
{
    if (observer) observer(text);
}

// Returns the card's data followed by SW1 SW2, or nothing if the card falls silent or sends an
// unexpected procedure byte. A nonzero dataLength means data to the card; otherwise P3 is the
// number of bytes wanted from it.
Bytes SerialDevice::runT0(const uint8_t* header, const uint8_t* data, uint16_t dataLength)
{
    const uint8_t ins = header[1];
    const uint16_t wanted = dataLength ? 0 : header[4];
    std::deque<uint8_t> line;
    auto put = [&](const uint8_t* bytes, size_t count) {
        const Bytes out = card.transmitT0(bytes, count);
        line.insert(line.end(), out.begin(), out.end());
    };
    put(header, 5);
    Bytes answer;
    uint16_t sent = 0;
    for (;;) {
        if (line.empty()) return {};
        const uint8_t procedure = line.front();
        line.pop_front();
        // Must come before the status test, whose mask would match 0x60 as well.
        if (procedure == 0x60) continue;
        if ((procedure & 0xF0) == 0x60 || (procedure & 0xF0) == 0x90) {
            if (line.empty()) return {};
            answer.push_back(procedure);
            answer.push_back(line.front());
            return answer;
        }
        const bool all = procedure == ins || procedure == (ins ^ 1);
        const bool one = procedure == uint8_t(ins ^ 0xFF) || procedure == uint8_t(ins ^ 0xFE);
        if (!all && !one) return {};
        if (dataLength) {
            // INS asks for all that is left, its complement for one byte. With 3 bytes, a
            // complement and then INS send 1 and then 2.
            const uint16_t count = all ? uint16_t(dataLength - sent) : uint16_t(sent < dataLength ? 1 : 0);
            put(data + sent, count);
            sent = uint16_t(sent + count);
        } else {
            uint16_t count = all ? uint16_t(wanted - answer.size()) : 1;
            // If the card sent too few bytes, the queue runs dry here and the next pass returns
            // nothing.
            for (; count && !line.empty(); --count) {
                answer.push_back(line.front());
                line.pop_front();
            }
        }
    }
}

}  // namespace tessaline
