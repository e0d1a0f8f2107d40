// libFuzzer target: any answer-to-reset through the structure check, the historical
// bytes and the parser, and then the PTS exchange with a card whose answers are the
// rest of the input. Bad answers are refused with swBadATR and swPTSError; a slot that
// was filled always holds a protocol the reader can run.
#include <cstdlib>
#include <memory>

#include "FuzzCard.h"
#include "card/Atr.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    const uint16_t supportedDi = input.word();
    const fuzz::Bytes atr = input.piece(33);
    fuzz::FuzzCardReader reader(input);

    validAtr(atr.data(), uint16_t(atr.size()));
    try {
        uint16_t count = uint16_t(atr.size());
        const uint8_t* historical = historicalBytes(atr.data(), count);
        if (count > 0 && (historical < atr.data() || historical + count > atr.data() + atr.size())) std::abort();
    } catch (const CommsException& e) {
        if (e.statusWord != swBadATR) std::abort();
    }
    try {
        baudRate(atr.size() > 2 ? atr[2] >> 4 : 1, atr.size() > 2 ? atr[2] & 15 : 1);
    } catch (const CommsException& e) {
        if (e.statusWord != swBadATR) std::abort();
    }

    std::unique_ptr<Protocol> slot;
    try {
        parseAtr(atr.data(), uint16_t(atr.size()), slot, 0, flags & 1);
    } catch (const CommsException& e) {
        if (e.statusWord != swBadATR) std::abort();
        return 0;
    }
    if (!slot || slot->protocolNumber > 1) std::abort();
    slot->reader = &reader;
    try {
        negotiatePts(slot, supportedDi);
    } catch (const CommsException& e) {
        if (e.statusWord != swPTSError && e.statusWord != swCardTimedOut) std::abort();
    }
    if (!slot || slot->protocolNumber > 1 || slot->baudRate == 0) std::abort();
    // A second reset with the same answer is checked against the protocol made.
    try {
        slot->reader = nullptr;
        parseAtr(atr.data(), uint16_t(atr.size()), slot, 0, flags & 1);
    } catch (const CommsException& e) {
        if (e.statusWord != swBadATR) std::abort();
    }
    return 0;
}
