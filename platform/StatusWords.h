// Every status word the executor itself produces. The card's own status words pass
// through to the program unchanged; these are the ones the executor puts in their place
// when a reader, a protocol or the encryption layer fails. SW1 is the high byte.
//
// One list feeds the named constants and the name lookup, so a value is written once.
// swDebuggerPidTaken is the debugger link's own: the process cannot take its participant
// number in the debugger session.
//
// The list lives beside CommsException (platform/Exceptions.h) rather than in card/: the
// session ciphers in crypto/ report their failures with it too, and card/ sits above crypto/.
#pragma once

#include <cstdint>

namespace tessaline {

#define QV_STATUS_WORDS(X)        \
    X(swCommandOK, 0x9000)        \
    X(swCommandTooLong, 0x6781)   \
    X(swResponseTooLong, 0x6782)  \
    X(swLcLeError, 0x6700)        \
    X(swNoCardReader, 0x6790)     \
    X(swCardReaderError, 0x6791)  \
    X(swNoCardInReader, 0x6792)   \
    X(swCardPulled, 0x6793)       \
    X(swT1Error, 0x6794)          \
    X(swCardError, 0x6795)        \
    X(swCardNotReset, 0x6796)     \
    X(swKeyNotLoaded, 0x6797)     \
    X(swPolyNotLoaded, 0x6798)    \
    X(swBadResponseCRC, 0x6799)   \
    X(swCardTimedOut, 0x679A)     \
    X(swTermOutOfMemory, 0x679B)  \
    X(swBadDesResponse, 0x679C)   \
    X(swInvalidComPort, 0x679D)   \
    X(swNoPcscDriver, 0x679F)     \
    X(swPcscReaderBusy, 0x67A0)   \
    X(swPcscError, 0x67A1)        \
    X(swComPortBusy, 0x67A2)      \
    X(swBadATR, 0x67A3)           \
    X(swT0Error, 0x67A4)          \
    X(swPTSError, 0x67A7)         \
    X(swDataOverrun, 0x67A8)      \
    X(swKeyTooShort, 0x6613)      \
    X(swUnknownAlgorithm, 0x6615) \
    X(swBadAesResponse, 0x67A9)   \
    X(swReservedINS, 0x6D80)      \
    X(swReservedCLA, 0x6E80)      \
    X(swDebuggerPidTaken, 0x67C5)

#define QV_STATUS_WORD_CONSTANT(name, value) inline constexpr uint16_t name = value;
QV_STATUS_WORDS(QV_STATUS_WORD_CONSTANT)
#undef QV_STATUS_WORD_CONSTANT

// The constant's name for a status word of the list, or nullptr for any other value
// (a card's own status word).
constexpr const char* statusWordName(uint16_t statusWord)
{
#define QV_STATUS_WORD_CASE(name, value) \
    if (statusWord == (value)) return #name;
    QV_STATUS_WORDS(QV_STATUS_WORD_CASE)
#undef QV_STATUS_WORD_CASE
    return nullptr;
}

// The two answers a card gives on success: 90 00, and 61 xx (more data waiting).
constexpr bool isSuccessStatus(uint8_t sw1, uint8_t sw2) { return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61; }

}  // namespace tessaline
