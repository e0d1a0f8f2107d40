// libFuzzer target: the reply area of the debugger link as the executor's virtual reader
// reads it. The debugger's side runs in a thread of this process with a card whose
// results and answers come from the input; after an answer is written the input may
// overwrite the result code, link byte and raw data length as well, the way a damaged
// or hostile debugger could. The executor resets the card (answer-to-reset, PTS), sends
// commands under the protocol it chose and asks for a parity error: every reply ends in
// data inside its buffers, a status word, or the executor's fatal message.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "platform/StatusWords.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/LinkBlock.h"
#include "debuglink/SimulatedReader.h"
#include "debuglink/VirtualReader.h"
#include "platform/Exceptions.h"

namespace tessaline {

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

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QVLINKTAG", ("fuzz" + std::to_string(getpid())).c_str(), 1);
    return 0;
}

namespace {

// The debugger's side: one thread for the whole fuzzing process (a thread per input costs
// more than the input's exchanges), given each input in turn. For an input it makes the
// simulated reader, serves requests until it leaves, and takes the reader away again.
class FuzzDebugger {
public:
    FuzzDebugger() : thread([this] { serveInputs(); }) {}

    // Starts serving this input; returns once the simulated reader is up or has failed.
    void start(fuzz::Input& in)
    {
        std::unique_lock lock(mutex);
        input = &in;
        stop = false;
        up = false;
        changed.notify_all();
        changed.wait(lock, [this] { return up; });
    }
    // The executor is done with the input: wait until the debugger has left.
    void finish()
    {
        stop = true;
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return input == nullptr; });
    }

    std::atomic<bool> stop{false};

private:
    void serveInputs()
    {
        for (;;) {
            fuzz::Input* in;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return input != nullptr && !up; });
                in = input;
            }
            serve(*in);
            std::lock_guard lock(mutex);
            input = nullptr;
            changed.notify_all();
        }
    }
    void serve(fuzz::Input& input);
    void reportUp()
    {
        std::lock_guard lock(mutex);
        up = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    fuzz::Input* input = nullptr;
    bool up = false;
    std::thread thread;  // last: it starts once the rest is made
};

SharedMemory block;

void FuzzDebugger::serve(fuzz::Input& input)
{
    bool leave = false;
    try {
        FuzzDebuggerCard card(input);
        SimulatedReader simulated(201, card);
        simulated.observer = [&](const LinkMessage& message) {
            const uint8_t damage = input.byte();
            // Now and then the debugger leaves after an answer: the next request finds
            // the card pulled.
            if ((damage & 0xF8) == 0x78) leave = true;
            if (!(damage & 0x80)) return;
            BlockLock lock(block);
            if (damage & 1) {
                block.view[LinkBlock::messageCode] = input.byte();
                // An answer that still reads as the request keeps the executor waiting
                // for as long as the debugger lives: it leaves at once.
                if (block.view[LinkBlock::messageCode] == message.code) leave = true;
            }
            if (damage & 2) block.view[LinkBlock::linkByte] = input.byte();
            if (damage & 4) {
                const uint32_t length = uint32_t(input.word()) << 16 | input.word();
                std::memcpy(block.view + LinkBlock::dataLength, &length, 4);
            }
        };
        reportUp();
        // When the input runs out the card answers every request with an empty answer.
        // The debugger leaves when the input says so, when a damaged answer still reads
        // as the request, or (a safeguard: the executor never waits this long for a
        // request in between) when it has been idle for half a second.
        int idle = 0;
        while (!stop && !leave && idle < 100) idle = simulated.serveOne(5) ? 0 : idle + 1;
    } catch (const LinkError&) {
    }
    // Leaving takes the simulated reader away: the executor sees the card pulled. A reader
    // that could not be made is reported here (reporting twice changes nothing).
    reportUp();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed: its thread waits for the next input until the process ends.
    static FuzzDebugger& debugger = *new FuzzDebugger;
    if (!block.view) block.Open(LinkBlock::name, LinkBlock::size);
    fuzz::Input input(data, size);
    debugger.start(input);

    // The executor's reader lives until the debugger is gone: while it does, the port
    // event's name stays the one the debugger waits on.
    std::unique_ptr<VirtualReader> reader;
    try {
        reader = std::make_unique<VirtualReader>(201);
        reader->ResetCard();
        const uint8_t commands[][12] = {
            {0x80, 0x30, 0x00, 0x00, 0x04, 1, 2, 3, 4},  // data to the card
            {0x80, 0xCA, 0x00, 0x00, 0x08},  // data from the card
            {0x80, 0x30, 0x00, 0x00, 0x02, 5, 6, 0x04},  // both
        };
        const uint16_t lengths[] = {9, 5, 8};
        for (int i = 0; i < 3; ++i) {
            uint8_t buffer[300] = {};
            std::memcpy(buffer, commands[i], sizeof commands[i]);
            uint16_t length = lengths[i];
            try {
                reader->Exchange(buffer, length, sizeof buffer);
                // T=0 always ends in SW1 SW2. Under T=1 the card's information field is the
                // answer, so an empty or 1-byte one comes back as it is (the card command
                // makes it swCardError); only an answer past the buffer is wrong.
                if (length > sizeof buffer || (length < 2 && reader->protocol->protocolNumber == 0)) std::abort();
            } catch (const CommsException&) {
            }
        }
        reader->GenerateParityError();
    } catch (const CommsException&) {
    } catch (const FatalError&) {
    }
    // The debugger, waiting for the next request, is woken at once: the block is left
    // holding an answer, so that it serves nothing more.
    debugger.stop = true;
    {
        BlockLock lock(block);
        block.view[LinkBlock::messageCode] = vrmDone;
    }
    {
        char name[64];
        std::snprintf(name, sizeof name, portEventFormat, 201);
        NamedEvent wake;
        if (wake.create(name) != 0 || !wake.set()) std::abort();
    }
    debugger.finish();
    reader.reset();
    return 0;
}
