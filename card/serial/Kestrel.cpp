#include "card/serial/Kestrel.h"

#include "card/Atr.h"
#include "card/T0.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <cstring>
#include <string>

namespace tessaline {

namespace {

constexpr uint8_t stx = 0x02;
constexpr uint8_t address = 0x01;
constexpr uint8_t cmdInformation = 0x01;
constexpr uint8_t cmdSpeed = 0x03;
constexpr uint8_t cmdPowerUp = 0x80;
constexpr uint8_t cmdPowerDown = 0x81;
constexpr uint8_t cmdT0 = 0xA0;
constexpr uint8_t cmdT1 = 0xA1;
constexpr uint16_t longestAnswer = 512;

}  // namespace

void Kestrel::sendCommand(uint8_t command, const uint8_t* data, uint16_t n)
{
    std::vector<uint8_t> frame{stx};
    lrc = 0;
    putHex(frame, address);
    putHex(frame, command);
    // 0xFF in the length byte announces a two-byte length, so 255 itself must take the long form.
    // A length of 300 is sent as FF 01 2C.
    if (n > 254) {
        putHex(frame, 0xFF);
        putHex(frame, uint8_t(n >> 8));
        putHex(frame, uint8_t(n));
    } else {
        putHex(frame, uint8_t(n));
    }
    for (uint16_t i = 0; i < n; ++i) putHex(frame, data[i]);
    putHex(frame, lrc);
    frame.push_back(etx);
    sendCharacters(frame);
}

void Kestrel::applyEvent(uint16_t event)
{
    if (event == eventInserted) {
        // A new card does not clear cardPulled, so the loss of the earlier session is still
        // noticed by the next T=0 or T=1 command.
        if (cardState != cardPulled) cardState = cardPresent;
    } else {
        // Only the loss of a reset card counts as pulled, because only then is a session broken.
        cardState = cardState == cardIsReset ? cardPulled : cardAbsent;
    }
}

uint16_t Kestrel::receive(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next, uint16_t& status,
                          bool eventMode)
{
    for (unsigned frames = 0;; ++frames) {
        // Bounds the frames read in one call, so a stream of events cannot keep it waiting
        // forever.
        if (frames == talkLimit) throw CommsException(swCardReaderError);
        uint8_t head[13];
        lrc = 0;
        // In event mode the STX has been taken from the line already.
        const uint16_t headLength = eventMode ? 8 : 9;
        readCharacters(head, headLength, first, next);
        const uint8_t* c = head;
        if (!eventMode && *c++ != stx) throw CommsException(swCardReaderError);
        if (hexByte(c, false) != address) throw CommsException(swCardReaderError);
        status = uint16_t(hexByte(c + 2, false) << 8 | hexByte(c + 4, false));
        uint16_t n = hexByte(c + 6, false);
        if (n == 0xFF) {
            readCharacters(head + headLength, 4, next, next);
            n = uint16_t(hexByte(head + headLength, false) << 8 | hexByte(head + headLength + 2, false));
        }
        // Checked before the buffer is sized and read, so a wrong length cannot make the host wait
        // for a huge frame.
        if (n > longestAnswer) throw CommsException(swResponseTooLong);

        std::vector<uint8_t> rest(2 * n + 3);
        readCharacters(rest.data(), uint16_t(rest.size()), next, next);
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t b = hexByte(&rest[2 * i], false);
            // With maximum 0 nothing is written, which lets CardStatus pass a null answer.
            if (i < maximum) answer[i] = b;
        }
        hexByte(&rest[2 * n], false);
        if (lrc != 0 || rest[2 * n + 2] != etx) throw CommsException(swCardReaderError);

        const bool event = status == eventInserted || status == eventRemoved;
        if (event && n != 0) throw CommsException(swCardReaderError);
        if (eventMode) {
            if (!event) throw CommsException(swCardReaderError);
            applyEvent(status);
            return 0;
        }
        if (!event) return n;
        applyEvent(status);
        // During an exchange the removal ends the wait for an answer; otherwise the loop goes on
        // to the next frame.
        if (status == eventRemoved && busy) throw CommsException(swCardPulled);
    }
}

uint16_t Kestrel::receiveAnswer(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next)
{
    uint16_t status = 0;
    const uint16_t n = receive(answer, maximum, first, next, status);
    switch (status) {
    case 0x9000:
    case 0x9001: return n;
    case statusNoCard:
        // The same status means two things: without a reset card the reader is simply empty, with
        // one the card has been taken away in mid-session.
        if (cardState != cardIsReset) {
            cardState = cardAbsent;
            throw CommsException(swNoCardInReader);
        }
        [[fallthrough]];
    case statusCardRemoved: cardState = cardPulled; throw CommsException(swCardPulled);
    case statusCardTimedOut: throw CommsException(swCardTimedOut);
    case statusPtsError: throw CommsException(swPTSError);
    default: throw CommsException(swCardReaderError);
    }
}

