// The PC/SC service's client library, loaded at run time so that the executor starts
// and runs on machines without it. The entry points keep the library's own types
// (pcsc-lite's headers): on 64-bit Linux DWORD and LONG are 8 bytes wide and the
// SCARD_* codes are positive longs, so callers compare with the macros only.
#pragma once

#include <cstdint>
#include <winscard.h>

namespace tessaline {

struct PcscEntryPoints {
    decltype(&::SCardEstablishContext) SCardEstablishContext = nullptr;
    decltype(&::SCardReleaseContext) SCardReleaseContext = nullptr;
    void* SCardSetAttrib = nullptr;  // looked up so a library without it is refused; never called
    void* SCardGetAttrib = nullptr;  // the same
    decltype(&::SCardListReaders) SCardListReaders = nullptr;
    void* SCardReconnect = nullptr;  // the same
    decltype(&::SCardDisconnect) SCardDisconnect = nullptr;
    decltype(&::SCardConnect) SCardConnect = nullptr;
    decltype(&::SCardTransmit) SCardTransmit = nullptr;
    decltype(&::SCardGetStatusChange) SCardGetStatusChange = nullptr;
    decltype(&::SCardStatus) SCardStatus = nullptr;
    const SCARD_IO_REQUEST* t0Pci = nullptr;  // the data export g_rgSCardT0Pci
    const SCARD_IO_REQUEST* t1Pci = nullptr;  // g_rgSCardT1Pci
};

// Loads the library named by $QVPCSCLIB, else "libpcsclite.so.1", and looks up the 13
// names in their fixed order. False, with the library unloaded again, when it does not
// load or lacks one of them. Callers load once per process.
bool loadPcscLibrary(PcscEntryPoints& entries);

// The service calls the executor makes. pcsc-lite waits for the daemon without any limit,
// and the daemon waits for a reader's driver the same way: a card that never finishes its
// answer (a virtual reader's card answering nothing) leaves the caller waiting for ever,
// and a daemon that stopped (SIGSTOP, a debugger) leaves every call waiting, the first
// SCardEstablishContext included. Every call therefore runs on one worker thread of the
// process, and the caller waits for it with a time limit; past it the caller gets
// SCARD_E_TIMEOUT. The client library holds the context's lock for the whole call (and
// its process-wide lock while it waits for that one), so once a call overran, the one
// context is unusable: every later call answers SCARD_E_TIMEOUT at once without touching
// the library, and the worker is left behind, detached, for the process end to take
// away. A handed-over call's arguments and results travel in memory the worker owns, so
// a call that returns after its caller gave up writes nowhere else. One instance per
// process, used from one thread, never freed.
class PcscCalls {
public:
    explicit PcscCalls(const PcscEntryPoints& entries);

    LONG establishContext(SCARDCONTEXT& context);
    LONG releaseContext(SCARDCONTEXT context);
    // names null: the size needed only.
    LONG listReaders(SCARDCONTEXT context, char* names, DWORD& size);
    // Time-out 0, current state unaware; the reader's event state comes back.
    LONG getStatusChange(SCARDCONTEXT context, const char* reader, DWORD& eventState);
    LONG connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols, SCARDHANDLE& card,
                 DWORD& activeProtocol);
    // atrLength: the size of atr in, the ATR's length out.
    LONG status(SCARDHANDLE card, DWORD& state, DWORD& protocol, uint8_t* atr, DWORD& atrLength);
    // cardWaitMs: how long the card itself may take (the protocol's waiting time); the
    // limit is that plus the service's allowance. answerLength: capacity in, count out.
    LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const uint8_t* command, DWORD length, uint8_t* answer,
                  DWORD& answerLength, uint32_t cardWaitMs);
    LONG disconnect(SCARDHANDLE card, DWORD disposition);

    // A call overran its limit: the service is out of reach for the rest of the process.
    bool stuck() const { return isStuck; }

    // The service's allowance on top of the card's own time, in ms: generous for a slow
    // card behind a real reader (waiting-time extensions, key generation); tests may
    // shorten it with $QVPCSCTESTLIMIT (ms, only a smaller value counts).
    static constexpr uint32_t serviceAllowanceMs = 60000;
    static uint32_t allowanceMs();
    // The limit of the calls the daemon answers from its own records (context, reader
    // list, reader and card status), which wait for no reader: a daemon that has not
    // answered them by then is not answering. A shorter test limit counts here too.
    static constexpr uint32_t recordsAllowanceMs = 10000;
    static uint32_t recordsLimitMs();

    struct Job;  // one call's arguments and results, owned by the worker

private:
    // SCARD_S_SUCCESS when a call can be handed over (the worker started on first use).
    LONG prepare();
    LONG run(uint64_t limitMs);

    const PcscEntryPoints& entries;
    Job* job = nullptr;  // made with the worker, left to it when it is stuck
    bool started = false;
    bool isStuck = false;
};

}  // namespace tessaline
