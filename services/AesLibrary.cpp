// Library 199: one 16-byte block through AES-128, -192 or -256, either way.
#include "crypto/Rijndael.h"
#include "services/LibraryErrors.h"
#include "services/LibraryFrame.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

#include <algorithm>

namespace tessaline {

namespace {

// Arguments are read at fixed frame offsets. On either error only LibError is set and the result
// string is left unassigned.
void block(const LibraryFrame& f)
{
    enum : uint16_t { result = 11, selector = 8, key = 6, data = 3 };
    // The selector is the key size in bits, negative for decryption.
    const int16_t sizeAndWay = f.word(selector);
    // The negation is done in int, so even -32768 does not overflow and is then rejected as a
    // size. Example: -256 gives 256 bits and decryption.
    const int bits = sizeAndWay < 0 ? -sizeAndWay : sizeAndWay;
    if (bits != 128 && bits != 192 && bits != 256) {
        f.m.setSysWord(SysVar::LibError, libAesBadSelector);
        return;
    }
    const std::vector<uint8_t> keyBytes = f.bytes(key);
    // A longer key is accepted, but a shorter one is not padded: 192 bits need at least 24 bytes.
    if (keyBytes.size() < size_t(bits / 8)) {
        f.m.setSysWord(SysVar::LibError, libAesKeyTooShort);
        return;
    }
    const std::vector<uint8_t> dataBytes = f.bytes(data);
    uint8_t text[16] = {};
    // Data under 16 bytes is padded with zeros, and anything after the sixteenth byte is ignored.
    std::copy_n(dataBytes.begin(), std::min<size_t>(dataBytes.size(), sizeof text), text);

    Rijndael aes;
    aes.SetKey(keyBytes.data(), bits / 32);
    if (sizeAndWay > 0)
        aes.EncryptBlock(text);
    else
        aes.DecryptBlock(text);
    f.assign(result, text, sizeof text);
}

const LibraryFunction<void (*)(const LibraryFrame&)> functions[] = {
    {0, block},
};

}  // namespace

void aesLibrary(TerminalMachine& m, uint8_t function) { libraryFunction(m, functions, function).run(LibraryFrame{m}); }

}  // namespace tessaline
