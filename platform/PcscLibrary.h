// The PC/SC service's client library, loaded at run time so that the executor starts
// and runs on machines without it. The entry points keep the library's own types
// (pcsc-lite's headers): on 64-bit Linux DWORD and LONG are 8 bytes wide and the
// SCARD_* codes are positive longs, so callers compare with the macros only.
#pragma once

#include <winscard.h>

struct PcscEntryPoints {
    decltype(&::SCardEstablishContext) SCardEstablishContext = nullptr;
    decltype(&::SCardReleaseContext) SCardReleaseContext = nullptr;
    void* SCardSetAttrib = nullptr; // looked up so a library without it is refused; never called
    void* SCardGetAttrib = nullptr; // the same
    decltype(&::SCardListReaders) SCardListReaders = nullptr;
    void* SCardReconnect = nullptr; // the same
    decltype(&::SCardDisconnect) SCardDisconnect = nullptr;
    decltype(&::SCardConnect) SCardConnect = nullptr;
    decltype(&::SCardTransmit) SCardTransmit = nullptr;
    decltype(&::SCardGetStatusChange) SCardGetStatusChange = nullptr;
    decltype(&::SCardStatus) SCardStatus = nullptr;
    const SCARD_IO_REQUEST* t0Pci = nullptr; // the data export g_rgSCardT0Pci
    const SCARD_IO_REQUEST* t1Pci = nullptr; // g_rgSCardT1Pci
};

// Loads the library named by $QVPCSCLIB, else "libpcsclite.so.1", and looks up the 13
// names in their fixed order. False, with the library unloaded again, when it does not
// load or lacks one of them. Callers load once per process.
bool loadPcscLibrary(PcscEntryPoints& entries);
