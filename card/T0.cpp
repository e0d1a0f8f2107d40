#include "card/T0.h"

#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

void checkRoomFor(uint8_t p3, uint16_t capacity)
{
    if (capacity < t0DataCount(p3) + 2) throw CommsException(swResponseTooLong);
}

// The P3 of the GET RESPONSE after a 61 xx: no more than the command asked for nor the
// card has, where Le 0 and SW2 00 both count as 256 (which P3 = 0 asks for).
uint8_t boundedLength(uint8_t le, uint8_t available)
{
    return uint8_t(std::min(t0DataCount(le), t0DataCount(available)));
}

void makeGetResponse(uint8_t* buffer, uint8_t p3)
{
    const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, p3};
    memcpy(buffer, getResponse, sizeof getResponse);
}

}  // namespace

// 960 x WI etu at F = 372 and the 3.5712 MHz clock is WI x 100 ms.
void T0::Initialise() { workWaitingTime = waitingIntegerT0 * 100u; }

void T0::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    const uint32_t w = std::max(workWaitingTime, responseTimeout());
    if (buffer[0] == 0xFF) throw CommsException(swReservedCLA);
    if ((buffer[1] & 0xF0) == 0x60 || (buffer[1] & 0xF0) == 0x90) throw CommsException(swReservedINS);
    if (capacity < 2) throw CommsException(swResponseTooLong);

    if (length == 4) {
        reader->T0NoData(buffer, buffer, w);
        length = 2;
        return;
    }

    // A command that may be answered 6C xx or 61 xx gets one re-issue or GET RESPONSE;
    // header is the header to re-issue with the card's length.
    bool retry = false;
    uint8_t le = 0;
    uint8_t header[4];
    if (length == 5) {
        retry = true;
        memcpy(header, buffer, 4);
        le = buffer[4];
    } else if (length > 5 && length == buffer[4] + 6) {
        le = buffer[length - 1];
        --length;
        uint8_t sw[2];
        reader->T0SendData(buffer, sw, w);
        if (sw[0] == 0x90 && sw[1] == 0x00) {
            // Le 0 after a plain 90 00: the card announced nothing, so nothing is fetched.
            if (le == 0) {
                buffer[0] = sw[0];
                buffer[1] = sw[1];
                length = 2;
                return;
            }
            retry = true;
            buffer[4] = le;
        } else if (sw[0] == 0x61) {
            buffer[4] = boundedLength(le, sw[1]);
        } else {
            throw CommsException(uint16_t(sw[0] << 8 | sw[1]));
        }
        makeGetResponse(buffer, buffer[4]);
        length = 5;
        // A 6C xx to this GET RESPONSE re-issues the GET RESPONSE, never the command
        // whose data the card has already taken.
        memcpy(header, buffer, 4);
    }

    if (length >= 6) {
        reader->T0SendData(buffer, buffer, w);
        length = 2;
    } else {
        checkRoomFor(buffer[4], capacity);
        length = reader->T0ReceiveData(buffer, buffer, w);
    }

    if (!retry || length != 2) return;
    const uint8_t sw1 = buffer[0], sw2 = buffer[1];
    if (sw1 == 0x6C) {
        memcpy(buffer, header, 4);
        buffer[4] = sw2;
    } else if (sw1 == 0x61) {
        makeGetResponse(buffer, boundedLength(le, sw2));
    } else {
        return;
    }
    checkRoomFor(buffer[4], capacity);
    length = reader->T0ReceiveData(buffer, buffer, w);
}

}  // namespace tessaline
