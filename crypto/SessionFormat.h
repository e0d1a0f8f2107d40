// The pieces of the encrypted command and response formats that the DES and AES
// session ciphers share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

// A command APDU split into its parts: 4 bytes is a bare header, 5 bytes a header and
// Le; otherwise byte 4 is Lc and an Le may follow the Lc data bytes.
struct CommandShape {
    uint8_t lc = 0;
    bool hasLe = false;
    uint8_t le = 0;
};

// False when the length fits none of the forms.
bool classifyCommand(const uint8_t* command, uint16_t length, CommandShape& shape);

// Rewrites a command in place into the check-value form whose data field the caller
// then encrypts: the data, the Le flag (1 when an Le was present), the Le value (0 when
// absent), zeroCount zero bytes, and the SessionCrc32 of the header, of the Lc byte and
// data when Lc > 0, and of the Le flag and value, big-endian. Lc grows by growth
// (= zeroCount + 6) and a new Le follows: growth when the command had none, 0 when its
// Le was 0, else Le + growth. Returns the offset of the data field (5).
void buildCrcCommand(uint8_t* command, uint16_t& length, const CommandShape& shape, uint8_t zeroCount);

// Checks the trailer at the end of a decrypted response (data, trailer, SW1 SW2): SW1
// SW2 again, zeroCount zero bytes and the SessionCrc32 of everything before the zero
// bytes, big-endian. length counts the clear SW1 SW2 and is >= zeroCount + 8.
bool crcTrailerMatches(const uint8_t* response, uint16_t length, uint8_t zeroCount);

}  // namespace tessaline
