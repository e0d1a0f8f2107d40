#include "platform/PcscLibrary.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

// The same names and order as the service's library elsewhere, without the "A" suffix
// that marks the 8-bit text variants there: pcsc-lite has only those.
const char* const entryNames[13] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardSetAttrib", "SCardGetAttrib",
    "SCardListReaders",      "SCardReconnect",      "SCardDisconnect", "SCardConnect",
    "SCardTransmit",         "SCardGetStatusChange", "SCardStatus",    "g_rgSCardT0Pci",
    "g_rgSCardT1Pci",
};

template <typename Pointer>
void take(Pointer& slot, void* symbol)
{
    slot = reinterpret_cast<Pointer>(symbol);
}

} // namespace

bool loadPcscLibrary(PcscEntryPoints& entries)
{
    const char* name = getenv("QVPCSCLIB");
    if (!name || !*name)
        name = "libpcsclite.so.1";
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;

    void* symbols[13];
    for (int i = 0; i < 13; ++i) {
        symbols[i] = dlsym(library, entryNames[i]);
        if (!symbols[i]) {
            dlclose(library);
            entries = PcscEntryPoints();
            return false;
        }
    }
    take(entries.SCardEstablishContext, symbols[0]);
    take(entries.SCardReleaseContext, symbols[1]);
    entries.SCardSetAttrib = symbols[2];
    entries.SCardGetAttrib = symbols[3];
    take(entries.SCardListReaders, symbols[4]);
    entries.SCardReconnect = symbols[5];
    take(entries.SCardDisconnect, symbols[6]);
    take(entries.SCardConnect, symbols[7]);
    take(entries.SCardTransmit, symbols[8]);
    take(entries.SCardGetStatusChange, symbols[9]);
    take(entries.SCardStatus, symbols[10]);
    take(entries.t0Pci, symbols[11]);
    take(entries.t1Pci, symbols[12]);
    // Loaded for good: the process keeps the library until it ends.
    return true;
}
