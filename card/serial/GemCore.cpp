#include "card/serial/GemCore.h"

#include "card/Atr.h"
#include "card/CardIoObserver.h"
#include "platform/StatusWords.h"
#include "card/T0.h"
#include "card/T1.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

constexpr uint8_t frameStart = 0x60;
constexpr uint8_t cmdPowerDown = 0x11;
constexpr uint8_t cmdCardStatus = 0x17;
constexpr uint8_t cmdT0Receive = 0x13;
constexpr uint8_t cmdT0Send = 0x14;
constexpr uint8_t cmdT1 = 0x15;

struct StatusMapping {
    uint8_t status;
    uint16_t statusWord;
};
// The reader's status bytes; 0xA1 and 0xA3 depend on the protocol, 0xF7 and 0xFB also
// mark the card as pulled.
constexpr StatusMapping statusTable[] = {
    {0x05, swResponseTooLong}, {0x1B, swResponseTooLong}, {0x10, swT1Error}, {0xA4, swT1Error},
    {0x12, swCommandTooLong},  {0x15, swCardNotReset},    {0x1D, swBadATR},  {0xA0, swBadATR},
    {0xA2, swCardTimedOut},    {0xE4, swT0Error},         {0xE5, swT0Error}, {0xF7, swCardPulled},
    {0xFB, swCardPulled},      {0xF8, swCardError},
};

}  // namespace

void GemCore::sendCommand(const uint8_t* bytes, uint16_t n)
{
    // The length travels as one byte and counts the command byte too, so T0SendData can carry at
    // most 249 data bytes: 1 + 5 + 249 = 255.
    if (n > 255) throw CommsException(swCommandTooLong);
    std::vector<uint8_t> frame;
    lrc = 0;
    putHex(frame, frameStart);
    putHex(frame, uint8_t(n));
    for (uint16_t i = 0; i < n; ++i) putHex(frame, bytes[i]);
    // The check is the exclusive-or of all bytes before it. For the one-byte command 0x17 it is
    // 0x60 ^ 0x01 ^ 0x17 = 0x76.
    putHex(frame, lrc);
    frame.push_back(etx);
    sendCharacters(frame);
}

void GemCore::checkStatus(uint8_t status)
{
    if (status == 0x00 || status == 0xE7) return;
    if (status == 0xA1 || status == 0xA3) {
        // The first power-up can fail before any protocol object exists, so there is nothing to
        // choose between T=0 and T=1.
        if (!protocol) throw CommsException(swCardError);
        throw CommsException(protocol->protocolNumber == 1 ? swT1Error : swT0Error);
    }
    for (const StatusMapping& m : statusTable)
        if (m.status == status) {
            // Recorded before the throw, so that later card commands fail at once without using
            // the line.
            if (m.statusWord == swCardPulled) cardState = cardPulled;
            throw CommsException(m.statusWord);
        }
    throw CommsException(swCardReaderError);
}

uint16_t GemCore::receive(uint8_t* answer, uint16_t maximum, uint32_t first, uint32_t next)
{
    uint8_t head[4];
    lrc = 0;
    readCharacters(head, 4, first, next);
    if (hexByte(head, true) != frameStart) throw CommsException(swCardReaderError);
    const uint16_t n = hexByte(head + 2, true);
    // The length includes the status byte, so even an answer without data has n = 1.
    if (n == 0) throw CommsException(swCardReaderError);
    // Two characters for each of the n bytes, two for the check and one for ETX: n = 7 leaves 17
    // characters to read.
    std::vector<uint8_t> rest(2 * n + 3);
    readCharacters(rest.data(), uint16_t(rest.size()), next, next);
    const uint8_t status = hexByte(rest.data(), true);
    for (uint16_t i = 1; i < n; ++i) {
        const uint8_t b = hexByte(&rest[2 * i], true);
        // Bytes past maximum are dropped but still decoded, since the check needs them. The full
        // length is returned, so the caller must compare it with its buffer.
        if (i - 1 < maximum) answer[i - 1] = b;
    }
    hexByte(&rest[2 * n], true);
    if (lrc != 0 || rest[2 * n + 2] != etx) throw CommsException(swCardReaderError);
    // The status is acted on only once the check and ETX have shown the frame to be whole.
    checkStatus(status);
    return uint16_t(n - 1);
}

void GemCore::Open()
{
    if (serialPort.configurePort(9600, false, true) != serialOk) throw CommsException(swComPortBusy);
    const uint8_t version[] = {0x22, 0x05, 0x3F, 0xE0, 0x10};
    sendCommand(version, sizeof version);
    uint8_t text[25];
    // The returned length may exceed the buffer, so it is cut to what was stored.
    const uint16_t n = std::min<uint16_t>(receive(text, sizeof text, 2000, 1000), sizeof text);
    setOwnedName(std::string(reinterpret_cast<const char*>(text), n));
}

