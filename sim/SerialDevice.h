// A simulated serial reader device carrying the stand-in card: it takes the host's
// bytes with the line settings they were sent at, watches the host's modem-control
// lines, and queues its own bytes with the times they are due on the line. Behind a
// SimulatedSerialLine in tests, or on a pseudo-terminal in qvcard.
#pragma once

#include "platform/SerialLine.h"
#include "sim/TessalineCard.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace tessaline {

using DeviceClock = std::chrono::steady_clock;

// One character on the wire from the device, or a line condition (a break) alone.
struct DeviceOutput {
    DeviceClock::time_point due;
    uint8_t byte = 0;
    bool isByte = true;
    uint32_t errors = 0;  // line* flags the host's port sees when this arrives
    uint32_t baud = 0;  // the speed it was sent at
};

// Faults a test switches on.
struct DeviceFaults {
    bool silent = false;  // takes everything, answers nothing
    unsigned spoilCheck = 0;  // this many answers to come carry a wrong check byte
    unsigned answerDelayMs = 0;  // every answer starts this much later
    std::optional<unsigned> pullAfter;  // answer this many card commands, then the card is pulled mid-command
    unsigned parityErrors = 0;  // this many answers to come arrive with a parity error on a byte
    bool breakBeforeAnswer = false;  // a break arrives before the next answer
    bool overrun = false;  // the next answer overruns the host's receiver
    size_t chatter = 0;  // send this many bytes of noise instead of the next answer
};

class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Bytes from the host, sent with the host's line settings.
    virtual void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) = 0;
    // The host's DTR and RTS lines.
    virtual void modemControl(bool dtr, bool rts);
    // The host discarded its receive queue. On a line without modem signals this is the
    // only sign that a program starts talking to the device.
    virtual void hostPurged() {}
    // CTS, DSR and carrier as modem* bits, as the host would read them now.
    virtual uint32_t modemStatus() { return 0; }
    // The model's name as qvcard and the settings know it.
    virtual const char* modelName() const = 0;

    // Removes and returns what is due by now.
    std::deque<DeviceOutput> takeDue(DeviceClock::time_point now);
    // When the next byte is due, or none.
    std::optional<DeviceClock::time_point> nextDue() const;
    // Forgets what has not been sent yet.
    void dropPending(DeviceClock::time_point now);

    TessalineCard card;
    DeviceFaults faults;
    uint32_t speed = 9600;  // what the device runs at
    bool noModemLines = false;  // on a pseudo-terminal: hostPurged stands for raising DTR
    bool dtr = false, rts = false;
    // Told of every answer (for qvcard's log).
    std::function<void(const std::string&)> observer;

protected:
    // Queues bytes: the first after delayMs (and after what is already queued), the
    // others at the line's pace.
    void send(const Bytes& bytes, unsigned delayMs = 0);
    void sendBreak();
    // A byte from the host that the device reads at its own speed: false when the speeds
    // differ (the device sees noise).
    bool heardAt(const LineSettings& line) const { return line.baud == speed; }
    // Counts a card command for the pull-after fault; true when the card goes now.
    bool cardPulledNow();
    // The card run byte by byte under T=0 as a reader does: header, procedure bytes,
    // data both ways. Returns data and SW1 SW2, or nothing when the card stops answering.
    Bytes runT0(const uint8_t* header, const uint8_t* data, uint16_t dataLength);
    void note(const std::string& text);
    // Closes a frame with its exclusive-or, spoilt when the faults ask for it.
    void appendCheck(Bytes& bytes);

    std::deque<DeviceOutput> output;
    unsigned cardCommands = 0;
};

std::string hexText(const uint8_t* bytes, size_t count);

// The hex framing of the GemCore and Kestrel readers: each byte as two hex digits, upper
// case when sent; the bytes end with their exclusive-or, so a good frame's bytes give 0.
void appendHexDigits(Bytes& characters, const Bytes& bytes);
// The bytes of a run of digits; nothing for an odd count or a character that is no digit
// (lower-case letters are digits only when lowerCaseToo).
std::optional<Bytes> bytesOfHexDigits(const Bytes& characters, bool lowerCaseToo);
uint8_t exclusiveOr(const Bytes& bytes);

}  // namespace tessaline
