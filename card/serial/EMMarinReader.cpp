#include "card/serial/EMMarinReader.h"

#include "card/Atr.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

constexpr uint8_t controlReset = 0xDF;
constexpr uint8_t controlRelease = 0x9B;
constexpr uint8_t controlHighSpeed = 0x13;
constexpr uint8_t controlPowerUp = 0x57;
constexpr char readerName[] = "EM-Marin EMSK4600";
// Also the size of the echo buffer in sendChunk, so no chunk may be longer.
constexpr uint16_t longestChunk = 16;

}  // namespace

void EMMarinReader::lineTo(uint32_t baud)
{
    if (serialPort.configureCardLine(baud) != serialOk) throw CommsException(swComPortBusy);
}

void EMMarinReader::control(uint8_t b)
{
    if (serialPort.writeByte(b) != serialOk) throw CommsException(swNoCardReader);
}

// The echo has to be read off before the card's answer, which arrives on the same line. A missing
// echo gives swCardTimedOut, a different one swCardReaderError.
void EMMarinReader::sendChunk(const uint8_t* bytes, uint16_t count)
{
    if (serialPort.writeBytes(bytes, count) != serialOk) throw CommsException(swNoCardReader);
    uint8_t echo[longestChunk];
    const uint8_t result = serialPort.readBytes(echo, count, 250, 250);
    if (result == serialOk && memcmp(echo, bytes, count) == 0) return;
    // What is left of a failed echo must not be taken for the next command's.
    serialPort.purgeReceive();
    throw CommsException(result == serialOk ? swCardReaderError : swCardTimedOut);
}

// The reader echoes every byte: chunks of at most 16, and the last byte always alone.
void EMMarinReader::SendToCard(const uint8_t* bytes, uint16_t count)
{
    if (count && parityErrorPending) {
        // Cleared before sending, so the wrong parity is used for one byte even if that byte
        // fails.
        parityErrorPending = 0;
        if (serialPort.setParity(1) != serialOk) throw CommsException(swComPortBusy);
        // Even parity comes back whatever the echo was: the odd parity is for one byte.
        try {
            sendChunk(bytes, 1);
        } catch (const CommsException&) {
            serialPort.setParity(2);
            throw;
        }
        if (serialPort.setParity(2) != serialOk) throw CommsException(swComPortBusy);
        ++bytes;
        --count;
    }
    // 40 bytes go as 16, 16, 7 and 1. Exactly 16 do not enter this loop and go as 15 and 1, which
    // keeps the last byte alone.
    while (count > longestChunk) {
        sendChunk(bytes, longestChunk);
        bytes += longestChunk;
        count = uint16_t(count - longestChunk);
    }
    if (count > 1) {
        sendChunk(bytes, uint16_t(count - 1));
        bytes += count - 1;
        count = 1;
    }
    if (count == 1) sendChunk(bytes, 1);
}

uint8_t EMMarinReader::ReadFromCard(uint32_t timeout)
{
    uint8_t b = 0;
    if (serialPort.readByte(&b, std::max(timeout, 250u)) != serialOk) throw CommsException(swCardTimedOut);
    return b;
}

// With the reader attached, CTS must be off while RTS is set and on while it is cleared. Testing
// both levels tells it from an open port, where CTS would not follow.
void EMMarinReader::presenceProbe()
{
    serialPort.setRts();
    serialPort.setDtr();
    if (serialPort.cts()) throw CommsException(swNoCardReader);
    serialPort.clearRts();
    if (!serialPort.cts()) throw CommsException(swNoCardReader);
    serialPort.setRts();
    serialPort.clearDtr();
}

void EMMarinReader::resetController()
{
    // The control byte is sent at 115200 baud, and the line returns to 9600 once DSR shows that
    // the controller has restarted.
    lineTo(115200);
    serialPort.setRts();
    serialPort.setDtr();
    control(controlReset);
    for (int i = 0; i < 100; ++i) {
        serialPort.pause(10);
        if (!serialPort.dsr()) continue;
        serialPort.clearDtr();
        highSpeed = 0;
        lineTo(9600);
        uint8_t ignored;
        // Takes away a byte the controller may send after its restart. The result is not looked
        // at, as silence is fine too.
        serialPort.readByte(&ignored, 250);
        return;
    }
    throw CommsException(swCardReaderError);
}

