/*
 * Plays the card's side of an encrypted session. CardCipher::start reads the opening command,
 * mixes the caller's random bytes with the card's own, and returns a cipher object along with the
 * answer the other side needs to reach the same state. From then on decryptCommand turns each
 * command into its plain form and encryptResponse protects the reply. Both work on one running
 * state per session, so they must be called in the order of the exchange. Bad input is reported as
 * a CommsException carrying a card status word.
 */
#include "sim/CardCipher.h"

#include "crypto/ByteOrder.h"
#include "crypto/ChainingMode.h"
#include "crypto/Des.h"
#include "crypto/EncryptionAlgorithm.h"
#include "crypto/RandomGenerator.h"
#include "crypto/Rijndael.h"
#include "crypto/SessionCrc.h"
#include "crypto/SgLfsr.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace tessaline {

namespace {

using Bytes = std::vector<uint8_t>;

// Success means 90 00 or 61 xx. Any other response is sent back unencrypted, and the cipher state
// is not touched for it.
bool isSuccess(const Bytes& response)
{
    const size_t n = response.size();
    return n >= 2 && ((response[n - 2] == 0x90 && response[n - 1] == 0) || response[n - 2] == 0x61);
}

// Splits an encrypted command into header, field and outer Le.
struct Wrapped {
    Bytes field;
    bool hasLe = false;
    uint8_t le = 0;
};

Wrapped unwrap(const Bytes& command, size_t minimumField)
{
    // Checked before command[4] is read. The exact length then decides about Le: with an Lc of 8,
    // 13 bytes mean no Le and 14 mean that the last byte is Le.
    if (command.size() < 5 + minimumField) throw CommsException(cardSwWrongLength);
    const size_t lc = command[4];
    if (lc < minimumField || (command.size() != lc + 5 && command.size() != lc + 6))
        throw CommsException(cardSwWrongLength);
    Wrapped w;
    w.field.assign(command.begin() + 5, command.begin() + 5 + long(lc));
    w.hasLe = command.size() == lc + 6;
    if (w.hasLe) w.le = command.back();
    return w;
}

// CLA INS P1 P2, then Lc and data only when there are data, then Le when present.
Bytes plainCommand(const uint8_t* header, const uint8_t* data, size_t lc, bool hasLe, uint8_t le)
{
    Bytes plain(header, header + 4);
    if (lc > 0) {
        plain.push_back(uint8_t(lc));
        plain.insert(plain.end(), data, data + lc);
    }
    if (hasLe) plain.push_back(le);
    return plain;
}

// The CRC-32 form shared by DES (2 zero bytes) and AES (10): data, Le flag, Le value,
// zeros, crc over the header, the Lc byte and data when there are data, and the Le
// fields.
Bytes openCrcField(const Bytes& command, const Bytes& field, size_t zeroCount)
{
    // The trailer is 8 bytes for DES and 16 for AES, the same as the minimum field unwrap has
    // enforced, so lc cannot go below zero.
    const size_t trailer = zeroCount + 6, lc = field.size() - trailer;
    const uint8_t* t = field.data() + lc;
    for (size_t i = 0; i < zeroCount; ++i)
        if (t[2 + i] != 0) throw CommsException(cardSwBadSecureMessage);
    // The header travels in clear, but including it here ties it to the encrypted field. The zeros
    // are not part of the crc, which is why they are compared separately above.
    uint32_t crc = SessionCrc32(0, command.data(), 4);
    if (lc > 0) {
        const uint8_t lcByte = uint8_t(lc);
        crc = SessionCrc32(crc, &lcByte, 1);
        crc = SessionCrc32(crc, field.data(), lc);
    }
    crc = SessionCrc32(crc, t, 2);
    if (crc != loadBigEndian32(t + 2 + zeroCount) || t[0] > 1) throw CommsException(cardSwBadSecureMessage);
    return plainCommand(command.data(), field.data(), lc, t[0] == 1, t[1]);
}

// data, SW1 SW2, zeros and the CRC-32 of data and SW, or fixed zeros in place of the
// crc when withCrc is false.
Bytes responseField(const Bytes& response, size_t zeroCount, bool withCrc)
{
    Bytes field(response);
    // Taken before the field grows, so it covers data and status word only. A bare 90 00 under DES
    // becomes 2 + 2 + 4 = 8 bytes.
    const uint32_t crc = SessionCrc32(0, field.data(), field.size());
    field.resize(field.size() + zeroCount + 4, 0);
    if (withCrc) storeBigEndian32(field.data() + field.size() - 4, crc);
    return field;
}

// Block-cipher session for DES and AES. Both directions hand the same chainingBlock to the
// chaining functions, and sessionState returns a copy of it.
template <class Cipher>
class ChainedCardCipher : public CardCipher {
public:
    ChainedCardCipher(uint8_t code, const uint8_t* chaining)
    {
        algorithm = code;
        memcpy(chainingBlock, chaining, b);
    }

