#include "platform/StatusWordMeanings.h"

#include "platform/StatusWords.h"

namespace tessaline {

namespace {

struct Meaning {
    uint16_t statusWord;
    const char* text;
};

// One line per word of the executor's list; the test beside the list checks none is
// missing.
const Meaning executorMeanings[] = {
    {swCommandOK, "command completed"},
    {swCommandTooLong, "the command is too long for the reader or the session"},
    {swResponseTooLong, "the response is too long"},
    {swLcLeError, "wrong length (Lc or Le)"},
    {swNoCardReader, "no card reader on this port"},
    {swCardReaderError, "the card reader failed"},
    {swNoCardInReader, "no card in the reader"},
    {swCardPulled, "the card was pulled out"},
    {swT1Error, "T=1 protocol error"},
    {swCardError, "the card's answer is wrong"},
    {swCardNotReset, "the card has not been reset"},
    {swKeyNotLoaded, "the session key is not loaded"},
    {swPolyNotLoaded, "the LFSR polynomials are not loaded"},
    {swBadResponseCRC, "the encrypted response's check value is wrong"},
    {swCardTimedOut, "the card did not answer in time"},
    {swTermOutOfMemory, "the terminal is out of memory"},
    {swBadDesResponse, "the DES-encrypted response is wrong"},
    {swInvalidComPort, "no such port, or it cannot be opened"},
    {swNoPcscDriver, "the PC/SC service cannot be reached"},
    {swPcscReaderBusy, "the PC/SC reader is in use by another program"},
    {swPcscError, "PC/SC error"},
    {swComPortBusy, "the serial port is in use by another program"},
    {swBadATR, "the answer-to-reset is invalid"},
    {swT0Error, "T=0 protocol error"},
    {swPTSError, "the protocol type selection failed"},
    {swDataOverrun, "more data than the buffer holds"},
    {swKeyTooShort, "the session key is too short"},
    {swUnknownAlgorithm, "the card names an unknown session algorithm"},
    {swBadAesResponse, "the AES-encrypted response is wrong"},
    {swReservedINS, "the instruction is reserved for the encrypted session"},
    {swReservedCLA, "the class is reserved for the encrypted session"},
    {swDebuggerPidTaken, "the debugger session's participant number is taken"},
};

// ISO 7816-4 words the executor does not make itself; a mask of 0xFF00 takes any SW2.
struct IsoMeaning {
    uint16_t statusWord;
    uint16_t mask;
    const char* text;
};

const IsoMeaning isoMeanings[] = {
    {0x6100, 0xFF00, "command completed, %u bytes waiting"},
    {0x6281, 0xFFFF, "warning: part of the returned data may be corrupted"},
    {0x6282, 0xFFFF, "warning: end of file or record reached before Le bytes"},
    {0x6283, 0xFFFF, "warning: selected file deactivated"},
    {0x6284, 0xFFFF, "warning: file control information not formatted"},
    {0x6200, 0xFF00, "warning: state of non-volatile memory unchanged"},
    {0x6300, 0xFFFF, "warning: state of non-volatile memory changed"},
    {0x6381, 0xFFFF, "warning: file filled up by the last write"},
    {0x63C0, 0xFFF0, "warning: counter %u (tries left)"},
    {0x6300, 0xFF00, "warning: state of non-volatile memory changed"},
    {0x6400, 0xFF00, "error: state of non-volatile memory unchanged"},
    {0x6581, 0xFFFF, "error: memory failure"},
    {0x6500, 0xFF00, "error: state of non-volatile memory changed"},
    {0x6600, 0xFF00, "security-related issue"},
    {0x6800, 0xFFFF, "functions in CLA not supported"},
    {0x6881, 0xFFFF, "logical channel not supported"},
    {0x6882, 0xFFFF, "secure messaging not supported"},
    {0x6800, 0xFF00, "functions in CLA not supported"},
    {0x6981, 0xFFFF, "command incompatible with file structure"},
    {0x6982, 0xFFFF, "security status not satisfied"},
    {0x6983, 0xFFFF, "authentication method blocked"},
    {0x6984, 0xFFFF, "referenced data invalidated"},
    {0x6985, 0xFFFF, "conditions of use not satisfied"},
    {0x6986, 0xFFFF, "command not allowed (no current EF)"},
    {0x6987, 0xFFFF, "expected secure messaging data objects missing"},
    {0x6988, 0xFFFF, "secure messaging data objects incorrect"},
    {0x6900, 0xFF00, "command not allowed"},
    {0x6A80, 0xFFFF, "incorrect parameters in the data field"},
    {0x6A81, 0xFFFF, "function not supported"},
    {0x6A82, 0xFFFF, "file not found"},
    {0x6A83, 0xFFFF, "record not found"},
    {0x6A84, 0xFFFF, "not enough memory space in the file"},
    {0x6A85, 0xFFFF, "Lc inconsistent with TLV structure"},
    {0x6A86, 0xFFFF, "incorrect parameters P1-P2"},
    {0x6A87, 0xFFFF, "Lc inconsistent with P1-P2"},
    {0x6A88, 0xFFFF, "referenced data not found"},
    {0x6A00, 0xFF00, "wrong parameters P1-P2"},
    {0x6B00, 0xFF00, "wrong parameters P1-P2"},
    {0x6C00, 0xFF00, "wrong length Le: %u bytes available"},
    {0x6D00, 0xFF00, "instruction code not supported or invalid"},
    {0x6E00, 0xFF00, "class not supported"},
    {0x6F00, 0xFF00, "no precise diagnosis"},
};

}  // namespace

std::string statusWordMeaning(uint16_t statusWord)
{
    for (const Meaning& m : executorMeanings)
        if (m.statusWord == statusWord) return std::string(statusWordName(statusWord)) + ": " + m.text;
    for (const IsoMeaning& m : isoMeanings) {
        if ((statusWord & m.mask) != m.statusWord) continue;
        std::string text = m.text;
        // 61 00 announces 256 bytes, as everywhere a transfer is sized.
        unsigned value = m.mask == 0xFFF0 ? statusWord & 0x0F : statusWord & 0xFF;
        if (value == 0 && m.statusWord == 0x6100) value = 256;
        if (const size_t at = text.find("%u"); at != std::string::npos) text.replace(at, 2, std::to_string(value));
        return text;
    }
    return "";
}

}  // namespace tessaline
