// Library 199: one 16-byte block through AES-128, -192 or -256, either way.
#include "crypto/Rijndael.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

#include <algorithm>

namespace tessaline {

// The arguments lie below sp: the data at -3, the key at -6, the selector at -8 and the target
// string at -11. A wrong key size or a short key sets LibError and leaves the target as it was.
void aesLibrary(TerminalMachine& m, uint8_t function)
{
    if (function != 0) m.raisePCodeError(pcBadLibraryCall);
    // The selector is the key size in bits, negative for decryption.
    const int16_t selector = int16_t(m.readWordAt(uint16_t(m.sp - 8)));
    // -256 means 256 bits and decryption.
    const int bits = selector < 0 ? -selector : selector;
    if (bits != 128 && bits != 192 && bits != 256) {
        m.setSysWord(SysVar::LibError, 0x4601);
        return;
    }
    const std::vector<uint8_t> key = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 6)));
    // 128 bits need at least 16 bytes; a longer key is accepted.
    if (key.size() < size_t(bits / 8)) {
        m.setSysWord(SysVar::LibError, 0x4603);
        return;
    }
    const std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
    // Shorter data is filled up with zeros, and bytes past the sixteenth are ignored.
    uint8_t block[16] = {};
    std::copy_n(data.begin(), std::min<size_t>(data.size(), sizeof block), block);

    Rijndael aes;
    aes.SetKey(key.data(), bits / 32);
    if (selector > 0)
        aes.EncryptBlock(block);
    else
        aes.DecryptBlock(block);
    assignBytes(m, m.readStringArg(uint16_t(m.sp - 11)), block, sizeof block);
}

}  // namespace tessaline