void Kestrel::Open()
{
    // DTR is lowered and old characters are thrown away before the port is set up, so that the
    // first frame read can be the greeting.
    serialPort.clearDtr();
    serialPort.pause(100);
    serialPort.purgeAll();
    if (serialPort.configurePort(9600, false, true) != serialOk) throw CommsException(swComPortBusy);

    busy = 0;
    uint8_t greeting[2];
    uint16_t status = 0;
    uint16_t n = 0;
    try {
        n = receive(greeting, sizeof greeting, 2000, 1000, status);
    } catch (const CommsException& e) {
        // No card is involved yet, so silence here means that the reader is missing.
        throw CommsException(e.statusWord == swCardTimedOut ? swNoCardReader : e.statusWord);
    }
    if (status != statusGreeting || n != 1 || greeting[0] != 0x12) throw CommsException(swCardReaderError);

    serialPort.pause(50);
    cardState = cardAbsent;
    const uint8_t speed[2] = {0x00, 0x02};
    sendCommand(cmdSpeed, speed, 2);
    uint8_t none[1];
    if (receiveAnswer(none, 0, 1000, 1000) != 0) throw CommsException(swCardReaderError);
    // The port changes speed only after the answer to the speed command has been read at 9600.
    if (serialPort.configurePort(28800, false, true) != serialOk) throw CommsException(swComPortBusy);

    sendCommand(cmdInformation, nullptr, 0);
    uint8_t information[21];
    if (receiveAnswer(information, sizeof information, 1000, 1000) != 16) throw CommsException(swCardReaderError);
    // The lowest bit of the last of the 16 bytes gives the starting state; from here on events
    // keep it current.
    cardState = information[15] & 1 ? cardPresent : cardAbsent;

    std::string text = "Kestrel";
    // The name is padded to 11 characters, so the reader's ten always start at the same column and
    // the whole is 21 long.
    text.resize(11, ' ');
    text.append(reinterpret_cast<const char*>(information), 10);
    setOwnedName(text);
}

void Kestrel::CardStatus()
{
    // Must come before the events are drained: applyEvent ignores an insertion while the state is
    // pulled, but turns absent into present.
    if (cardState == cardPulled) cardState = cardAbsent;
    busy = 0;
    uint8_t b;
    for (unsigned events = 0; serialPort.pollByte(&b) == serialOk; ++events) {
        // The polled byte is consumed, so it has to be the STX of an event, and receive is told
        // not to expect another.
        if (b != stx || events == talkLimit) throw CommsException(swCardReaderError);
        uint16_t status = 0;
        receive(nullptr, 0, 1000, 1000, status, true);
    }
    if (cardState == cardAbsent) throw CommsException(swNoCardInReader);
}

void Kestrel::PowerDown()
{
    busy = 0;
    if (cardState == cardIsReset) {
        sendCommand(cmdPowerDown, nullptr, 0);
        uint8_t none[1];
        receiveAnswer(none, 0, 1000, 1000);
    }
}

void Kestrel::ResetCard()
{
    CardStatus();
    busy = 0;
    if (cardState == cardIsReset) {
        sendCommand(cmdPowerDown, nullptr, 0);
        uint8_t none[1];
        receiveAnswer(none, 0, 1000, 1000);
        cardState = cardPresent;
    }
    sendCommand(cmdPowerUp, nullptr, 0);
    const uint16_t n = receiveAnswer(atr, sizeof atr, 5000, 1000);
    // An answer longer than the buffer was not kept whole.
    if (n > sizeof atr) throw CommsException(swBadATR);
    atrLength = n;
    protocol.reset();
    parseAtr(atr, atrLength, protocol, this, true);
    protocol->reader = this;
    cardState = cardIsReset;
}

void Kestrel::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    busy = 1;
    protocol->Exchange(buffer, length, capacity);
}

// One T=0 command through the reader; the count of answer bytes.
uint16_t Kestrel::t0Command(const uint8_t* apdu, uint16_t count, uint8_t* answer, uint16_t maximum, uint32_t timeout)
{
    if (cardState == cardPulled) throw CommsException(swCardPulled);
    reportSent(apdu, count);
    sendCommand(cmdT0, apdu, count);
    const uint16_t n = receiveAnswer(answer, maximum, timeout, timeout);
    // n is the full answer length, so the report is cut to the bytes really stored.
    reportReceived(answer, n < maximum ? n : maximum);
    return n;
}

void Kestrel::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    // The reader takes four header bytes, the count to send, any data, then the count to receive;
    // here both counts are zero.
    const uint8_t apdu[6] = {header[0], header[1], header[2], header[3], 0, 0};
    if (t0Command(apdu, sizeof apdu, answer, 2, timeout) != 2) throw CommsException(swT0Error);
}

void Kestrel::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout)
{
    const uint16_t lc = command[4];
    std::vector<uint8_t> apdu(command, command + 5 + lc);
    // The closing zero is the receive count. With lc = 255 the command has 261 bytes, and
    // sendCommand uses the long length form.
    apdu.push_back(0);
    if (t0Command(apdu.data(), uint16_t(apdu.size()), answer, 2, timeout) != 2) throw CommsException(swT0Error);
}

uint16_t Kestrel::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    const uint16_t le = t0DataCount(header[4]);
    const uint8_t apdu[6] = {header[0], header[1], header[2], header[3], 0, header[4]};
    const uint16_t n = t0Command(apdu, sizeof apdu, answer, le + 2, timeout);
    if (n != 2 && n != le + 2) throw CommsException(swT0Error);
    return n;
}

void Kestrel::T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                      uint32_t firstTimeout, uint32_t nextTimeout)
{
    if (cardState == cardPulled) throw CommsException(swCardPulled);
    reportSent(block, length);
    sendCommand(cmdT1, block, length);
    // This is the full length and may exceed capacity, so the caller must compare the two before
    // using the block.
    received = receiveAnswer(receive, capacity, firstTimeout, nextTimeout);
    reportReceived(receive, received < capacity ? received : capacity);
}

}  // namespace tessaline