    void decryptCommand(Bytes& command) override
    {
        Wrapped w = unwrap(command, b);
        chainDecrypt(cipher, chainingBlock, w.field.data(), w.field.size());
        // The command is replaced only when the check passes. If it throws, the caller's bytes
        // stay encrypted although the field has already been through the cipher.
        command = withCrc() ? openCrcField(command, w.field, zeroCount()) : openPaddedField(command, w);
    }

    void encryptResponse(Bytes& response) override
    {
        if (!isSuccess(response)) return;
        // The status word is kept aside because it is needed twice: encrypted inside the field,
        // and in clear after it, where the receiver can read it without deciphering.
        const uint8_t sw1 = response[response.size() - 2], sw2 = response.back();
        Bytes field = responseField(response, zeroCount(), withCrc());
        chainEncrypt(cipher, chainingBlock, field.data(), field.size());
        field.push_back(sw1);
        field.push_back(sw2);
        response = field;
    }

    Bytes sessionState() const override { return Bytes(chainingBlock, chainingBlock + b); }

    static constexpr size_t b = Cipher::blockSize;
    Cipher cipher;
    uint8_t chainingBlock[b];

private:
    bool withCrc() const { return algorithm != algDes && algorithm != algTripleDes; }
    size_t zeroCount() const { return b == 16 ? 10 : 2; }

    // Fixed padding: the field is the whole plain command with an explicit Lc, then
    // zeros; the outer Le tells whether the plain command had one.
    static Bytes openPaddedField(const Bytes& command, const Wrapped& w)
    {
        const Bytes& f = w.field;
        const size_t lc = f[4];
        // Header, Lc and data take 5 + lc bytes, which leaves exactly 3 for an Le and zeros. With
        // lc = 8 the field is 16 bytes: 13 used, then Le and two zeros, or three zeros. The
        // repeated header must match the clear one.
        if (lc + 8 != f.size() || memcmp(f.data(), command.data(), 4) != 0)
            throw CommsException(cardSwBadSecureMessage);
        const size_t used = 5 + lc + (w.hasLe ? 1 : 0);
        for (size_t i = used; i < f.size(); ++i)
            if (f[i] != 0) throw CommsException(cardSwBadSecureMessage);
        if (w.hasLe && f[5 + lc] != w.le) throw CommsException(cardSwBadSecureMessage);
        return plainCommand(f.data(), f.data() + 5, lc, w.hasLe, w.le);
    }
};

// Keystream session: encryption keeps the length, and only the crc variant adds bytes, two random
// and two of crc, to each field.
class LfsrCardCipher : public CardCipher {
public:
    void decryptCommand(Bytes& command) override
    {
        const size_t n = command.size();
        // A command this short has no data field, so it passes unchanged and uses up no keystream.
        if (n < 6) return;
        const size_t lc = command[4];
        if (n != lc + 5 && n != lc + 6) throw CommsException(cardSwWrongLength);
        lfsr.ApplyKeystream(command.data() + 5, lc);
        if (algorithm != algSgLfsrCrc) return;
        if (lc < 4) throw CommsException(cardSwBadSecureMessage);
        // Take out the crc; it covers the command as it then stands, random bytes
        // and Le included.
        const uint16_t crc = loadBigEndian16(command.data() + 5 + lc - 2);
        // With lc = 7 the field is 3 data, 2 random and 2 crc bytes. The crc at offsets 10 and 11
        // goes first and Lc becomes 5, the form the crc was made over; then the random bytes at 8
        // and 9 go and Lc becomes 3.
        command.erase(command.begin() + long(5 + lc - 2), command.begin() + long(5 + lc));
        command[4] = uint8_t(lc - 2);
        if (SessionCrc16(0, command.data(), command.size()) != crc) throw CommsException(cardSwBadSecureMessage);
        command.erase(command.begin() + long(5 + lc - 4), command.begin() + long(5 + lc - 2));
        command[4] = uint8_t(lc - 4);
        // With no data left the Lc byte must go too, or it would be taken for an Le.
        if (command[4] == 0) command.erase(command.begin() + 4);
    }

    void encryptResponse(Bytes& response) override
    {
        if (!isSuccess(response)) return;
        if (algorithm == algSgLfsrCrc) {
            uint8_t random[2];
            randomGenerator().randomBytes(random, 2);
            // Inserted ahead of the status word, so the crc covers data, random bytes and status
            // word. The final order is data, random, crc, status word, with the last left in
            // clear.
            response.insert(response.end() - 2, random, random + 2);
            uint8_t crc[2];
            storeBigEndian16(crc, SessionCrc16(0, response.data(), response.size()));
            response.insert(response.end() - 2, crc, crc + 2);
        }
        lfsr.ApplyKeystream(response.data(), response.size() - 2);
    }

