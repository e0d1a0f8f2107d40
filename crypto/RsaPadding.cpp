/*
 * Wraps messages and hashes in PKCS #1 v1.5 or OAEP blocks and checks those blocks after the
 * reverse operation. k is the byte length of the modulus, taken from n on the public side and from
 * p·q on the private side. Blocks are built k bytes long with a leading zero, which keeps their
 * number below the modulus. Inputs of the wrong length throw RsaError, while padding that doesn't
 * fit yields false or nullopt.
 */
#include "crypto/Rsa.h"

#include "crypto/RandomGenerator.h"
#include "crypto/Sha1.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace rsa {

namespace {

// The literal offsets below rely on this being 20: 37 is the 17-byte header plus the hash, 41 is
// the zero byte, seed and label hash, and 42 adds the 0x01 marker.
constexpr size_t hashSize = Sha1::digestSize;

// SHA-1 of a label that may be empty (an empty vector may hold no array at all).
Sha1::Digest labelHash(const Bytes& label)
{
    static const uint8_t none = 0;
    return Sha1::digest(label.empty() ? &none : label.data(), label.size());
}

size_t keyLength(const PrivateKey& key)
{
    BigNumber n = fromBytes(key.p);
    n.multiply(fromBytes(key.q));
    return n.byteLength();
}

Bytes privateBlock(const Bytes& block, const PrivateKey& key, size_t k)
{
    // The result is widened to k bytes because the padding checks look at fixed positions; the
    // minimal form would lose the leading zero byte.
    return toBytes(privateOperation(fromBytes(block), fromBytes(key.p), fromBytes(key.q), fromBytes(key.e)), k);
}

Bytes publicBlock(const Bytes& block, const Bytes& n, const Bytes& e, size_t k)
{
    BigNumber r = fromBytes(block);
    r.modPow(fromBytes(e), fromBytes(n));
    return toBytes(r, k);
}

// MGF1 over SHA-1, the counter as 4 bytes big-endian from 0; XORs the mask into out.
void applyMask(const uint8_t* seed, size_t seedLength, uint8_t* out, size_t length)
{
    // A 107-byte block (k = 128) takes six digests, the last giving 7 bytes. As the mask is XORed
    // in, the same call also removes it.
    for (uint32_t counter = 0; length > 0; ++counter) {
        Sha1 h;
        h.update(seed, seedLength);
        const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
        h.update(c, 4);
        Sha1::Digest mask = h.final();
        size_t n = std::min(length, hashSize);
        for (size_t i = 0; i < n; ++i) out[i] ^= mask[i];
        out += n;
        length -= n;
    }
}

}  // namespace

Bytes sign(const Bytes& hash, const PrivateKey& key)
{
    if (hash.size() != hashSize) throw RsaError(errArgument);
    size_t k = keyLength(key);
    // 47 leaves room for 00 01, eight 0xFF bytes and the 37 bytes of header and hash.
    if (k < 47) throw RsaError(errModulusTooShort);
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // The header begins with the 00 separator that ends the 0xFF run, so no separate write is
    // needed.
    std::copy(std::begin(signatureHashHeader), std::end(signatureHashHeader), block.end() - 37);
    std::copy(hash.begin(), hash.end(), block.end() - 20);
    return privateBlock(block, key, k);
}

bool verify(const Bytes& hash, const Bytes& n, const Bytes& e, const Bytes& signature)
{
    size_t k = fromBytes(n).byteLength();
    if (hash.size() != hashSize || signature.size() != k) throw RsaError(errArgument);
    // Below 39 bytes, end() - 37 would lie before begin() + 2 and the range scanned for 0xFF would
    // run backwards.
    if (k < 39) return false;
    Bytes block = publicBlock(signature, n, e, k);
    if (block[0] != 0x00 || block[1] != 0x01) return false;
    if (!std::all_of(block.begin() + 2, block.end() - 37, [](uint8_t b) { return b == 0xFF; })) return false;
    return std::equal(std::begin(signatureHashHeader), std::end(signatureHashHeader), block.end() - 37) &&
           std::equal(hash.begin(), hash.end(), block.end() - 20);
}

