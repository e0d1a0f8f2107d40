// What the card's transmission protocols ask of the card behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline {

using Bytes = std::vector<uint8_t>;

enum class T0Direction {
    incoming,  // P3 is Lc: data to the card (case 3, or case 1 with P3 = 0)
    outgoing,  // P3 is Le: data from the card (case 2)
    unknown,  // not an instruction of this card: answered 6D 00
};

class CardCommandHandler {
public:
    virtual ~CardCommandHandler() = default;

    // T=0 only: whether P3 of this header counts the data coming to the card (Lc) or
    // the data the terminal wants back (Le). T=0 does not say; the card knows its commands,
    // and one it does not know is refused at once, before any data moves.
    virtual T0Direction commandDirection(const uint8_t* header) = 0;

    // T=0 only: whether a wrong Le is answered 6C xx, so the terminal runs the command
    // again with the right one; otherwise the card keeps the answer for GET RESPONSE.
    virtual bool answersWrongLeWith6C(const uint8_t* header) = 0;

    // Whether the command's Le bounds the answer as it travels. In an encrypted session the
    // Le counts the plain answer, which the cipher makes longer.
    virtual bool answerBoundedByLe(const uint8_t* /*header*/) { return true; }

    // One command APDU (header, [Lc data], [Le]) to its response: data, SW1, SW2.
    virtual Bytes processCommand(const Bytes& command) = 0;
};

}  // namespace tessaline