void EMMarinReader::releaseController()
{
    // DSR off means that the controller is already released. Otherwise the loop below waits for
    // DSR to drop, the reverse of resetController.
    if (!serialPort.dsr()) return;
    if (!highSpeed) lineTo(115200);
    serialPort.setRts();
    serialPort.clearDtr();
    control(controlRelease);
    for (int i = 0; i < 100; ++i) {
        serialPort.pause(10);
        if (serialPort.dsr()) continue;
        // Returns to the speed used before the call; in high speed the line was at 115200 already.
        if (!highSpeed) lineTo(9600);
        return;
    }
    throw CommsException(swCardReaderError);
}

void EMMarinReader::switchToHighSpeed()
{
    // A second call sends nothing, because the controller has already been switched.
    if (highSpeed) return;
    lineTo(115200);
    serialPort.clearRts();
    serialPort.clearDtr();
    control(controlHighSpeed);
    serialPort.pause(10);
    serialPort.setRts();
    serialPort.clearDtr();
    // Set last, so that a failed control byte does not leave the flag claiming a speed that was
    // not reached.
    highSpeed = 1;
}

void EMMarinReader::Open()
{
    // The old protocol object belongs to an earlier card session; ResetCard makes a new one.
    protocol.reset();
    lineTo(9600);
    presenceProbe();
    serialPort.drain(50, 50);
    highSpeed = 0;
    setBorrowedName(readerName, sizeof readerName - 1);
    parityErrorPending = 0;
}

void EMMarinReader::ResetCard()
{
    if (cardState == cardPulled)
        cardState = cardAbsent;
    else if (cardState == cardIsReset)
        cardState = cardPresent;
    CardStatus();

    resetController();
    serialPort.pause(10);
    releaseController();
    serialPort.pause(10);

    serialPort.clearRts();
    serialPort.setDtr();
    control(controlPowerUp);
    uint16_t n = 0;
    for (;;) {
        if (n == sizeof atr) throw CommsException(swBadATR);
        atr[n++] = ReadFromCard(1000);
        if (validAtr(atr, n)) break;
    }
    atrLength = n;

    serialPort.setRts();
    serialPort.clearDtr();
    protocol.reset();
    parseAtr(atr, atrLength, protocol, this, true);
    protocol->reader = this;
    serialPort.pause(20);
    negotiatePts(protocol, 1u << 8);

    if (protocol->baudRate == 115200) {
        switchToHighSpeed();
        if (protocol->protocolNumber == 1) {
            const uint8_t ifsRequest[5] = {0x00, 0xC1, 0x01, 0x0B, 0xCB};
            uint8_t answer[5];
            uint16_t wanted = sizeof answer;
            TransmitRaw(ifsRequest, sizeof ifsRequest, answer, wanted, 200, 200);
        }
    }
    cardState = cardIsReset;
}

void EMMarinReader::CardStatus()
{
    if (serialPort.carrierDetect()) {
        // A reset card stays marked as reset while the carrier line is on.
        if (cardState != cardIsReset) cardState = cardPresent;
        return;
    }
    cardState = cardAbsent;
    throw CommsException(swNoCardInReader);
}

void EMMarinReader::PowerDown()
{
    // With nameLength 0 no control byte is sent, and just the two lines are dropped.
    if (nameLength != 0) resetController();
    serialPort.clearRts();
    serialPort.clearDtr();
}

void EMMarinReader::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    // The protocol object is made by ResetCard and dropped by Open, so a successful ResetCard must
    // come first.
    protocol->Exchange(buffer, length, capacity);
}

void EMMarinReader::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    // The returned count is not needed: without data the answer is the two status bytes.
    t0Transfer(header, answer, timeout, Direction::none);
}

void EMMarinReader::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout)
{
    t0Transfer(command, answer, timeout, Direction::toCard);
}

uint16_t EMMarinReader::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    // The count includes SW1 SW2, so 16 data bytes return 18.
    return t0Transfer(header, answer, timeout, Direction::fromCard);
}

void EMMarinReader::T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received,
                            uint16_t capacity, uint32_t firstTimeout, uint32_t nextTimeout)
{
    // T1 sends its blocks through here, first and repeated ones alike, and checks the answer
    // itself.
    t1Block(block, length, receive, received, capacity, firstTimeout, nextTimeout);
}

void EMMarinReader::TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                                uint32_t firstTimeout, uint32_t nextTimeout)
{
    transmitRaw(bytes, count, receive, receiveLength, firstTimeout, nextTimeout);
}

void EMMarinReader::PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                                uint32_t firstTimeout, uint32_t nextTimeout)
{
    ptsExchange(request, length, answer, answerLength, firstTimeout, nextTimeout);
}

}  // namespace tessaline
