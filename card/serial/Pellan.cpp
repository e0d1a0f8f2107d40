#include "card/serial/Pellan.h"

#include "card/Atr.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessaline {

namespace {

constexpr uint8_t ack = 0x06;
constexpr uint8_t eventMark = '#';
constexpr uint8_t removed = 0x0F;
constexpr uint8_t typeCommand = 'K';
constexpr uint8_t typeParameters = 'H';
constexpr uint8_t cardTraffic = 'A';
constexpr uint8_t resetRequest = 0x21;
constexpr uint8_t atrFollows = 8;
constexpr char externName[] = "Pellan extern";

constexpr uint8_t cmdWake = 0x96;
constexpr uint8_t cmdIdentify = 0x99;
constexpr uint8_t cmdExternOff = 0x90;
constexpr uint8_t cmdCommitSpeed = 0x00;
constexpr uint8_t cmdReadConfiguration = 0x21;
constexpr uint8_t cmdCommitConfiguration = 0x20;

enum Indicator : uint8_t {
    indicatorOff = 0,
    indicatorFailed = 1,
    indicatorIdle = 2,
    indicatorBusy = 3,
    indicatorBusyExtern = 6
};

}  // namespace

// The result is the negated divisor as an 8-bit two's complement number, and adding baud / 2 first
// rounds it to the nearest. For 9,600 baud the divisor is 96 and the byte 0xA0; for 19,200 they
// are 48 and 0xD0. The baud rate must not be zero.
uint8_t Pellan::speedByte(uint32_t baud) { return uint8_t(-int((baud / 2 + 921600) / baud)); }

void Pellan::send(const uint8_t* bytes, uint16_t count)
{
    if (serialPort.writeBytes(bytes, count) != serialOk) throw CommsException(swNoCardReader);
}

void Pellan::sendFrame(uint8_t type, const uint8_t* data, uint8_t n)
{
    std::vector<uint8_t> frame{0x00, type, n};
    // The check byte is the XOR of the data alone, without type or length, so a one-byte command
    // is its own check: cmdWake goes out as 00 4B 01 96 96.
    uint8_t check = 0;
    for (uint8_t i = 0; i < n; ++i) {
        frame.push_back(data[i]);
        check ^= data[i];
    }
    frame.push_back(check);
    send(frame.data(), uint16_t(frame.size()));
}

void Pellan::sendCommand(uint8_t command) { sendFrame(typeCommand, &command, 1); }

uint8_t Pellan::controllerByte(uint32_t timeout)
{
    uint8_t b = 0;
    if (serialPort.readByte(&b, timeout) != serialOk) throw CommsException(swCardReaderError);
    return b;
}

void Pellan::cardEvent(uint8_t which)
{
    if (which == '0')
        cardRemoved();
    else if (which == '1')
        cardInserted();
    else
        throw CommsException(swCardReaderError);
}

void Pellan::waitFor(uint8_t wanted, uint32_t timeout)
{
    for (unsigned taken = 0;; ++taken) {
        // Each byte gets a fresh time-out, so without this count a controller that keeps sending
        // events would hold the wait for ever.
        if (taken == talkLimit) throw CommsException(swCardReaderError);
        const uint8_t b = controllerByte(timeout);
        // The wanted byte is tested first because a check byte may happen to equal '#' or 0x0F and
        // must then count as the answer, not as an event.
        if (b == wanted) return;
        if (b == eventMark) {
            cardEvent(controllerByte());
        } else if (b == removed) {
            cardRemoved();
            throw CommsException(cardState == cardPulled ? swCardPulled : swNoCardInReader);
        } else {
            throw CommsException(swCardReaderError);
        }
    }
}

void Pellan::waitAck(bool lenient)
{
    if (!lenient) return waitFor(ack, 1000);
    for (unsigned taken = 0;; ++taken) {
        uint8_t b = 0;
        if (taken == talkLimit || serialPort.readByte(&b, 1000) != serialOk) throw CommsException(swNoCardReader);
        if (b == ack) return;
        if (b == eventMark) {
            cardEvent(controllerByte());
        } else if (b == removed) {
            cardRemoved();
            throw CommsException(cardState == cardPulled ? swCardPulled : swNoCardInReader);
        }
    }
}

