// System calls 64 and 65: the DES chaining MAC of a string, and one DES or triple-DES
// block. Neither touches the encrypted card session.
#include "crypto/Des.h"
#include "crypto/DesChain.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

// The arguments come off the stack in the order target, data, key. A key of 16 bytes or more is
// used as its first 16, one of 8 to 15 as its first 8, and a shorter one is an error.
void desMac(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    const std::vector<uint8_t> data = stringBytes(m, m.popString());
    const std::vector<uint8_t> key = stringBytes(m, m.popString());
    if (key.size() < 8) m.raisePCodeError(pcBadKey);
    uint8_t mac[8];
    DesChainMac(key.data(), key.size() >= 16 ? 16 : 8, data.data(), data.size(), mac);
    assignBytes(m, target, mac, sizeof mac);
}

// Selector 1 encrypts and -1 decrypts with an 8-byte key; 3 and -3 do the same with 16 bytes as
// triple DES. Longer data and keys are cut to their first bytes.
void desBlock(TerminalMachine& m)
{
    const StringRef target = m.popStringRef();
    const StringRef data = m.popStringToBuffer();
    // Read straight from memory, because stringBuffer holds the data until the block is copied
    // from it below.
    const std::vector<uint8_t> key = stringBytes(m, m.popString());
    const int16_t selector = int16_t(m.popWord());
    if (data.length < 8) m.raisePCodeError(pcBadStringCall);
    if (key.size() < 8) m.raisePCodeError(pcBadKey);
    const bool triple = selector == 3 || selector == -3;
    if (!triple && selector != 1 && selector != -1) m.raisePCodeError(pcBadSystemCall);
    if (triple && key.size() < 16) m.raisePCodeError(pcBadKey);

    uint8_t block[8];
    memcpy(block, m.stringBuffer, 8);
    const DesCipher cipher(key.data(), triple ? 16 : 8);
    if (selector > 0)
        cipher.EncryptBlock(block);
    else
        cipher.DecryptBlock(block);
    assignBytes(m, target, block, sizeof block);
}

}  // namespace tessaline
