/*
 * Plays the terminal and the card side of an encrypted session against each other. One start
 * command and its answer set up both sides; after that, commands encrypted by the terminal must be
 * recovered by the card, and responses the other way round. Each side carries a state from message
 * to message, so both have to process the same messages in the same order, and the tests compare
 * the two states after each transfer. Altered commands and unacceptable start commands must be
 * refused with the right status word.
 */
#include "crypto/AesEncryptor.h"
#include "crypto/DesEncryptor.h"
#include "crypto/SgLfsrEncryptor.h"
#include "crypto_session_fixture.h"
#include "crypto_vectors.h"
#include "platform/Exceptions.h"
#include "sim/CardCipher.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

// One row of the test table. The first three values go into the start command, and blockSize picks
// the terminal's encryptor class.
struct Algorithm {
    uint8_t code;
    uint8_t keyNumber;
    size_t randomCount;
    size_t blockSize;  // 0 for the keystream ciphers; the command field grows by as much
};

// Terminal and card sides of one session, opened by the start command's exchange.
class Session {
public:
    // Declared first, so the key stores are destroyed after the two sides that were started from
    // them.
    TestParameters parameters;
    CardKeys cardKeys;
    std::unique_ptr<EncryptionAlgorithm> terminal;
    std::unique_ptr<CardCipher> card;

    explicit Session(const Algorithm& a)
    {
        // Seeding with the algorithm code gives each algorithm its own keys, the same in every
        // run.
        std::mt19937 rng(a.code);
        for (uint8_t k : {1, 2, 3}) {
            // Key 1 has 8 bytes, keys 2 and 3 have 16. Both sides get identical copies, without
            // which nothing would decrypt.
            const Bytes key = randomBytes(rng, k == 1 ? 8 : 16);
            parameters.keys[k] = key;
            cardKeys.keys[k] = key;
        }
        parameters.setPolynomials(0x80000057, 0xA3000001);
        cardKeys.polynomialA = 0x80000057;
        cardKeys.polynomialB = 0xA3000001;

        // Two fixed bytes, algorithm, key number and count, followed by the random bytes and a
        // closing zero: 10 bytes when the count is 4.
        Bytes start = {0xC0, 0x10, a.code, a.keyNumber, uint8_t(a.randomCount)};
        const Bytes ra = randomBytes(rng, a.randomCount);
        start.insert(start.end(), ra.begin(), ra.end());
        start.push_back(0);
        Bytes answer;
        // The card goes first because the terminal needs its answer. The status word 90 00 is
        // added afterwards, as the terminal takes the complete response.
        card = CardCipher::start(start.data(), start.size(), cardKeys, answer);
        answer.insert(answer.end(), {0x90, 0x00});
        if (a.blockSize == 0)
            terminal = std::make_unique<SgLfsrEncryptor>();
        else if (a.blockSize == 8)
            terminal = std::make_unique<DesEncryptor>();
        else
            terminal = std::make_unique<AesEncryptor>();
        terminal->Start(parameters, start.data(), uint16_t(start.size()), answer.data(), uint16_t(answer.size()));
    }

    // Lays the terminal's state out in the byte form of the card's sessionState: the chaining
    // block of 8 or 16 bytes, or the two polynomials and register states as four big-endian words.
    Bytes terminalState() const
    {
        if (auto* d = dynamic_cast<DesEncryptor*>(terminal.get())) return Bytes(d->chainingBlock, d->chainingBlock + 8);
        if (auto* a = dynamic_cast<AesEncryptor*>(terminal.get()))
            return Bytes(a->chainingBlock, a->chainingBlock + 16);
        const SgLfsr& r = dynamic_cast<SgLfsrEncryptor*>(terminal.get())->lfsr;
        Bytes s(16);
        const uint32_t words[4] = {r.generatorPolynomial, r.generatorState, r.selectorPolynomial, r.selectorState};
        for (int i = 0; i < 4; ++i) storeBigEndian32(s.data() + 4 * i, words[i]);
        return s;
    }

    Bytes sendCommand(const Bytes& plain, size_t* fieldLength = nullptr)
    {
        // EncryptCommand works in place and updates n, so the buffer needs room for the growth
        // beyond the plain command.
        uint8_t buffer[300] = {};
        std::copy(plain.begin(), plain.end(), buffer);
        uint16_t n = uint16_t(plain.size());
        terminal->EncryptCommand(buffer, n);
        // Read before the card decrypts, so this is the length byte as it was sent.
        if (fieldLength) *fieldLength = buffer[4];
        Bytes wire(buffer, buffer + n);
        card->decryptCommand(wire);
        return wire;
    }

    // The status word is passed in with the data and comes back at the end of the result.
    Bytes sendResponse(const Bytes& plain)
    {
        Bytes wire = plain;
        card->encryptResponse(wire);
        uint8_t buffer[300] = {};
        std::copy(wire.begin(), wire.end(), buffer);
        uint16_t n = uint16_t(wire.size());
        terminal->DecryptResponse(buffer, n);
        return Bytes(buffer, buffer + n);
    }
};

const Algorithm algorithms[] = {
    {0x21, 1, 4, 8},  {0x22, 2, 4, 8}, {0x23, 1, 4, 8}, {0x24, 3, 4, 8},
    {0x31, 2, 8, 16}, {0x11, 1, 4, 0}, {0x12, 2, 4, 0},
};

class CardCipherRoundTrip : public testing::TestWithParam<Algorithm> {};

