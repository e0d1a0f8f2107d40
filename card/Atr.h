// The answer-to-reset shared by all readers: its structure, the interface parameters
// that make the protocol object, the speed, the protocol type selection (PTS) and the
// historical bytes.
#pragma once

#include "card/Protocol.h"

#include <cstdint>
#include <memory>

namespace tessaline {

// The structure check: the interface bytes, the historical bytes and a TCK exactly when
// some TDi names a protocol other than T=0 add up to the length.
bool validAtr(const uint8_t* atr, uint16_t length);

// The historical bytes inside atr; length becomes their count. Throws swBadATR.
const uint8_t* historicalBytes(const uint8_t* atr, uint16_t& length);

// D x 3,571,200 / F in bit/s; throws swBadATR for a reserved F or D.
uint32_t baudRate(uint8_t fi, uint8_t di);

// For readers whose protocol is the answer-to-reset's first one (they play it themselves).
constexpr int protocolFromAtr = -1;

// Validates an answer-to-reset and makes (or, after an earlier reset, checks) the
// protocol object in slot. Reports the answer-to-reset to the observer of reporter, the
// reader it came from, when one is given. A protocol made here serves no reader yet: the caller sets its reader.
// readerProtocol: 0 or 1 when the reader has chosen the protocol and runs it itself
// (PC/SC): the object is made for that protocol, a kept object of the other protocol
// is replaced, and the T=1 error detection may be CRC, which the reader computes.
// Throws swBadATR.
void parseAtr(const uint8_t* atr, uint16_t length, std::unique_ptr<Protocol>& slot, const ProcessorCardReader* reporter,
              bool checkTck, int readerProtocol = protocolFromAtr);

// The PTS exchange through the slot's reader. supportedDi: bit n set when the reader
// can run DI n at F = 372. May replace a T0 by a T1. Throws swPTSError.
void negotiatePts(std::unique_ptr<Protocol>& slot, uint16_t supportedDi);

}  // namespace tessaline
