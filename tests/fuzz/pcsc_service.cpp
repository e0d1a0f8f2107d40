// The PC/SC service as the pcsc target's input plays it: a module with the client
// library's names that the executor loads through $QVPCSCLIB like the real one. One
// reader, "Fuzz Reader"; every call that reaches a card takes its return code and its
// answer from the script the target hands over with fuzzPcscScript. A reported length
// may say more than the caller's buffer holds (a service at fault); the bytes written
// never go past the buffer, as the real library's never do.
#include <winscard.h>

#include <cstring>

#include "FuzzSupport.h"

namespace tessaline {

namespace {

fuzz::Input script(nullptr, 0);

// Half the codes are success; the others are every code the executor tells apart and
// some it does not.
LONG resultCode()
{
    static const LONG codes[] = {
        1117,
        SCARD_F_WAITED_TOO_LONG,
        SCARD_E_TIMEOUT,
        SCARD_W_UNRESPONSIVE_CARD,
        SCARD_E_NO_MEMORY,
        SCARD_E_UNKNOWN_READER,
        SCARD_E_NO_SMARTCARD,
        SCARD_F_COMM_ERROR,
        SCARD_E_READER_UNAVAILABLE,
        SCARD_E_NO_SERVICE,
        SCARD_W_UNSUPPORTED_CARD,
        SCARD_W_REMOVED_CARD,
        SCARD_W_RESET_CARD,
        SCARD_E_INSUFFICIENT_BUFFER,
        SCARD_E_INVALID_HANDLE,
        SCARD_E_PROTO_MISMATCH,
        SCARD_E_SHARING_VIOLATION,
        SCARD_E_NOT_TRANSACTED,
        SCARD_F_INTERNAL_ERROR,
        -1,
        0x7FFFFFFF,
    };
    const uint8_t b = script.byte();
    return b < 0x80 ? SCARD_S_SUCCESS : codes[b % (sizeof codes / sizeof codes[0])];
}

DWORD word() { return DWORD(script.word()) << 16 | script.word(); }

// An answer of the script's length, written up to the buffer's size; the length the
// service reports is the script's own.
void answer(LPBYTE buffer, LPDWORD length)
{
    const DWORD room = buffer ? *length : 0;
    const fuzz::Bytes bytes = script.piece(258);
    if (buffer && !bytes.empty()) memcpy(buffer, bytes.data(), bytes.size() < room ? bytes.size() : room);
    *length = DWORD(bytes.size());
    if (script.byte() == 0xFF) *length = word();  // a length the bytes do not bear out
}

const char readers[] = "Fuzz Reader\0";

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

void fuzzPcscScript(const uint8_t* data, size_t size) { script = fuzz::Input(data, size); }

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    *context = 1;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }
LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR names, LPDWORD size)
{
    if (names) {
        if (*size < sizeof readers) return SCARD_E_INSUFFICIENT_BUFFER;
        memcpy(names, readers, sizeof readers);
    }
    *size = sizeof readers;
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count)
{
    const LONG code = resultCode();
    const DWORD event = word();
    for (DWORD i = 0; i < count; ++i) states[i].dwEventState = event;
    return code;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active)
{
    const LONG code = resultCode();
    *card = 5;
    const uint8_t protocol = script.byte();
    *active = protocol < 0x80 ? SCARD_PROTOCOL_T0 : protocol < 0xF0 ? SCARD_PROTOCOL_T1 : protocol;
    return code;
}

LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    const LONG code = resultCode();
    *state = script.byte() == 0xAB ? SCARD_ABSENT : SCARD_SPECIFIC;
    *protocol = SCARD_PROTOCOL_T0;
    answer(atr, atrLength);
    return code;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE received,
                   LPDWORD length)
{
    const LONG code = resultCode();
    answer(received, length);
    return code;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD) { return resultCode(); }

}  // extern "C"
