// The scripted PC/SC service of FakePcscService.h.
#include "support/FakePcscService.h"

#include <winscard.h>

#include <cstring>

using tessaline::FakePcscService;

namespace {

FakePcscService service;
constexpr SCARDHANDLE cardHandle = 41;
const char readers[] = "Fake Reader\0";

}  // namespace

extern "C" {

FakePcscService* fakePcscService() { return &service; }

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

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
    for (DWORD i = 0; i < count; ++i)
        states[i].dwEventState = SCARD_STATE_PRESENT | (service.connections ? SCARD_STATE_EXCLUSIVE : 0);
    return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active)
{
    if (service.heldElsewhere || service.connections) return SCARD_E_SHARING_VIOLATION;
    if (service.connectResult != SCARD_S_SUCCESS) return service.connectResult;
    service.connections = 1;
    *card = cardHandle;
    *active = service.activeProtocol;
    return SCARD_S_SUCCESS;
}

LONG SCardStatus(SCARDHANDLE card, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    if (card != cardHandle || !service.connections) return SCARD_E_INVALID_HANDLE;
    if (service.statusResult != SCARD_S_SUCCESS) return service.statusResult;
    if (*atrLength < service.atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    *state = SCARD_SPECIFIC;
    *protocol = service.activeProtocol;
    memcpy(atr, service.atr.data(), service.atr.size());
    *atrLength = DWORD(service.atr.size());
    return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE command, DWORD length, SCARD_IO_REQUEST*,
                   LPBYTE answer, LPDWORD answerLength)
{
    if (card != cardHandle || !service.connections) return SCARD_E_INVALID_HANDLE;
    service.transmissions.push_back({pci->dwProtocol, {command, command + length}, *answerLength});
    if (service.answers.empty()) return SCARD_E_NOT_TRANSACTED;
    const std::vector<unsigned char> next = service.answers.front();
    service.answers.pop_front();
    if (next.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
    memcpy(answer, next.data(), next.size());
    *answerLength = DWORD(next.size());
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD)
{
    if (card != cardHandle || !service.connections) return SCARD_E_INVALID_HANDLE;
    service.connections = 0;
    return SCARD_S_SUCCESS;
}

}  // extern "C"