    Bytes sessionState() const override
    {
        Bytes state(16);
        const uint32_t words[4] = {lfsr.generatorPolynomial, lfsr.generatorState, lfsr.selectorPolynomial,
                                   lfsr.selectorState};
        for (int i = 0; i < 4; ++i) storeBigEndian32(state.data() + 4 * i, words[i]);
        return state;
    }

    SgLfsr lfsr;
};

// An absent key is simply one that is too short. The reference points into keys and is valid only
// as long as they are.
const Bytes& keyFor(const CardKeys& keys, uint8_t number, size_t minimum)
{
    const Bytes& key = keys.keys[number];
    if (key.size() < minimum) throw CommsException(cardSwKeyNotFound);
    return key;
}

}  // namespace

std::unique_ptr<CardCipher> CardCipher::start(const uint8_t* command, size_t length, const CardKeys& keys,
                                              Bytes& answer)
{
    // Ten bytes are the header, Lc, at least four random bytes and one more byte for Le.
    if (length < 10 || command[4] < 4 || length < size_t(5 + command[4])) throw CommsException(cardSwWrongLength);
    const uint8_t keyNumber = command[3];
    const uint8_t* ra = command + 5;
    uint8_t code = command[2];
    // Code 0 lets the key decide: 16 bytes or more select triple DES, anything shorter DES. An
    // empty key therefore ends in keyFor's error.
    if (code == 0) code = keys.keys[keyNumber].size() >= 16 ? algTripleDes : algDes;

    if (code >= algDes && code <= algTripleDesCrc) {
        // Within this range an even code takes a 16-byte key and an odd one an 8-byte key, so the
        // codes' parity matters.
        const Bytes& key = keyFor(keys, keyNumber, code % 2 == 0 ? 16 : 8);
        uint8_t rb[4];
        randomGenerator().randomBytes(rb, 4);
        // The card's four bytes sit between the two halves of the caller's, and the answer returns
        // them so that the caller can build the same block.
        const uint8_t chaining[8] = {ra[0], ra[1], rb[0], rb[1], rb[2], rb[3], ra[2], ra[3]};
        auto cipher = std::make_unique<ChainedCardCipher<DesCipher>>(code, chaining);
        cipher->cipher.SetKey(key.data(), code % 2 == 0 ? 16 : 8);
        answer = {code, rb[0], rb[1], rb[2], rb[3]};
        return cipher;
    }
    if (code == algAes) {
        if (command[4] < 8 || length < 14) throw CommsException(cardSwWrongLength);
        const Bytes& key = keyFor(keys, keyNumber, 16);
        uint8_t chaining[16];
        // Same layout at double size: 4 caller bytes, 8 from the card, 4 caller bytes. Only the
        // middle 8 are sent back.
        memcpy(chaining, ra, 4);
        randomGenerator().randomBytes(chaining + 4, 8);
        memcpy(chaining + 12, ra + 4, 4);
        auto cipher = std::make_unique<ChainedCardCipher<Rijndael>>(code, chaining);
        cipher->cipher.SetKey(key.data(), 4);
        answer = {code};
        answer.insert(answer.end(), chaining + 4, chaining + 12);
        return cipher;
    }
    if (code == algSgLfsr || code == algSgLfsrCrc) {
        const Bytes& k = keyFor(keys, keyNumber, 8);
        // A polynomial of all ones is handled like a missing key.
        if (keys.polynomialA == 0xFFFFFFFF || keys.polynomialB == 0xFFFFFFFF) throw CommsException(cardSwKeyNotFound);
        uint8_t rb[4];
        randomGenerator().randomBytes(rb, 4);
        auto cipher = std::make_unique<LfsrCardCipher>();
        cipher->algorithm = code;
        const uint8_t generator[4] = {uint8_t(k[0] ^ ra[0]), uint8_t(k[1] ^ ra[1]), uint8_t(k[2] ^ rb[0]),
                                      uint8_t(k[3] ^ rb[1])};
        const uint8_t selector[4] = {uint8_t(k[4] ^ rb[2]), uint8_t(k[5] ^ rb[3]), uint8_t(k[6] ^ ra[2]),
                                     uint8_t(k[7] ^ ra[3])};
        SgLfsr& r = cipher->lfsr;
        r.generatorState = loadBigEndian32(generator) & 0x7FFFFFFF;
        // A shift register holding zero would stay at zero for good, so 1 takes its place. The
        // generator is masked to 31 bits first, since the mask itself can leave zero.
        if (r.generatorState == 0) r.generatorState = 1;
        r.selectorState = loadBigEndian32(selector);
        if (r.selectorState == 0) r.selectorState = 1;
        r.generatorPolynomial = keys.polynomialA;
        r.selectorPolynomial = keys.polynomialB;
        // Unlike the other two branches, this answer does not begin with the algorithm code.
        answer.assign(rb, rb + 4);
        return cipher;
    }
    throw CommsException(cardSwBadAlgorithm);
}

}  // namespace tessaline
