#include "card/Atr.h"

#include "card/CardIoObserver.h"
#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "card/T0.h"
#include "card/T1.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

// Both tables are indexed by a half of TA1: the upper four bits here, the lower four in dTable. 0
// marks a value that baudRate refuses.
constexpr uint16_t fTable[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr uint8_t dTable[16] = {0, 1, 2, 4, 8, 16, 32, 0, 12, 20, 0, 0, 0, 0, 0, 0};

// One card version of the maker's own family answers with this and must not be moved
// to T=1 by PTS.
constexpr uint8_t noPtsAtr[24] = {0x3B, 0xFD, 0x13, 0x00, 0xFF, 0xC0, 0x80, 0x31, 0x80, 0x75, 'Q', 'V',
                                  '4',  '.',  '1',  ' ',  'R',  'S',  'A',  '-',  'A',  'E',  'S', 0xA3};

void badAtr() { throw CommsException(swBadATR); }

// Position after the interface bytes; tck set when a TCK must follow the historical bytes.
// Returns false when a TDi lies beyond the length.
bool walkInterfaceBytes(const uint8_t* atr, uint16_t length, uint16_t& position, bool& tck)
{
    // Starts after TS and T0. The upper half of T0, and then of each TDi, tells which of the next
    // TA, TB, TC and TD are present.
    uint16_t p = 2;
    tck = false;
    uint8_t y = atr[1];
    for (;;) {
        for (uint8_t bit = 0x10; bit <= 0x40; bit <<= 1)
            if (y & bit) ++p;
        if (!(y & 0x80)) break;
        // Only a missing TDi must be caught here, since it is read. A missing TA, TB or TC shows
        // up in validAtr, where the sum no longer equals the length.
        if (length <= p) return false;
        const uint8_t td = atr[p++];
        if (td & 0x0F) tck = true;
        y = td;
    }
    position = p;
    return true;
}

struct AtrParameters {
    // These values hold when the card does not send the byte in question.
    uint8_t fi = 1, di = 1, extraGuardTime = 0, waitingIntegerT0 = 10, cwi = 13, bwi = 4, ifsc = 32;
    uint8_t protocolFirst = 0;
    bool ta2Present = false;
    uint8_t ta2 = 0;
    bool anyProtocol = false;  // some TDi names a protocol other than T=0
    bool t1 = false;  // some TDi names T=1
};

void noteProtocol(AtrParameters& a, uint8_t t)
{
    if (t != 0) a.anyProtocol = true;
    if (t == 1) a.t1 = true;
}

// crcAllowed: the reader computes the T=1 error detection code, so CRC is as good as LRC.
AtrParameters readInterfaceBytes(const uint8_t* atr, bool crcAllowed)
{
    AtrParameters a;
    uint16_t p = 2;
    uint8_t y = atr[1];
    if (y & 0x10) {
        a.fi = atr[p] >> 4;
        a.di = atr[p] & 0x0F;
        ++p;
    }
    if (y & 0x20) ++p;
    if (y & 0x40) a.extraGuardTime = atr[p++];
    if (!(y & 0x80)) return a;

    y = atr[p++];
    a.protocolFirst = y & 0x0F;
    noteProtocol(a, y & 0x0F);
    if (y & 0x10) {
        a.ta2Present = true;
        a.ta2 = atr[p++];
        a.protocolFirst = a.ta2 & 0x0F;
    }
    if (y & 0x20) ++p;
    if (y & 0x40) a.waitingIntegerT0 = atr[p++];

    while (y & 0x80) {
        y = atr[p++];
        const bool forT1 = (y & 0x0F) == 1;
        noteProtocol(a, y & 0x0F);
        if (y & 0x10) {
            if (forT1) {
                a.ifsc = atr[p];
                if (a.ifsc == 0x00 || a.ifsc == 0xFF) badAtr();
            }
            ++p;
        }
        if (y & 0x20) {
            if (forT1) {
                a.bwi = atr[p] >> 4;
                a.cwi = atr[p] & 0x0F;
            }
            ++p;
        }
        if (y & 0x40) {
            // Error detection code: our T=1 engine computes only the LRC, so a first
            // protocol T=1 with CRC needs a reader that does its own.
            if (forT1 && (atr[p] > 1 || (atr[p] == 1 && a.protocolFirst == 1 && !crcAllowed))) badAtr();
            ++p;
        }
    }
    return a;
}

}  // namespace

bool validAtr(const uint8_t* atr, uint16_t length)
{
    if (length < 2) return false;
    uint16_t p = 0;
    bool tck = false;
    if (!walkInterfaceBytes(atr, length, p, tck)) return false;
    // The length must match exactly: 3B 02 14 50 has no interface bytes, so 2 + 2 historical bytes
    // + 0 = 4.
    return p + (atr[1] & 0x0F) + (tck ? 1 : 0) == length;
}

// length is the size of the whole answer on entry and the number of historical bytes on return.
// The result points into atr and lives no longer than it.
const uint8_t* historicalBytes(const uint8_t* atr, uint16_t& length)
{
    if (!validAtr(atr, length)) badAtr();
    uint16_t p = 0;
    bool tck = false;
    walkInterfaceBytes(atr, length, p, tck);
    length = atr[1] & 0x0F;
    return atr + p;
}

uint32_t baudRate(uint8_t fi, uint8_t di)
{
    const uint32_t f = fTable[fi & 0x0F];
    const uint32_t d = dTable[di & 0x0F];
    if (f == 0 || d == 0) badAtr();
    // Fi 1 and Di 1 give 3571200 / 372 = 9600; Di 4 stands for 8 and gives 76800.
    return d * 3571200 / f;
}

