// qvcard --pcsc: the stand-in card in a PC/SC reader, through the virtual reader driver
// of pcscd (vpcd). vpcd listens on TCP and the card connects to it; every message is a
// 2-byte big-endian length and its payload. A 1-byte payload is a control code (0 power
// off, 1 power on, 2 reset, 4 answer the ATR); any other payload is a command: the
// APDU of a T=1 card, or a T=0 TPDU (header and any data) that the card answers with
// its response data and status, the procedure bytes handled here as a reader would.
#pragma once

#include "sim/TessalineCard.h"
#include "tools/qvcard/CardSlot.h"
#include "tools/qvcard/MessageLog.h"

#include <atomic>
#include <optional>
#include <string>

namespace tessaline {

struct PcscCardSettings {
    std::string host = "127.0.0.1";
    int port = 35963;  // vpcd's own default
    std::optional<unsigned> answerSize;  // answer every command with this many bytes (tests)
};

// "HOST:PORT", "HOST" or ":PORT" into the settings; false when it is not one of those.
bool parsePcscEndpoint(const std::string& text, PcscCardSettings& settings);

// Serves the card until stopping or until vpcd ends the connection. A pulled card closes
// its connection, which vpcd sees as the card leaving the reader, and connects again when
// --insert-after puts it back. Throws std::runtime_error when vpcd cannot be reached.
void servePcscCard(TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings, MessageLog& log,
                   const std::atomic<bool>& stopping);

// The T=0 reader's side of one TPDU on the byte-level card: header out, procedure
// bytes in, data either way, until SW1 SW2.
Bytes exchangeT0Tpdu(TessalineCard& card, const uint8_t* tpdu, size_t count);

// One command APDU as vpcd hands it over (Le included, whatever protocol pcscd chose) to
// a T=0 card, as a reader that takes whole APDUs does it: case 1 goes as a header with
// P3 = 0, case 3 and 4 without their Le, and the 61 xx of a case 4 is followed by its
// GET RESPONSE. A length that is no APDU gets 67 00.
Bytes exchangeT0Apdu(TessalineCard& card, const uint8_t* apdu, size_t count);

}  // namespace tessaline