void Pellan::indicator(uint8_t code)
{
    const uint8_t c = uint8_t(code + 0x10);
    // Unlike the frames of sendFrame this one has no leading 0x00; with a single data byte the
    // check simply repeats it.
    const uint8_t frame[4] = {typeCommand, 0x01, c, c};
    send(frame, sizeof frame);
    waitAck();
}

void Pellan::setSpeed(uint32_t baud)
{
    // The speed is first handed over as a parameter and then committed, each step acknowledged.
    // The host's own port keeps the speed set in Open.
    const uint8_t d = speedByte(baud);
    sendFrame(typeParameters, &d, 1);
    waitAck();
    sendCommand(cmdCommitSpeed);
    waitAck();
}

void Pellan::Open()
{
    protocol.reset();
    if (serialPort.configurePort(19200, true, false) != serialOk) throw CommsException(swComPortBusy);
    serialPort.clearRts();
    serialPort.drain(100, 60);
    serialPort.purgeAll();

    sendCommand(cmdWake);
    // Bytes still arriving from before the wake command are skipped here; the strict waits that
    // follow would fail on them.
    waitAck(true);
    serialPort.pause(300);

    sendCommand(cmdIdentify);
    waitAck();
    waitFor('I', 1000);
    controllerByte();
    const uint8_t n = controllerByte();
    std::string text;
    uint8_t check = 0;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t b = controllerByte();
        text += char(b);
        check ^= b;
    }
    setOwnedName(text);
    waitFor(check, 1000);
    // sizeof counts the terminating zero, so 13 characters are compared. A shorter name compares
    // as unequal and leaves isExtern at 0.
    isExtern = text.compare(0, sizeof externName - 1, externName) == 0 ? 1 : 0;
    indicator(indicatorIdle);
}

void Pellan::configureController()
{
    // The settings are read, two of them changed and the first nine written back, so the other
    // seven keep the values the controller reported.
    setSpeed(protocol->baudRate);
    sendCommand(cmdReadConfiguration);
    waitAck();
    uint8_t block[15];
    for (uint8_t& b : block) b = controllerByte();
    uint8_t check = 0;
    // Three header bytes precede 0x0B = 11 settings bytes, and index 14 holds the XOR of those 11.
    for (int i = 3; i < 14; ++i) check ^= block[i];
    if (block[0] != 0x40 || block[1] != 0x08 || block[2] != 0x0B || block[14] != check)
        throw CommsException(swCardReaderError);
    uint8_t* configuration = block + 3;
    configuration[7] = 1;
    configuration[8] = protocol->protocolNumber == 0 ? 1 : 0;
    sendFrame(typeParameters, configuration, 9);
    waitAck();
    sendCommand(cmdCommitConfiguration);
    waitAck();
}

void Pellan::ResetCard()
{
    if (cardState == cardPulled)
        cardState = cardAbsent;
    else if (cardState == cardIsReset)
        cardState = cardPresent;
    setSpeed(9600);

    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint8_t request[2] = {0x00, resetRequest};
        send(request, 2);
        waitFor(resetRequest, 5000);
        const uint8_t c = controllerByte();
        if (c != atrFollows) {
            const uint8_t n = controllerByte();
            for (int i = 0; i <= n; ++i) controllerByte();
            continue;
        }
        const uint8_t n = controllerByte();
        if (n >= 34) throw CommsException(swBadATR);
        uint8_t check = 0;
        for (uint8_t i = 0; i < n; ++i) {
            atr[i] = controllerByte();
            check ^= atr[i];
        }
        if (controllerByte() != check) throw CommsException(swCardReaderError);
        atrLength = n;
        protocol.reset();
        parseAtr(atr, atrLength, protocol, this, true);
        if (protocol->baudRate != 9600) setSpeed(protocol->baudRate);
        protocol->reader = this;
        if (protocol->t1Offered) negotiatePts(protocol, 1u << 2);
        configureController();
        cardState = cardIsReset;
        return;
    }
    throw CommsException(swCardError);
}

