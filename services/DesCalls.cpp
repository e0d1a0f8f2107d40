// System calls 64 and 65: the DES chaining MAC of a string, and one DES or triple-DES
// block. Neither touches the encrypted card session.
#include "crypto/Des.h"
#include "crypto/DesChain.h"
#include "services/CryptoArguments.h"
#include "vm/Machine.h"

void TerminalMachine::desMac()
{
    const StringRef target = popStringRef();
    const std::vector<uint8_t> data = stringBytes(*this, popString());
    const std::vector<uint8_t> key = stringBytes(*this, popString());
    if (key.size() < 8) raisePCodeError(pcBadKey);
    uint8_t mac[8];
    DesChainMac(key.data(), key.size() >= 16 ? 16 : 8, data.data(), data.size(), mac);
    assignBytes(*this, target, mac, sizeof mac);
}

void TerminalMachine::desBlock()
{
    const StringRef target = popStringRef();
    const StringRef data = popStringToBuffer();
    const std::vector<uint8_t> key = stringBytes(*this, popString());
    const int16_t selector = int16_t(popWord());
    if (data.length < 8) raisePCodeError(pcBadStringCall);
    if (key.size() < 8) raisePCodeError(pcBadKey);
    const bool triple = selector == 3 || selector == -3;
    if (!triple && selector != 1 && selector != -1) raisePCodeError(pcBadSystemCall);
    if (triple && key.size() < 16) raisePCodeError(pcBadKey);

    uint8_t block[8];
    memcpy(block, stringBuffer, 8);
    const DesCipher cipher(key.data(), triple ? 16 : 8);
    if (selector > 0) cipher.encrypt(block);
    else cipher.decrypt(block);
    assignBytes(*this, target, block, sizeof block);
}
