// The card's side of the encrypted sessions, for the stand-in card: it answers the
// start-encryption command, turns every encrypted command back into the plain one and
// encrypts the responses that the terminal decrypts. Both sides compute the same
// chaining block or shift registers from the two sides' random bytes and the key.
#pragma once

#include "sim/CardKeyFile.h"
#include "sim/CardStatusWords.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline {

class CardCipher {
public:
    virtual ~CardCipher() = default;

    // Opens the session for the start command (C0 10 P1 P2 Lc RA Le) with the key P2
    // names. answer receives the response data without SW1 SW2: the algorithm byte and
    // the card's random bytes for DES and AES, the random bytes alone for the
    // shrinking generator. Throws CommsException with the card's refusal.
    static std::unique_ptr<CardCipher> start(const uint8_t* command, size_t length, const CardKeys& keys,
                                             std::vector<uint8_t>& answer);

    // The command as the terminal sent it, back to CLA INS P1 P2 [Lc data] [Le].
    // Throws CommsException when it is malformed or fails its check.
    virtual void decryptCommand(std::vector<uint8_t>& command) = 0;
    // The response data followed by SW1 SW2, into the encrypted form. Responses whose
    // status is not 90 00 or 61 xx stay as they are, since the terminal passes them on
    // undecrypted; the answer to the end-encryption command must not come here either.
    virtual void encryptResponse(std::vector<uint8_t>& response) = 0;

    // What carries over between messages: the chaining block (DES, AES) or the four
    // shift-register words, big-endian (shrinking generator). For tests and traces.
    virtual std::vector<uint8_t> sessionState() const = 0;

    uint8_t algorithm = 0;
};

}  // namespace tessaline
