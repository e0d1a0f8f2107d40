// The card's answer to a whole command APDU, as T=1 (or a reader that hands the card
// whole APDUs) carries it: never more data than the Le asks for (00: up to 256). The
// rest waits for GET RESPONSE behind 61 xx; a command that wants its exact length is
// answered 6C xx instead.
#pragma once

#include "sim/CardCommandHandler.h"

#include <optional>

namespace tessaline {

// The Le of a command APDU as a count of bytes (00 is 256); none for case 1 and 3 and
// for a length that is no APDU at all.
std::optional<size_t> expectedLength(const Bytes& command);

class CardApdu {
public:
    explicit CardApdu(CardCommandHandler& handler) : handler(handler) {}

    void reset() { pending.clear(); }
    Bytes answer(const Bytes& command);

private:
    Bytes serveGetResponse(const Bytes& command);

    CardCommandHandler& handler;
    Bytes pending;  // response data waiting for GET RESPONSE
    uint8_t pendingSw[2] = {};
};

}  // namespace tessaline
