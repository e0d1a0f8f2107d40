// libFuzzer target: the reply area of the debugger link as the executor's virtual reader
// reads it. The debugger's side runs in a thread of this process with a card whose
// results and answers come from the input; after an answer is written the input may
// overwrite the result code, link byte and raw data length as well, the way a damaged
// or hostile debugger could. The executor resets the card (answer-to-reset, PTS), sends
// commands under the protocol it chose and asks for a parity error: every reply ends in
// data inside its buffers, a status word, or the executor's fatal message.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "platform/StatusWords.h"
#include "debuglink/Dbgshare.h"
#include "debuglink/LinkBlock.h"
#include "debuglink/SimulatedReader.h"
#include "debuglink/Virtrdr.h"
#include "platform/Exceptions.h"

namespace {

class FuzzDebuggerCard : public DebuggerCard {
public:
    explicit FuzzDebuggerCard(fuzz::Input& input) : input(input) {}
    uint8_t resetCard(std::vector<uint8_t>& atr) override
    {
        atr = input.piece(40);
        return result();
    }
    uint8_t command(const uint8_t*, size_t, std::vector<uint8_t>& answer) override
    {
        answer = input.piece(300);
        return result();
    }
    uint8_t parityError() override { return result(); }

private:
    // Mostly done; now and then another result, or any byte.
    uint8_t result()
    {
        const uint8_t choice = input.byte();
        if (choice < 0xC0) return vrmDone;
        if (choice < 0xE0) return choice & 1 ? vrmNoCard : vrmCardNotReset;
        return input.byte();
    }
    fuzz::Input& input;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QVLINKTAG", ("fuzz" + std::to_string(getpid())).c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SharedMemory block;
    if (!block.view) block.Open(LinkBlock::name, LinkBlock::size);
    fuzz::Input input(data, size);
    std::atomic<bool> ready{false}, stop{false};

    std::thread debugger([&] {
        try {
            FuzzDebuggerCard card(input);
            SimulatedReader simulated(201, card);
            simulated.observer = [&](const LinkMessage&) {
                const uint8_t damage = input.byte();
                if (!(damage & 0x80)) return;
                BlockLock lock(block);
                if (damage & 1) block.view[LinkBlock::messageCode] = input.byte();
                if (damage & 2) block.view[LinkBlock::linkByte] = input.byte();
                if (damage & 4) {
                    const uint32_t length = uint32_t(input.word()) << 16 | input.word();
                    std::memcpy(block.view + LinkBlock::dataLength, &length, 4);
                }
            };
            ready = true;
            // A damaged answer may look like the request still waiting, and the executor
            // then waits for the debugger as long as it lives; a debugger left idle for
            // half a second leaves, so that the executor sees the card pulled.
            int idle = 0;
            while (!stop && !input.empty() && idle < 100) idle = simulated.serveOne(5) ? 0 : idle + 1;
        } catch (const LinkError&) {
        }
        // Leaving takes the simulated reader away: the executor sees the card pulled.
        ready = true;
    });
    while (!ready) std::this_thread::yield();

    try {
        VirtualReader reader(201);
        reader.ResetCard();
        const uint8_t commands[][12] = {
            {0x80, 0x30, 0x00, 0x00, 0x04, 1, 2, 3, 4},  // data to the card
            {0x80, 0xCA, 0x00, 0x00, 0x08},              // data from the card
            {0x80, 0x30, 0x00, 0x00, 0x02, 5, 6, 0x04},  // both
        };
        const uint16_t lengths[] = {9, 5, 8};
        for (int i = 0; i < 3; ++i) {
            uint8_t buffer[300] = {};
            std::memcpy(buffer, commands[i], sizeof commands[i]);
            uint16_t length = lengths[i];
            try {
                reader.Exchange(buffer, length, sizeof buffer);
                if (length > sizeof buffer || length < 2) std::abort();
            } catch (const CommsException&) {
            }
        }
        reader.GenerateParityError();
    } catch (const CommsException&) {
    } catch (const FatalError&) {
    }
    stop = true;
    debugger.join();
    return 0;
}