INSTANTIATE_TEST_SUITE_P(Algorithms, CardCipherRoundTrip, testing::ValuesIn(algorithms),
                         [](const testing::TestParamInfo<Algorithm>& info) {
                             // Names a case by its code, such as Code21, since test names allow no
                             // punctuation.
                             return "Code" + toHex(&info.param.code, 1);
                         });

// Data fields of length b, b + 1, 2b - 1, 2b, 2b + 1 (and the header-only forms) pass
// from terminal to card and back, the two sides keeping the same session state.
TEST_P(CardCipherRoundTrip, CommandsAndResponsesOfEveryShape)
{
    const Algorithm& a = GetParam();
    Session s(a);
    // The start exchange alone must already have brought both sides to the same state.
    ASSERT_EQ(toHex(s.terminalState()), toHex(s.card->sessionState()));
    std::mt19937 rng(11);
    const size_t b = a.blockSize ? a.blockSize : 8;
    const size_t fieldGrowth = a.blockSize;
    std::vector<size_t> dataLengths = {0, 1, 7, 8, 9, 100, 200};
    if (fieldGrowth) dataLengths = {0, 1, b - 1, b, b + 1, 100};
    for (size_t length : dataLengths)
        for (int le : {-1, 0, 0x20}) {
            // Four header bytes, then a length byte and data if there are any, then the closing
            // length byte unless le is -1. Length 0 with le -1 is thus a bare header.
            Bytes command = randomBytes(rng, 4);
            if (length > 0) {
                command.push_back(uint8_t(length));
                const Bytes data = randomBytes(rng, length);
                command.insert(command.end(), data.begin(), data.end());
            }
            if (le >= 0) command.push_back(uint8_t(le));
            size_t field = 0;
            ASSERT_EQ(toHex(s.sendCommand(command, &field)), toHex(command)) << length << " " << le;
            if (fieldGrowth) {
                // The field grows by exactly one block size and is not rounded up: with blocks of
                // 8, 7 bytes become 15 and 8 become 16.
                EXPECT_EQ(field, length + fieldGrowth);
            }
            ASSERT_EQ(toHex(s.terminalState()), toHex(s.card->sessionState()));

            Bytes response = randomBytes(rng, length);
            // The pass with le 0x20 ends in 61 05 instead of 90 00, so a status other than plain
            // success is carried too.
            response.insert(response.end(), {uint8_t(le == 0x20 ? 0x61 : 0x90), uint8_t(le == 0x20 ? 0x05 : 0x00)});
            ASSERT_EQ(toHex(s.sendResponse(response)), toHex(response)) << length << " " << le;
            ASSERT_EQ(toHex(s.terminalState()), toHex(s.card->sessionState()));
        }
}

TEST_P(CardCipherRoundTrip, TamperedTrafficIsRefusedWhereThereIsACheck)
{
    const Algorithm& a = GetParam();
    if (a.code == 0x11) GTEST_SKIP() << "no check value";
    Session s(a);
    uint8_t buffer[300] = {0x80, 0xCA, 0x01, 0x02, 0x02, 0xAA, 0xBB, 0x00};
    uint16_t n = 8;
    // The terminal is called directly because sendCommand would let the card decrypt the command
    // before it could be altered.
    s.terminal->EncryptCommand(buffer, n);
    Bytes wire(buffer, buffer + n);
    // Index 4 is the length byte, so this flips one bit in the second byte of the data field.
    wire[6] ^= 0x40;
    try {
        s.card->decryptCommand(wire);
        FAIL() << "tampered command accepted";
    } catch (const CommsException& e) {
        EXPECT_EQ(e.statusWord, cardSwBadSecureMessage);
    }
}

TEST(CardCipher, StartRefusals)
{
    CardKeys keys;
    keys.keys[1] = Bytes(8, 1);
    Bytes answer;
    // Returns the status word of a refusal, or 0 when the start command is accepted. The card
    // holds just key 1, with 8 bytes, and no polynomials.
    auto statusFor = [&](const Bytes& command) -> uint16_t {
        try {
            CardCipher::start(command.data(), command.size(), keys, answer);
        } catch (const CommsException& e) {
            return e.statusWord;
        }
        return 0;
    };
    EXPECT_EQ(statusFor(fromHex("C0102101040102030400")), 0);
    EXPECT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[0], 0x21);
    // Code 00 is accepted as well and answered with 21, just as an explicit 21 is.
    EXPECT_EQ(statusFor(fromHex("C0100001040102030400")), 0);
    EXPECT_EQ(answer[0], 0x21);
    // Key 1 exists and worked with code 21, but it does not serve code 22; the next command names
    // a key the card lacks.
    EXPECT_EQ(statusFor(fromHex("C0102201040102030400")), cardSwKeyNotFound);
    EXPECT_EQ(statusFor(fromHex("C0102109040102030400")), cardSwKeyNotFound);
    EXPECT_EQ(statusFor(fromHex("C0101101040102030400")), cardSwKeyNotFound);  // no polynomials
    EXPECT_EQ(statusFor(fromHex("C0104101040102030400")), cardSwBadAlgorithm);
    // The count says 4 but three random bytes follow, one too few.
    EXPECT_EQ(statusFor(fromHex("C01021010401020300")), cardSwWrongLength);
    // Code 31 is used with 8 random bytes in the table above, so 4 are refused.
    EXPECT_EQ(statusFor(fromHex("C0103101040102030400")), cardSwWrongLength);
}

}  // namespace

}  // namespace tessaline
