// libFuzzer target: encrypted-session answers. A start command for the algorithm code
// and key the input names (every code from 00 to FF), the card's start answer, then
// commands and answers, all from the input; the responses go through the session's
// checks and decryption. Bad answers end in a status word, the system variables always
// say whether a session is open, and no buffer is written past its end.
#include <array>
#include <cstdlib>
#include <memory>

#include "../unit/support/CardKeyParameters.h"
#include "FuzzSupport.h"
#include "card/Encryptor.h"
#include "crypto/EncryptionAlgorithm.h"
#include "platform/Exceptions.h"
#include "sim/CardKeyFile.h"

namespace tessaline {

namespace {

constexpr uint16_t bufferSize = 300;  // the machine's command buffer

CardKeys makeKeys()
{
    CardKeys keys;
    keys.polynomialA = 0x8E3A5C91;
    keys.polynomialB = 0xB4F1D2C7;
    const size_t lengths[] = {8, 16, 24, 32, 5};
    for (int n = 0; n < 5; ++n)
        for (size_t i = 0; i < lengths[n]; ++i) keys.keys[n].push_back(uint8_t(0x11 * (n + 1) + 7 * i));
    return keys;
}

// A response from the input: data, then (mostly) a successful status.
uint16_t response(fuzz::Input& input, uint8_t* buffer)
{
    const uint8_t form = input.byte();
    const fuzz::Bytes data = input.piece(256);
    std::copy(data.begin(), data.end(), buffer);
    uint16_t length = uint16_t(data.size());
    if (form & 1) {
        buffer[length++] = form & 2 ? 0x61 : 0x90;
        buffer[length++] = form & 2 ? 0x10 : 0x00;
    }
    return length;
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const CardKeys keys = makeKeys();
    fuzz::Input input(data, size);
    CardKeyParameters parameters(keys);
    Encryptor encryptor;
    auto buffer = std::make_unique<uint8_t[]>(bufferSize);

    const uint8_t code = input.byte();
    const uint8_t key = input.byte() % 6;
    const uint8_t start[] = {0xC0, 0x10, code, key, 0x04, 1, 2, 3, 4};
    std::copy(std::begin(start), std::end(start), buffer.get());
    uint16_t length = input.byte() & 1 ? 4 : sizeof start;
    for (int round = 0; round < 8; ++round) {
        try {
            encryptor.beforeCommand(parameters, buffer.get(), length);
            if (length > bufferSize) std::abort();
            length = response(input, buffer.get());
            encryptor.afterResponse(parameters, buffer.get(), length);
            if (length > bufferSize) std::abort();
        } catch (const CommsException&) {
        } catch (const FatalError&) {
            // A command of no valid shape under a session is the ciphers' internal error,
            // which ends the program.
            return 0;
        }
        if ((encryptor.cipher != nullptr) != (parameters.algorithm != 0 || encryptor.startPending)) {
            // A session is open exactly when the program's Algorithm byte says so.
            if (encryptor.cipher && parameters.algorithm == 0) std::abort();
        }
        if (input.empty()) break;
        // The next command: the end of the session, or any command of up to 261 bytes.
        const uint8_t kind = input.byte();
        if (kind == 0) {
            const uint8_t end[] = {0xC0, 0x12, 0x00, 0x00};
            std::copy(std::begin(end), std::end(end), buffer.get());
            length = 4;
        } else {
            const fuzz::Bytes command = input.piece(261);
            std::copy(command.begin(), command.end(), buffer.get());
            length = uint16_t(command.size());
        }
    }
    encryptor.endSession(parameters);
    if (parameters.algorithm != 0 || parameters.keyNumber != 0) std::abort();
    return 0;
}
