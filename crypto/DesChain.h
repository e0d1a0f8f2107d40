// The DES chaining operations of the encrypted sessions and of the DES system calls.
// A key of 8 bytes means single DES, 16 bytes two-key triple DES.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline {

// Chaining with last-block stealing (crypto/ChainingMode.h); length >= 8.
void DesChainEncrypt(const uint8_t* key, size_t keyLength, uint8_t chainingBlock[8], uint8_t* data, size_t length);
void DesChainDecrypt(const uint8_t* key, size_t keyLength, uint8_t chainingBlock[8], uint8_t* data, size_t length);

// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, zero start value; any length.
void DesChainMac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t mac[8]);

}  // namespace tessaline