void Pellan::CardStatus()
{
    if (cardState == cardPulled) cardState = cardAbsent;
    uint8_t b = 0;
    // pollByte does not wait, so the loop ends once the input is empty; only the digit after '#'
    // is waited for.
    for (unsigned taken = 0; serialPort.pollByte(&b) == serialOk; ++taken) {
        if (taken == talkLimit) throw CommsException(swCardReaderError);
        if (b != eventMark) continue;
        uint8_t which = 0;
        if (serialPort.readByte(&which, 1000) != serialOk) throw CommsException(swNoCardReader);
        cardEvent(which);
    }
    if (cardState == cardAbsent) throw CommsException(swNoCardInReader);
}

void Pellan::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    indicator(isExtern ? indicatorBusyExtern : indicatorBusy);
    try {
        protocol->Exchange(buffer, length, capacity);
    } catch (...) {
        try {
            indicator(indicatorFailed);
        } catch (const CommsException&) {
            // The exchange's own failure is the one to report.
        }
        throw;
    }
    indicator(indicatorIdle);
}

void Pellan::PowerDown()
{
    indicator(indicatorOff);
    if (isExtern) {
        sendCommand(cmdExternOff);
        waitAck(true);
    }
}

void Pellan::openCardTraffic(bool withNull)
{
    // T=0 transfers send the 0x00 before 'A'; T=1, raw and PTS transfers send 'A' alone.
    const uint8_t opening[2] = {0x00, cardTraffic};
    send(withNull ? opening : opening + 1, withNull ? 2 : 1);
    waitAck();
}

void Pellan::endCardTraffic()
{
    const uint8_t end = 0x00;
    send(&end, 1);
}

// A transfer that fails after the card traffic was opened still ends it, so that the
// controller takes the next command as a command and not as bytes for the card.
template <class Transfer>
void Pellan::inCardTraffic(bool withNull, Transfer transfer)
{
    checkNotPulled();
    // Opening stays outside the try block: if it is not acknowledged, no end byte is sent.
    openCardTraffic(withNull);
    try {
        transfer();
    } catch (...) {
        try {
            endCardTraffic();
        } catch (const CommsException&) {
        }
        throw;
    }
    endCardTraffic();
}

void Pellan::SendToCard(const uint8_t* bytes, uint16_t count) { send(bytes, count); }

uint8_t Pellan::ReadFromCard(uint32_t timeout)
{
    uint8_t b = 0;
    // Waits below 250 ms are raised to 250, and the port adds 60: a time-out of 100 gives the card
    // 310 ms.
    const uint8_t result = serialPort.readByte(&b, timeout < 250 ? 250 : timeout);
    if (result != serialOk) throw CommsException(swCardTimedOut);
    return b;
}

void Pellan::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    inCardTraffic(true, [&] { t0Transfer(header, answer, timeout, Direction::none); });
}

void Pellan::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout)
{
    inCardTraffic(true, [&] { t0Transfer(command, answer, timeout, Direction::toCard); });
}

uint16_t Pellan::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    uint16_t n = 0;
    inCardTraffic(true, [&] { n = t0Transfer(header, answer, timeout, Direction::fromCard); });
    return n;
}

void Pellan::T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                     uint32_t firstTimeout, uint32_t nextTimeout)
{
    inCardTraffic(false, [&] { t1Block(block, length, receive, received, capacity, firstTimeout, nextTimeout); });
}

void Pellan::TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                         uint32_t firstTimeout, uint32_t nextTimeout)
{
    inCardTraffic(false, [&] { transmitRaw(bytes, count, receive, receiveLength, firstTimeout, nextTimeout); });
}

void Pellan::PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                         uint32_t firstTimeout, uint32_t nextTimeout)
{
    inCardTraffic(false, [&] { ptsExchange(request, length, answer, answerLength, firstTimeout, nextTimeout); });
}

void Pellan::FlushInput(uint32_t timeout)
{
    uint8_t b = 0;
    // Ends at the first read that fails, normally by time-out, or after talkLimit bytes; each byte
    // taken restarts the wait.
    for (unsigned taken = 0; taken < talkLimit && serialPort.readByte(&b, timeout) == serialOk; ++taken) {}
}

}  // namespace tessaline
