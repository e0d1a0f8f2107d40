// The card's side of T=0, byte by byte: the procedure bytes (NULL, ACK, ~ACK), the
// status words 61 xx with GET RESPONSE, and 6C xx for a wrong Le.
#pragma once

#include "sim/CardCommandHandler.h"

namespace tessaline {

class CardT0 {
public:
    explicit CardT0(CardCommandHandler& handler) : handler(handler) {}

    void reset();
    // Takes bytes from the terminal and returns what the card sends before it waits
    // for the next byte.
    Bytes receive(const uint8_t* bytes, size_t count);

    uint8_t nullBytes = 0;  // NULL procedure bytes (0x60) before each procedure byte
    bool byteByByte = false;  // ask for and send data one byte at a time (~INS)
    bool dropNextByte = false;  // leave out the last byte of the next answer
    bool wrongProcedureByte = false;  // answer the next header with a procedure byte of no meaning

private:
    void headerComplete(Bytes& out);
    void serveGetResponse(Bytes& out);
    void answerOrHold(const Bytes& response, Bytes& out);
    void sendProcedureByte(uint8_t procedure, Bytes& out) const;
    void sendData(const uint8_t* data, size_t count, Bytes& out) const;

    CardCommandHandler& handler;
    uint8_t header[5] = {};
    size_t headerCount = 0;
    bool takingData = false;
    Bytes command;  // header, Lc and the data received so far
    Bytes pending;  // response data waiting for GET RESPONSE
    uint8_t pendingSw[2] = {};
};

}  // namespace tessaline