void GemCore::ResetCard()
{
    if (cardState == cardPulled)
        cardState = cardAbsent;
    else if (cardState == cardIsReset)
        cardState = cardPresent;

    const uint8_t powerUp[] = {0x12, 0x21};
    sendCommand(powerUp, sizeof powerUp);
    const uint16_t n = receive(atr, sizeof atr, 5000, 1000);
    if (n < 2 || n > sizeof atr) throw CommsException(swBadATR);
    atrLength = n;
    atr[1] |= 0xF0;
    reportCardIo(atr, atrLength, cardIoAtr);

    const uint8_t statusCommand = cmdCardStatus;
    sendCommand(&statusCommand, 1);
    uint8_t status[6];
    if (receive(status, sizeof status, 5000, 1000) != 6 || (status[0] & 0x06) != 0x06)
        throw CommsException(swCardReaderError);

    protocol.reset();
    std::unique_ptr<Protocol> made;
    if (status[0] & 0x08) {
        made = std::make_unique<T1>(this);
        made->waitingIntegerT0 = 10;
        made->ifsc = status[4];
        made->bwi = status[5] >> 4;
        made->cwi = status[5] & 0x0F;
    } else {
        made = std::make_unique<T0>(this);
        made->waitingIntegerT0 = status[4];
        made->cwi = made->bwi = made->ifsc = 0;
    }
    made->fi = status[2] >> 4;
    made->di = status[2] & 0x0F;
    made->extraGuardTime = status[3];
    made->baudRate = baudRate(made->fi, made->di);
    made->Initialise();
    protocol = std::move(made);
    cardState = cardIsReset;
}

void GemCore::CardStatus()
{
    const uint8_t statusCommand = cmdCardStatus;
    sendCommand(&statusCommand, 1);
    uint8_t status[6];
    if (receive(status, sizeof status, 5000, 1000) != 6) throw CommsException(swCardReaderError);
    if (status[0] & 0x04) {
        // A reset card keeps its state; a pulled one becomes merely present and needs ResetCard
        // again.
        if (cardState != cardIsReset) cardState = cardPresent;
        return;
    }
    cardState = cardAbsent;
    throw CommsException(swNoCardInReader);
}

void GemCore::PowerDown()
{
    if (cardState != cardIsReset) return;
    const uint8_t command = cmdPowerDown;
    sendCommand(&command, 1);
    uint8_t none[1];
    // Nothing is stored, but the answer must be taken off the line or the next command would read
    // it as its own.
    receive(none, 0, 5000, 1000);
}

void GemCore::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    if (protocol->protocolNumber != 1) return protocol->Exchange(buffer, length, capacity);
    const T1& t1 = static_cast<const T1&>(*protocol);
    uint16_t received = 0;
    // The same buffer can hold command and answer because T1Block copies the command before
    // anything is received.
    T1Block(buffer, length, buffer, received, capacity, t1.blockWaitingMs, t1.characterWaitingMs);
    // An answer longer than the buffer was not kept whole.
    if (received > capacity) throw CommsException(swResponseTooLong);
    length = received;
}

// One card command through the reader, reported as the card sees it.
uint16_t GemCore::cardCommand(const uint8_t* bytes, uint16_t n, uint8_t* answer, uint16_t maximum, uint32_t first,
                              uint32_t next)
{
    if (cardState == cardPulled) throw CommsException(swCardPulled);
    // The first byte is the reader's own command code, which the card never sees.
    reportSent(bytes + 1, uint16_t(n - 1));
    sendCommand(bytes, n);
    const uint16_t count = receive(answer, maximum, first, next);
    reportReceived(answer, std::min(count, maximum));
    return count;
}

void GemCore::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    const uint8_t command[6] = {cmdT0Receive, header[0], header[1], header[2], header[3], 0};
    if (cardCommand(command, sizeof command, answer, 2, timeout, timeout) != 2) throw CommsException(swT0Error);
}

void GemCore::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout)
{
    std::vector<uint8_t> bytes{cmdT0Send};
    bytes.insert(bytes.end(), command, command + 5 + command[4]);
    if (cardCommand(bytes.data(), uint16_t(bytes.size()), answer, 2, timeout, timeout) != 2)
        throw CommsException(swT0Error);
}

uint16_t GemCore::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    const uint16_t le = t0DataCount(header[4]);
    const uint8_t command[6] = {cmdT0Receive, header[0], header[1], header[2], header[3], header[4]};
    const uint16_t n = cardCommand(command, sizeof command, answer, uint16_t(le + 2), timeout, timeout);
    if (n != 2 && n != le + 2) throw CommsException(le < 253 ? swT0Error : swResponseTooLong);
    return n;
}

void GemCore::T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                      uint32_t firstTimeout, uint32_t nextTimeout)
{
    std::vector<uint8_t> bytes{cmdT1};
    bytes.insert(bytes.end(), block, block + length);
    // May exceed capacity; Exchange checks for that.
    received = cardCommand(bytes.data(), uint16_t(bytes.size()), receive, capacity, firstTimeout, nextTimeout);
}

}  // namespace tessaline