void parseAtr(const uint8_t* atr, uint16_t length, std::unique_ptr<Protocol>& slot, const ProcessorCardReader* reporter,
              bool checkTck, int readerProtocol)
{
    if (reporter) reporter->reportCardIo(atr, length, cardIoAtr);
    if (!validAtr(atr, length) || (atr[0] != 0x3B && atr[0] != 0x3F)) badAtr();
    const bool chosenByReader = readerProtocol != protocolFromAtr;
    const AtrParameters a = readInterfaceBytes(atr, chosenByReader);

    // A reader that runs another protocol than the kept object's (a service that chose
    // T=1 this time) gets an object for the protocol it runs.
    if (slot && chosenByReader && slot->protocolNumber != readerProtocol) slot.reset();
    if (slot) {
        // A later reset keeps the protocol chosen by the first one.
        if (slot->protocolNumber == 0 ? a.protocolFirst != 0 : !a.t1) badAtr();
    } else {
        const int number = chosenByReader ? readerProtocol : a.protocolFirst;
        if (number == 0)
            slot = std::make_unique<T0>(nullptr);
        else if (number == 1)
            slot = std::make_unique<T1>(nullptr);
        else
            badAtr();
        slot->fi = a.fi;
        slot->di = a.di;
        slot->extraGuardTime = a.extraGuardTime;
        slot->waitingIntegerT0 = a.waitingIntegerT0;
        slot->cwi = a.cwi;
        slot->bwi = a.bwi;
        slot->ifsc = a.ifsc;
    }
    slot->t1Offered = a.t1;

    // Bit 4 of TA2 clear: the specific mode runs at the speed of TA1 from the start.
    slot->baudRate = a.ta2Present && !(a.ta2 & 0x10) ? baudRate(a.fi, a.di) : 9600;

    if (a.anyProtocol && checkTck) {
        uint8_t x = 0;
        for (uint16_t i = 1; i < length; ++i) x ^= atr[i];
        if (x != 0) badAtr();
    }
    slot->Initialise();

    if (length == sizeof noPtsAtr && memcmp(atr, noPtsAtr, sizeof noPtsAtr) == 0) slot->t1Offered = 0;
}

namespace {

// Picks the fastest Di that the reader supports, bit n of supportedDi standing for Di n, without
// exceeding the card's. The tests follow the speeds 32, 20, 16, 12, 8, 4, 2 and not the numbers: a
// card with Di 8 (12) is not given Di 5 (16). The result 1 means normal speed.
uint8_t requestedDi(uint8_t a, uint16_t supportedDi)
{
    auto supports = [supportedDi](int di) { return (supportedDi >> di & 1) != 0; };
    if (supports(6) && a == 6) return 6;
    if (supports(9) && (a == 6 || a == 9)) return 9;
    if (supports(5) && a >= 5 && a != 8) return 5;
    if (supports(8) && a >= 5) return 8;
    for (uint8_t b = 4; b >= 2; --b)
        if (supports(b) && a >= b) return b;
    return 1;
}

void ptsError() { throw CommsException(swPTSError); }

}  // namespace

void negotiatePts(std::unique_ptr<Protocol>& slot, uint16_t supportedDi)
{
    // Any other rate was fixed through TA2 in parseAtr and leaves nothing to negotiate.
    if (slot->baudRate != 9600) return;
    uint8_t b = requestedDi(slot->di, supportedDi);
    // At normal speed an exchange is only worthwhile to move a T=0 slot to T=1.
    if (b == 1 && (slot->protocolNumber == 1 || !slot->t1Offered)) return;

    uint8_t request[4] = {0xFF, uint8_t(slot->t1Offered ? 0x01 : 0x00)};
    uint16_t length = 2;
    if (b >= 2) {
        request[1] |= 0x10;
        // Fi 1 in the upper half, the chosen Di in the lower. For T=1 and Di 4 the request is FF
        // 11 14 FA, the last byte being the XOR of the others.
        request[length++] = uint8_t(0x10 + b);
    }
    request[length] = 0;
    for (uint16_t i = 0; i < length; ++i) request[length] ^= request[i];
    ++length;

    uint8_t answer[4];
    uint16_t answerLength = sizeof answer;
    slot->reader->PtsExchange(request, length, answer, answerLength, 1000, 1000);
    // An answer as long as the request must repeat it exactly.
    if (answerLength == length) {
        if (memcmp(answer, request, length) != 0) ptsError();
    } else {
        // The card refuses the speed but may accept the protocol.
        if (answerLength != 3 || answer[0] != 0xFF || answer[1] != (request[1] & ~0x10) ||
            answer[2] != (answer[1] ^ 0xFF))
            ptsError();
        // The short answer, FF 01 FE for T=1, leaves the card at normal speed.
        b = 1;
    }

    if (slot->protocolNumber == 0 && (answer[1] & 0x01)) {
        // The new object takes over the reader and the parameters while the old one still exists;
        // the assignment to slot destroys the old one.
        auto t1 = std::make_unique<T1>(slot->reader);
        t1->copyParameters(*slot);
        slot = std::move(t1);
    }
    // Set only after the card has agreed, and before Initialise, as in parseAtr.
    slot->baudRate = baudRate(1, b);
    slot->Initialise();
}

}  // namespace tessaline
