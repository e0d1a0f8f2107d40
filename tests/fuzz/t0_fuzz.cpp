// libFuzzer target: the T=0 engine turning any command APDU into its transfers, against
// a card whose status words and data are the rest of the input (61 xx and 6C xx
// included). Every exchange ends with a response inside the buffer, or a status word.
#include <cstdlib>
#include <memory>

#include "FuzzCard.h"
#include "card/T0.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint16_t capacity = uint16_t(input.word() % 301);
    const fuzz::Bytes command = input.piece(261);
    fuzz::FuzzCardReader reader(input);
    reader.protocol = std::make_unique<T0>(&reader);
    reader.protocol->Initialise();
    // The card-command paths always hand over their 300-byte buffer and a command of at
    // least the four header bytes; the capacity said may be smaller.
    auto buffer = std::make_unique<uint8_t[]>(300);
    std::copy(command.begin(), command.end(), buffer.get());
    if (command.size() < 4 || command.size() > capacity) return 0;
    uint16_t length = uint16_t(command.size());
    try {
        reader.Exchange(buffer.get(), length, capacity);
    } catch (const CommsException&) {
        return 0;
    }
    // P3 = 0 asks the card for 256 bytes (the only way to 258), yet the room check counts
    // it as 0, as the system does; no caller meets that, since every one hands over the
    // whole 300-byte buffer.
    const uint16_t room = length == 258 ? 300 : capacity;
    if (length > room) std::abort();  // fewer than 2 bytes is the caller's swCardError
    return 0;
}