Bytes encryptPkcs1(const Bytes& message, const Bytes& n, const Bytes& e)
{
    size_t k = fromBytes(n).byteLength();
    // 11 is 00 02, at least eight padding bytes and the closing 00. With k = 128 and a 100-byte
    // message the padding is 25 bytes.
    if (k < message.size() + 11) throw RsaError(errArgument);
    Bytes block(k);
    block[0] = 0x00;
    block[1] = 0x02;
    size_t padding = k - message.size() - 3;
    randomGenerator().randomBytes(block.data() + 2, padding);
    // decryptPkcs1 takes the first zero after the type byte as the end of the padding, so the
    // padding itself must hold none.
    std::replace(block.begin() + 2, block.begin() + 2 + long(padding), uint8_t(0), uint8_t(1));
    block[2 + padding] = 0x00;
    std::copy(message.begin(), message.end(), block.begin() + 3 + long(padding));
    return publicBlock(block, n, e, k);
}

std::optional<Bytes> decryptPkcs1(const Bytes& block, const PrivateKey& key)
{
    size_t k = keyLength(key);
    if (block.size() != k) throw RsaError(errArgument);
    Bytes plain = privateBlock(block, key, k);
    if (k < 11 || plain[0] != 0x00 || plain[1] != 0x02) return std::nullopt;
    auto end = std::find(plain.begin() + 2, plain.end(), uint8_t(0));
    // An index of 10 or more means at least eight padding bytes. A zero in the last position is
    // valid and gives an empty message, distinct from nullopt.
    if (end == plain.end() || end - plain.begin() < 10) return std::nullopt;
    return Bytes(end + 1, plain.end());
}

Bytes encryptOaep(const Bytes& message, const Bytes& label, const Bytes& n, const Bytes& e)
{
    size_t k = fromBytes(n).byteLength();
    if (k < message.size() + 42) throw RsaError(errArgument);
    Bytes block(k, 0);
    uint8_t* seed = block.data() + 1;
    uint8_t* db = seed + hashSize;
    // The block is a zero byte, the seed, then db: label hash, zeros, 0x01 and the message. With k
    // = 128 and a 16-byte message, db has 107 bytes, the marker at 90 and the message from 91.
    size_t dbLength = k - 1 - hashSize;
    std::memcpy(db, labelHash(label).data(), hashSize);
    db[dbLength - message.size() - 1] = 0x01;
    std::copy(message.begin(), message.end(), db + dbLength - message.size());
    randomGenerator().randomBytes(seed, hashSize);
    // db is masked with the clear seed first, then the seed with the masked db. decryptOaep has to
    // undo this in the opposite order, as it needs the clear seed to unmask db.
    applyMask(seed, hashSize, db, dbLength);
    applyMask(db, dbLength, seed, hashSize);
    return publicBlock(block, n, e, k);
}

std::optional<Bytes> decryptOaep(const Bytes& block, const Bytes& label, const PrivateKey& key)
{
    size_t k = keyLength(key);
    if (block.size() != k) throw RsaError(errArgument);
    Bytes plain = privateBlock(block, key, k);
    if (k < 42 || plain[0] != 0x00) return std::nullopt;
    uint8_t* seed = plain.data() + 1;
    uint8_t* db = seed + hashSize;
    size_t dbLength = k - 1 - hashSize;
    applyMask(db, dbLength, seed, hashSize);
    applyMask(seed, hashSize, db, dbLength);
    Sha1::Digest expected = labelHash(label);
    if (!std::equal(expected.begin(), expected.end(), db)) return std::nullopt;
    // The search starts right behind the label hash. The first nonzero byte must be the 0x01
    // marker; whatever follows it, possibly nothing, is the message.
    auto marker = std::find_if(plain.begin() + 41, plain.end(), [](uint8_t b) { return b != 0; });
    if (marker == plain.end() || *marker != 0x01) return std::nullopt;
    return Bytes(marker + 1, plain.end());
}

}  // namespace rsa

}  // namespace tessaline
