// The session cipher of an open encrypted card session. It rewrites every command into
// its encrypted form and checks and decrypts every successful response, in place; the
// caller's buffer has room for the growth (at most 18 bytes). Failures are thrown as
// CommsException with the status word the program then sees.
#pragma once

#include <cstdint>

namespace tessaline {

class EncryptionParameters;

// Algorithm codes: P1 of the start command or the first byte of the card's answer.
inline constexpr uint8_t algSgLfsr = 0x11;
inline constexpr uint8_t algSgLfsrCrc = 0x12;
inline constexpr uint8_t algDes = 0x21;
inline constexpr uint8_t algTripleDes = 0x22;
inline constexpr uint8_t algDesCrc = 0x23;
inline constexpr uint8_t algTripleDesCrc = 0x24;
inline constexpr uint8_t algAes = 0x31;

class EncryptionAlgorithm {
public:
    virtual ~EncryptionAlgorithm() = default;

    // Opens the session from the start command exactly as it was sent (CLA C0, INS 10,
    // P1 = algorithm or 0, P2 = key number, Lc, the terminal's random bytes, Le) and
    // the card's answer including SW1 SW2.
    virtual void Start(EncryptionParameters& parameters, const uint8_t* command, uint16_t commandLength,
                       const uint8_t* response, uint16_t responseLength) = 0;
    // A command APDU: CLA INS P1 P2 [Lc data] [Le].
    virtual void EncryptCommand(uint8_t* buffer, uint16_t& length) = 0;
    // The response data followed by SW1 SW2, which travel in the clear.
    virtual void DecryptResponse(uint8_t* buffer, uint16_t& length) = 0;

    uint8_t algorithm = 0;
};

}  // namespace tessaline
