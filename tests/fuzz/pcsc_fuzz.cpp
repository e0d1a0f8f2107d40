// libFuzzer target: the PC/SC reader against a service whose return codes, reader and
// card states, ATRs and card answers (lengths included) are the fuzzer's input (the
// module pcsc_service.cpp, loaded through $QVPCSCLIB). Each run opens the reader,
// connects, asks for the card's status and sends up to three command APDUs through
// T=0 or T=1 as the ATR says, then disconnects: every step ends in an answer inside
// the buffer or a status word.
#include <dlfcn.h>

#include <cstdlib>

#include "FuzzSupport.h"
#include "card/pcsc/PcscReader.h"
#include "card/Protocol.h"
#include "platform/Exceptions.h"

namespace tessaline {

namespace {

void (*setScript)(const uint8_t*, size_t) = nullptr;

// Switching off may end in a status word too (the reader's answer to it).
void powerDown(ProcessorCardReader& reader)
{
    try {
        reader.PowerDown();
    } catch (const CommsException&) {
    }
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::enterWorkFolder(argc, argv);
    setenv("QVPCSCLIB", QV_FUZZ_PCSC_SERVICE, 1);
    void* service = dlopen(QV_FUZZ_PCSC_SERVICE, RTLD_NOW | RTLD_LOCAL);
    if (!service) std::abort();
    setScript = reinterpret_cast<void (*)(const uint8_t*, size_t)>(dlsym(service, "fuzzPcscScript"));
    if (!setScript || listReaders() != 1) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    std::vector<fuzz::Bytes> apdus(input.byte() % 4);
    for (fuzz::Bytes& apdu : apdus) apdu = input.piece(261);
    const fuzz::Bytes service = input.rest();
    setScript(service.data(), service.size());

    PcscReader reader(1);
    try {
        reader.Open();
        reader.ResetCard();
    } catch (const CommsException&) {
        powerDown(reader);
        return 0;
    }
    try {
        reader.CardStatus();
    } catch (const CommsException&) {
    }
    for (const fuzz::Bytes& apdu : apdus) {
        // The card-command paths give at least the four header bytes in a 300-byte buffer.
        if (apdu.size() < 4) continue;
        uint8_t buffer[300] = {};
        std::copy(apdu.begin(), apdu.end(), buffer);
        uint16_t length = uint16_t(apdu.size());
        try {
            reader.Exchange(buffer, length, sizeof buffer);
        } catch (const CommsException&) {
            break;
        }
        if (length > sizeof buffer) std::abort();
    }
    powerDown(reader);
    return 0;
}
