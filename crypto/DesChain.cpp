/*
 * Runs single or two-key triple DES over whole buffers: encryption and decryption change data in
 * place through the shared chaining functions, while the MAC folds its input into one running
 * block.
 */
#include "crypto/DesChain.h"

#include "crypto/ChainingMode.h"
#include "crypto/Des.h"

namespace tessaline {

void DesChainEncrypt(const uint8_t* key, size_t keyLength, uint8_t chainingBlock[8], uint8_t* data, size_t length)
{
    chainEncrypt(DesCipher(key, keyLength), chainingBlock, data, length);
}

void DesChainDecrypt(const uint8_t* key, size_t keyLength, uint8_t chainingBlock[8], uint8_t* data, size_t length)
{
    chainDecrypt(DesCipher(key, keyLength), chainingBlock, data, length);
}

void DesChainMac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t mac[8])
{
    const DesCipher cipher(key, keyLength);
    for (int j = 0; j < 8; ++j) mac[j] = 0;
    for (; length >= 8; length -= 8, data += 8) {
        for (int j = 0; j < 8; ++j) mac[j] ^= data[j];
        cipher.EncryptBlock(mac);
    }
    for (size_t j = 0; j < length; ++j) mac[j] ^= data[j];
    // The loop leaves length at 0 to 7, so the marker always fits; 16 bytes of data therefore take
    // a third encryption, with only mac[0] changed by 0x80.
    mac[length] ^= 0x80;
    cipher.EncryptBlock(mac);
}

}  // namespace tessaline
