// libFuzzer target: the T=1 engine sending any command APDU and receiving whatever
// blocks the card answers (the rest of the input): bad EDCs, wrong sequence numbers,
// chaining, R-blocks, S(IFS) and S(WTX) requests, blocks too long for the buffer. Every
// exchange ends with a response inside the buffer (one shorter than SW1 SW2 is the
// caller's swCardError), or a status word.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "FuzzCard.h"
#include "card/T1.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint16_t capacity = uint16_t(input.word() % 301);
    const uint8_t ifsc = input.byte();
    const uint8_t waiting = input.byte();
    const fuzz::Bytes command = input.piece(261);
    fuzz::FuzzCardReader reader(input);
    auto t1 = std::make_unique<T1>(&reader);
    t1->ifsc = ifsc == 0 || ifsc == 255 ? 32 : ifsc;
    t1->bwi = waiting >> 4;
    t1->cwi = waiting & 15;
    reader.protocol = std::move(t1);
    reader.protocol->Initialise();
    // The card-command paths always hand over their 300-byte buffer and a command of at
    // least the four header bytes; the capacity said may be smaller.
    auto buffer = std::make_unique<uint8_t[]>(300);
    if (command.size() < 4 || command.size() > capacity) return 0;
    std::copy(command.begin(), command.end(), buffer.get());
    uint16_t length = uint16_t(command.size());
    // A second command reuses the engine's state after the first.
    for (int round = 0; round < 2; ++round) {
        try {
            reader.Exchange(buffer.get(), length, capacity);
            if (length > capacity) {
                std::fprintf(stderr, "an exchange answered %u bytes with room for %u\n", length, capacity);
                std::abort();
            }
        } catch (const CommsException&) {
        }
        if (command.size() > capacity) break;
        std::copy(command.begin(), command.end(), buffer.get());
        length = uint16_t(command.size());
    }
    return 0;
}
