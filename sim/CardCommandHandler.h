// What the card's transmission protocols ask of the card behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline {

using Bytes = std::vector<uint8_t>;

class CardCommandHandler {
public:
    virtual ~CardCommandHandler() = default;

    // T=0 only: whether P3 of this header counts the data coming to the card (Lc) or
    // the data the terminal wants back (Le). T=0 does not say; the card knows its commands.
    virtual bool commandCarriesData(const uint8_t* header) = 0;

    // T=0 only: whether a wrong Le is answered 6C xx, so the terminal runs the command
    // again with the right one; otherwise the card keeps the answer for GET RESPONSE.
    virtual bool answersWrongLeWith6C(const uint8_t* header) = 0;

    // One command APDU (header, [Lc data], [Le]) to its response: data, SW1, SW2.
    virtual Bytes processCommand(const Bytes& command) = 0;
};

}  // namespace tessaline
