// libFuzzer target: the command message as the stand-in debugger (qvcard) reads it from
// the shared block: any request code, link byte, raw data length and data, one message
// after another, answered by the simulated reader with the stand-in card in its slot.
// Whatever the message says, the answer stays inside the block's data area.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/LinkBlock.h"
#include "debuglink/SimulatedReader.h"
#include "platform/IpcEvent.h"
#include "sim/TessalineCard.h"
#include "tools/qvcard/CardSlot.h"

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Names of our own, so that a run never meets a debugger session of anyone else.
    setenv("QVLINKTAG", ("fuzz" + std::to_string(getpid())).c_str(), 1);
    fuzz::enterWorkFolder(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SharedMemory block;
    static NamedEvent portEvent;
    if (!block.view) {
        block.Open(LinkBlock::name, LinkBlock::size);
        char name[64];
        std::snprintf(name, sizeof name, portEventFormat, 201);
        if (portEvent.create(name) != 0) std::abort();
    }
    // Files the card made for an earlier input are gone: an input's outcome is its own, and
    // listings do not grow with the run.
    fuzz::clearWorkFolder();
    fuzz::Input input(data, size);
    TessalineCard card;
    card.setFileRoot(fuzz::workFolder() / "card");
    const SlotSettings settings;
    const std::atomic<bool> stopping{false};
    CardSlot slot(card, settings, stopping);
    SimulatedReader reader(201, slot);
    while (!input.empty()) {
        const uint8_t code = input.byte();
        {
            BlockLock lock(block);
            block.view[LinkBlock::messageCode] = code;
            block.view[LinkBlock::linkByte] = input.byte();
            block.view[LinkBlock::requestPending] = 1;
            const uint32_t length = uint32_t(input.word()) << 16 | input.word();
            std::memcpy(block.view + LinkBlock::dataLength, &length, 4);
            const fuzz::Bytes bytes = input.piece(LinkBlock::dataCapacity);
            std::copy(bytes.begin(), bytes.end(), block.view + LinkBlock::data);
        }
        if (!portEvent.set() || !reader.serveOne(0)) std::abort();
        BlockLock lock(block);
        uint32_t answered;
        std::memcpy(&answered, block.view + LinkBlock::dataLength, 4);
        // A parity-error request carries no data either way, and a code that is no request
        // is not answered: their length is left as it was.
        if (code < vrmGenerateParityError && answered > LinkBlock::dataCapacity) std::abort();
    }
    return 0;
}
