// RSA over BigNumber: key generation, the raw public and private operations, PKCS #1 v1.5
// signatures and encryption, and RSAES-OAEP with SHA-1. Numbers travel as big-endian byte
// strings. Failures the library reports to the program are thrown as RsaError with the
// library's status word.
#pragma once

#include "crypto/BigNumber.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaline {

namespace rsa {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t errArgument = 0x4401;  // wrong length or range
constexpr uint16_t errKeySize = 0x4402;  // key size out of range, modulus over 254 bytes
constexpr uint16_t errNoPrivateExponent = 0x4403;  // an inverse the private operation needs is missing
constexpr uint16_t errModulusTooShort = 0x4404;  // k < 47: no room for a signature block

class RsaError {
public:
    explicit RsaError(uint16_t libError) : libError(libError) {}
    uint16_t libError;
};

struct PrivateKey {
    Bytes p, q, e;
};

// The separator byte and DER header that precede the 20-byte hash in a signature block.
// The object identifier is this system's own (1.3.6.1.3.81.26), not the standard SHA-1 one.
inline constexpr uint8_t signatureHashHeader[17] = {0x00, 0x30, 0x22, 0x30, 0x0A, 0x06, 0x06, 0x2B, 0x06,
                                                    0x01, 0x03, 0x51, 0x1A, 0x05, 0x00, 0x04, 0x14};

Bytes toBytes(const BigNumber& x);  // minimal length; 0 is empty
Bytes toBytes(const BigNumber& x, size_t length);  // exactly length bytes
BigNumber fromBytes(const Bytes& bytes);

// Miller-Rabin rounds that key generation asks for a prime of the given bit size.
int primalityRounds(size_t bits);

bool isPrime(const Bytes& number, int rounds);
PrivateKey generateKey(int bits, int exponentBits);
Bytes modulus(const Bytes& p, const Bytes& q);
Bytes publicOperation(const Bytes& x, const Bytes& n, const Bytes& e);
Bytes privateOperation(const Bytes& x, const PrivateKey& key);
// x^d mod pq through the two half-size exponentiations.
BigNumber privateOperation(const BigNumber& x, const BigNumber& p, const BigNumber& q, const BigNumber& e);

Bytes sign(const Bytes& hash, const PrivateKey& key);
bool verify(const Bytes& hash, const Bytes& n, const Bytes& e, const Bytes& signature);
Bytes encryptPkcs1(const Bytes& message, const Bytes& n, const Bytes& e);
std::optional<Bytes> decryptPkcs1(const Bytes& block, const PrivateKey& key);
Bytes encryptOaep(const Bytes& message, const Bytes& label, const Bytes& n, const Bytes& e);
std::optional<Bytes> decryptOaep(const Bytes& block, const Bytes& label, const PrivateKey& key);

}  // namespace rsa

}  // namespace tessaline
