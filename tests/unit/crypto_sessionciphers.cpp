/*
 * Checks the DES, AES and shift-register session ciphers by playing the card. Start takes the
 * command and answer that open a session, picks the algorithm and key, and mixes both sides'
 * random bytes into the cipher's state. After that EncryptCommand and DecryptResponse work in
 * place on a buffer, and each message moves that state on, so the tests copy it right after Start
 * and process messages in the order they were made. Refusals arrive as CommsException with a
 * status word, which statusOf returns; a malformed command under DES or AES raises FatalError
 * instead.
 */
#include "crypto/AesEncryptor.h"
#include "crypto/DesChain.h"
#include "crypto/DesEncryptor.h"
#include "crypto/RandomGenerator.h"
#include "crypto/SessionCrc.h"
#include "crypto/SgLfsrEncryptor.h"
#include "crypto_session_fixture.h"
#include "crypto_vectors.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaline {

namespace {

// The status word a call throws, or 0 when it returns.
uint16_t statusOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return 0;
}

const Bytes desKey8 = fromHex("133457799BBCDFF1");
const Bytes desKey16 = fromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes aesKey = fromHex("009e604a6e419cd6a010ed980eea3d8a");
const Bytes ra = fromHex("A0A1A2A3A4A5A6A7");
const Bytes rb = fromHex("B0B1B2B3B4B5B6B7");

// Header C0 10, P1 for the algorithm (0 leaves it open), the key number, Lc, the random bytes and
// a final Le of 0. randomCount may be at most 8, the size of ra. With 4 random bytes the command
// has 10 bytes.
Bytes startCommand(uint8_t p1, uint8_t keyNumber, size_t randomCount)
{
    Bytes c = {0xC0, 0x10, p1, keyNumber, uint8_t(randomCount)};
    c.insert(c.end(), ra.begin(), ra.begin() + long(randomCount));
    c.push_back(0);
    return c;
}

// Encryption lengthens a command in place, so there must be room behind the text. The longest
// result is 5 + 255 + 1 = 261 bytes. length is passed along with the bytes and updated by the
// call.
struct Buffer {
    uint8_t bytes[300] = {};
    uint16_t length = 0;
    Buffer(const Bytes& b) : length(uint16_t(b.size())) { std::copy(b.begin(), b.end(), bytes); }
    Bytes get() const { return Bytes(bytes, bytes + length); }
};

class DesSession : public testing::Test {
protected:
    TestParameters parameters;
    DesEncryptor des;

    void SetUp() override
    {
        parameters.keys[1] = desKey8;
        parameters.keys[2] = desKey16;
        // 15 bytes are enough for single DES but one short of triple DES, and the next key, with
        // 7, is too short for both.
        parameters.keys[3] = Bytes(desKey16.begin(), desKey16.begin() + 15);
        parameters.keys[4] = fromHex("01020304050607");
    }

    // The card's answer: 4 random bytes, or the algorithm byte and 4 random bytes.
    void start(uint8_t p1, uint8_t keyNumber, int answerAlgorithm = -1)
    {
        const Bytes c = startCommand(p1, keyNumber, 4);
        Bytes r;
        if (answerAlgorithm >= 0) r.push_back(uint8_t(answerAlgorithm));
        r.insert(r.end(), rb.begin(), rb.begin() + 4);
        r.insert(r.end(), {0x90, 0x00});
        des.Start(parameters, c.data(), uint16_t(c.size()), r.data(), uint16_t(r.size()));
    }
};

TEST_F(DesSession, StartChoosesTheAlgorithmAndBuildsTheChainingBlock)
{
    struct Case {
        uint8_t p1, keyNumber;
        int answer;
        uint8_t expected;
    };
    // With P1 at 0 and no algorithm byte, the key length decides: 16 bytes give 0x22, while 15 or
    // 8 give 0x21. An algorithm byte in the answer comes before that rule, as 0x23 shows, and a
    // value in P1 is kept.
    for (const Case& c : {Case{0, 2, -1, 0x22}, Case{0, 3, -1, 0x21}, Case{0, 1, -1, 0x21}, Case{0x24, 2, -1, 0x24},
                          Case{0, 2, 0x23, 0x23}, Case{0x22, 2, 0x22, 0x22}}) {
        DesEncryptor fresh;
        des = fresh;
        start(c.p1, c.keyNumber, c.answer);
        EXPECT_EQ(des.algorithm, c.expected);
        EXPECT_EQ(parameters.algorithm, c.expected);
        EXPECT_EQ(parameters.keyNumber, c.keyNumber);
        // Two bytes from the command, four from the card, then two more from the command: A0 A1,
        // B0 B1 B2 B3, A2 A3.
        EXPECT_EQ(toHex(des.chainingBlock, 8), "a0a1b0b1b2b3a2a3");
    }
}

TEST_F(DesSession, StartRefusals)
{
    const Bytes ok = startCommand(0x21, 1, 4);
    // The total of 10 bytes is right but Lc says 3, so both the length and Lc have to be checked.
    const Bytes shortLc = {0xC0, 0x10, 0x21, 1, 3, 1, 2, 3, 4, 0};
    const Bytes answer6 = fromHex("B0B1B2B39000"), answer7 = fromHex("22B0B1B2B39000");
    struct Case {
        Bytes command, answer;
        uint16_t status;
    };
    // 0x6700 stands for a bad command length, 0x6797 for a key number missing from the table,
    // 0x6795 for an answer of the wrong length or with an unsuitable algorithm, and 0x6613 for a
    // key too short for the algorithm. That last one holds whether the algorithm came from P1 or
    // from the answer.
    for (const Case& c : {Case{Bytes(ok.begin(), ok.begin() + 9), answer6, 0x6700}, Case{shortLc, answer6, 0x6700},
                          Case{startCommand(0x21, 9, 4), answer6, 0x6797},
                          Case{ok, fromHex("B0B1B2B3B49000"), 0x6795},  // algorithm byte differs from P1
                          Case{ok, fromHex("B0B1B2B3B4B59000"), 0x6795},  // unknown length
                          Case{startCommand(0, 1, 4), fromHex("25B0B1B2B39000"), 0x6795},
                          Case{startCommand(0x22, 1, 4), answer6, 0x6613}, Case{startCommand(0, 1, 4), answer7, 0x6613},
                          Case{startCommand(0x21, 4, 4), answer6, 0x6613}}) {
        DesEncryptor d;
        EXPECT_EQ(statusOf([&] {
                      d.Start(parameters, c.command.data(), uint16_t(c.command.size()), c.answer.data(),
                              uint16_t(c.answer.size()));
                  }),
                  c.status)
            << toHex(c.command) << " " << toHex(c.answer);
    }
}

TEST_F(DesSession, FixedPaddingCarriesTheWholeCommand)
{
    struct Case {
        Bytes command, field;
        int le;
    };
    // The field repeats the header, then has Lc, the data, Le and two zeros, 8 bytes more than the
    // data. A missing Le is written as 00, so the first case gives 80 CA 01 02 00 00 00 00. Fields
    // from no Le and Le 00 look alike; only the Le outside the field tells them apart.
    for (const Case& c : {Case{fromHex("80CA0102"), fromHex("80CA010200000000"), -1},
                          Case{fromHex("80CA010210"), fromHex("80CA010200100000"), 0x10},
                          Case{fromHex("80CA010202AABB"), fromHex("80CA010202AABB000000"), -1},
                          Case{fromHex("80CA010202AABB00"), fromHex("80CA010202AABB000000"), 0x00}}) {
        start(0x21, 1);
        uint8_t chaining[8];
        // EncryptCommand changes the chaining block, so the value from before is kept to decrypt
        // the field as the card would.
        std::copy(des.chainingBlock, des.chainingBlock + 8, chaining);
        Buffer b(c.command);
        des.EncryptCommand(b.bytes, b.length);
        ASSERT_EQ(b.bytes[4], c.field.size());
        ASSERT_EQ(b.length, 5 + c.field.size() + (c.le >= 0 ? 1 : 0));
        // The four header bytes stay readable outside the field as well.
        EXPECT_EQ(toHex(b.bytes, 4), toHex(c.command.data(), 4));
        if (c.le >= 0) {
            EXPECT_EQ(b.bytes[b.length - 1], c.le);
        }
        DesChainDecrypt(desKey8.data(), 8, chaining, b.bytes + 5, c.field.size());
        EXPECT_EQ(toHex(b.bytes + 5, c.field.size()), toHex(c.field));
        // Decrypting leaves the card's chaining block equal to the encryptor's, so the next
        // message starts in step.
        EXPECT_EQ(toHex(chaining, 8), toHex(des.chainingBlock, 8));
    }
}

TEST_F(DesSession, CrcFormCarriesTheLeAndACheckValue)
{
    for (int le : {-1, 0x00, 0x20}) {
        start(0x23, 1);
        uint8_t chaining[8];
        std::copy(des.chainingBlock, des.chainingBlock + 8, chaining);
        Bytes command = fromHex("80CA0102");
        if (le >= 0) command.push_back(uint8_t(le));
        Buffer b(command);
        des.EncryptCommand(b.bytes, b.length);
        ASSERT_EQ(b.length, 14);
        EXPECT_EQ(b.bytes[4], 8);
        // The encrypted answer is 8 bytes longer than the plain one, so Le grows by 8: 0x20
        // becomes 0x28, and no Le becomes 8. Le 0 stays 0.
        EXPECT_EQ(b.bytes[13], le < 0 ? 8 : le == 0 ? 0 : le + 8);
        DesChainDecrypt(desKey8.data(), 8, chaining, b.bytes + 5, 8);
        // The first byte tells whether there was an Le and the second holds it, so a missing Le
        // and Le 00 differ inside the field.
        const uint8_t flags[2] = {uint8_t(le >= 0), uint8_t(le < 0 ? 0 : le)};
        // The first call's result is the starting value of the second, so the check value runs
        // over the four header bytes and then the two Le bytes. It is stored most significant byte
        // first.
        const uint32_t crc = SessionCrc32(SessionCrc32(0, command.data(), 4), flags, 2);
        EXPECT_EQ(toHex(b.bytes + 5, 8),
                  toHex(flags, 2) + "0000" +
                      toHex(Bytes{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}));
    }
}

TEST_F(DesSession, CommandLimits)
{
    start(0x23, 1);
    // The field adds 8 bytes and Lc is a single byte: 247 + 8 = 255 fits, 248 + 8 does not.
    Bytes longest(5 + 247, 0x11), tooLong(5 + 248, 0x11);
    longest[4] = 247;
    tooLong[4] = 248;
    // The same sum limits Le: F7 becomes FF, while F8 would become 256 and is refused with its own
    // status.
    Buffer a(longest), b(tooLong), c(fromHex("80CA0102F8")), d(fromHex("80CA0102F7"));
    EXPECT_EQ(statusOf([&] { des.EncryptCommand(a.bytes, a.length); }), 0);
    EXPECT_EQ(a.length, 5 + 255 + 1);
    EXPECT_EQ(statusOf([&] { des.EncryptCommand(b.bytes, b.length); }), 0x6781);
    EXPECT_EQ(statusOf([&] { des.EncryptCommand(c.bytes, c.length); }), 0x6782);
    EXPECT_EQ(statusOf([&] { des.EncryptCommand(d.bytes, d.length); }), 0);

    // Lc announces 5 bytes but only 2 follow. This is FatalError and not a status word, so
    // statusOf would not catch it.
    Buffer malformed(fromHex("80CA010205AABB"));
    try {
        des.EncryptCommand(malformed.bytes, malformed.length);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "*** Internal error at line 70 in file Descrypt ***");
    }
}

// The card's side of a DES response, built by hand: data, SW, trailer, encrypted.
Bytes desResponse(const Bytes& key, uint8_t* chaining, const Bytes& data, const Bytes& trailerTail, uint8_t sw1 = 0x90,
                  uint8_t sw2 = 0x00)
{
    // The status word goes behind the data and is encrypted with it and the 6 trailer bytes, which
    // makes 8 bytes beyond the data. The 90 00 added afterwards is the plain status. The chaining
    // block passed in moves on, so responses must be decrypted in the order they are built.
    Bytes field = data;
    field.insert(field.end(), {sw1, sw2});
    field.insert(field.end(), trailerTail.begin(), trailerTail.end());
    DesChainEncrypt(key.data(), key.size(), chaining, field.data(), field.size());
    field.insert(field.end(), {0x90, 0x00});
    return field;
}

TEST_F(DesSession, ResponseChecks)
{
    start(0x21, 1);
    uint8_t cardChaining[8];
    std::copy(des.chainingBlock, des.chainingBlock + 8, cardChaining);

    Buffer bare(desResponse(desKey8, cardChaining, {}, Bytes(6, 0)));
    des.DecryptResponse(bare.bytes, bare.length);
    EXPECT_EQ(toHex(bare.get()), "9000");
    EXPECT_EQ(toHex(des.chainingBlock, 8), toHex(cardChaining, 8));

    Buffer withData(desResponse(desKey8, cardChaining, fromHex("0102030405"), Bytes(6, 0)));
    des.DecryptResponse(withData.bytes, withData.length);
    EXPECT_EQ(toHex(withData.get()), "01020304059000");

    // The status inside is 61 10 but the plain one is 90 00; a difference between the two is
    // refused.
    Buffer otherSw(desResponse(desKey8, cardChaining, {}, Bytes(6, 0), 0x61, 0x10));
    EXPECT_EQ(statusOf([&] { des.DecryptResponse(otherSw.bytes, otherSw.length); }), 0x679C);
    Buffer badPadding(desResponse(desKey8, cardChaining, {}, fromHex("000000000001")));
    EXPECT_EQ(statusOf([&] { des.DecryptResponse(badPadding.bytes, badPadding.length); }), 0x679C);
    // Six bytes before the status word cannot hold the 8-byte trailer, so this fails on length
    // before the content matters.
    Buffer tooShort(fromHex("0102030405069000"));
    EXPECT_EQ(statusOf([&] { des.DecryptResponse(tooShort.bytes, tooShort.length); }), 0x6795);
}

TEST_F(DesSession, CrcResponseCheck)
{
    start(0x24, 2);
    uint8_t cardChaining[8];
    std::copy(des.chainingBlock, des.chainingBlock + 8, cardChaining);
    // The check value covers the data and the status word, CA FE 90 00, but not the two zeros in
    // front of it.
    const Bytes data = fromHex("CAFE9000");
    const uint32_t crc = SessionCrc32(0, data.data(), data.size());
    const Bytes tail = {0, 0, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    Buffer good(desResponse(desKey16, cardChaining, fromHex("CAFE"), tail));
    des.DecryptResponse(good.bytes, good.length);
    EXPECT_EQ(toHex(good.get()), "cafe9000");

    Bytes wrongCrc = tail;
    wrongCrc[5] ^= 1;
    Buffer bad(desResponse(desKey16, cardChaining, fromHex("CAFE"), wrongCrc));
    EXPECT_EQ(statusOf([&] { des.DecryptResponse(bad.bytes, bad.length); }), 0x679C);
}

TEST(AesSession, StartRefusalsAndChainingBlock)
{
    TestParameters parameters;
    parameters.keys[5] = aesKey;
    parameters.keys[6] = Bytes(aesKey.begin(), aesKey.begin() + 15);
    // An AES answer is the algorithm byte, 8 random bytes and the status word, 11 in all; unlike
    // with DES, the algorithm byte is required.
    Bytes answer = {0x31};
    answer.insert(answer.end(), rb.begin(), rb.end());
    answer.insert(answer.end(), {0x90, 0x00});
    const Bytes ok = startCommand(0x31, 5, 8);

    AesEncryptor aes;
    aes.Start(parameters, ok.data(), uint16_t(ok.size()), answer.data(), uint16_t(answer.size()));
    // The card's 8 random bytes sit between the two halves of the command's 8.
    EXPECT_EQ(toHex(aes.chainingBlock, 16), "a0a1a2a3b0b1b2b3b4b5b6b7a4a5a6a7");
    EXPECT_EQ(parameters.algorithm, 0x31);
    EXPECT_EQ(parameters.keyNumber, 5);

    Bytes wrongCode = answer;
    wrongCode[0] = 0x32;
    struct Case {
        Bytes command, answer;
        uint16_t status;
    };
    // In order: a command cut by its last byte, 7 random bytes in place of 8, an answer without
    // the algorithm byte, a key number not in the table, two unsuitable algorithms, one from the
    // card and one in P1, and a key one byte too short.
    for (const Case& c :
         {Case{Bytes(ok.begin(), ok.begin() + 13), answer, 0x6700}, Case{startCommand(0x31, 5, 7), answer, 0x6700},
          Case{ok, Bytes(answer.begin() + 1, answer.end()), 0x6795}, Case{startCommand(0x31, 7, 8), answer, 0x6797},
          Case{startCommand(0, 5, 8), wrongCode, 0x6795}, Case{startCommand(0x21, 5, 8), answer, 0x6795},
          Case{startCommand(0x31, 6, 8), answer, 0x6613}}) {
        AesEncryptor a;
        EXPECT_EQ(statusOf([&] {
                      a.Start(parameters, c.command.data(), uint16_t(c.command.size()), c.answer.data(),
                              uint16_t(c.answer.size()));
                  }),
                  c.status)
            << toHex(c.command) << " " << toHex(c.answer);
    }
}

TEST(AesSession, CommandForm)
{
    TestParameters parameters;
    parameters.keys[5] = aesKey;
    Bytes answer = {0x31};
    answer.insert(answer.end(), rb.begin(), rb.end());
    answer.insert(answer.end(), {0x90, 0x00});
    // P1 is 0, so the algorithm is taken from the card's answer, 0x31.
    const Bytes ok = startCommand(0, 5, 8);
    AesEncryptor aes;
    aes.Start(parameters, ok.data(), uint16_t(ok.size()), answer.data(), uint16_t(answer.size()));

    Buffer b(fromHex("80CA010201AA40"));
    aes.EncryptCommand(b.bytes, b.length);
    // The field is the data plus 16 bytes, here 1 + 16 = 17, and Le grows by the same 16, from
    // 0x40 to 0x50.
    EXPECT_EQ(b.bytes[4], 17);
    EXPECT_EQ(b.length, 5 + 17 + 1);
    EXPECT_EQ(b.bytes[b.length - 1], 0x50);

    // 239 + 16 = 255 is the most Lc can express. For Le, F0 + 16 would be 256 and is refused.
    Bytes longest(5 + 239, 0x11), tooLong(5 + 240, 0x11);
    longest[4] = 239;
    tooLong[4] = 240;
    Buffer l(longest), t(tooLong), le(fromHex("80CA0102F0"));
    EXPECT_EQ(statusOf([&] { aes.EncryptCommand(l.bytes, l.length); }), 0);
    EXPECT_EQ(l.length, 5 + 255 + 1);
    EXPECT_EQ(statusOf([&] { aes.EncryptCommand(t.bytes, t.length); }), 0x6781);
    EXPECT_EQ(statusOf([&] { aes.EncryptCommand(le.bytes, le.length); }), 0x6782);
    Buffer malformed(fromHex("80CA0102"));
    // Three bytes are not even a full header, which counts as an internal error, as with DES.
    malformed.length = 3;
    try {
        aes.EncryptCommand(malformed.bytes, malformed.length);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "*** Internal error at line 56 in file Aescrypt ***");
    }
    // 15 bytes and a status word are too short for the 16-byte check part. The next buffer is long
    // enough but fails when its content is checked, with another status.
    Buffer shortResponse(Bytes(17, 0x90));
    EXPECT_EQ(statusOf([&] { aes.DecryptResponse(shortResponse.bytes, shortResponse.length); }), 0x6795);
    Buffer garbage(Bytes(34, 0x90));
    EXPECT_EQ(statusOf([&] { aes.DecryptResponse(garbage.bytes, garbage.length); }), 0x67A9);
}

class LfsrSession : public testing::Test {
protected:
    TestParameters parameters;
    SgLfsrEncryptor sg;

    void SetUp() override
    {
        parameters.keys[1] = fromHex("0011223344556677");
        // With random bytes of zero as well, this key would load both registers with 0.
        parameters.keys[2] = Bytes(8, 0);
        parameters.keys[3] = Bytes(7, 1);
        // The fixture's default of all ones is refused by Start, so usable polynomials are set for
        // each test.
        parameters.setPolynomials(0x80000057, 0xA3000000);
    }

    uint16_t start(const Bytes& command, const Bytes& answer)
    {
        return statusOf([&] {
            sg.Start(parameters, command.data(), uint16_t(command.size()), answer.data(), uint16_t(answer.size()));
        });
    }
};

TEST_F(LfsrSession, StartLoadsTheRegisters)
{
    const Bytes answer = fromHex("B0B1B2B39000");
    ASSERT_EQ(start(startCommand(0x11, 1, 4), answer), 0);
    // The state is one half of the key XORed with four bytes of the mixed random numbers. This
    // register keeps only 31 bits, so the top bit is cleared; the selector below takes the other
    // halves and keeps all 32.
    EXPECT_EQ(sg.lfsr.generatorState, (0x00112233u ^ 0xA0A1B0B1u) & 0x7FFFFFFF);
    EXPECT_EQ(sg.lfsr.selectorState, 0x44556677u ^ 0xB2B3A2A3);
    EXPECT_EQ(sg.lfsr.generatorPolynomial, 0x80000057u);
    EXPECT_EQ(sg.lfsr.selectorPolynomial, 0xA3000000u);
    EXPECT_EQ(parameters.algorithm, 0);  // this cipher leaves Algorithm and KeyNumber alone

    const Bytes zeroCommand = {0xC0, 0x10, 0x12, 2, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(start(zeroCommand, fromHex("000000009000")), 0);
    // A shift register at 0 would stay there and give no usable keystream, so a zero start becomes
    // 1.
    EXPECT_EQ(sg.lfsr.generatorState, 1u);
    EXPECT_EQ(sg.lfsr.selectorState, 1u);

    EXPECT_EQ(start(startCommand(0x11, 1, 5), answer), 0x6700);
    EXPECT_EQ(start(startCommand(0x11, 1, 4), fromHex("11B0B1B2B39000")), 0x6795);
    EXPECT_EQ(start(startCommand(0x11, 9, 4), answer), 0x6797);
    EXPECT_EQ(start(startCommand(0x11, 3, 4), answer), 0x6613);
    // One polynomial left at all ones is enough for a refusal, even though the other is set.
    parameters.setPolynomials(0x80000057, 0xFFFFFFFF);
    EXPECT_EQ(start(startCommand(0x11, 1, 4), answer), 0x6798);
}

TEST_F(LfsrSession, CheckedCommandCarriesRandomBytesAndCrc)
{
    ASSERT_EQ(start(startCommand(0x12, 1, 4), fromHex("B0B1B2B39000")), 0);
    // Copied before the command is encrypted, so the same keystream can be produced again below.
    const SgLfsr before = sg.lfsr;
    const uint8_t seed[] = {7};
    randomGenerator().seedRandom(seed, 1);
    // The cipher takes its random bytes from the shared generator. A second generator with the
    // same seed foretells the two it will use.
    RandomGenerator twin;
    twin.seedRandom(seed, 1);
    uint8_t r[2];
    twin.randomBytes(r, 2);

    Buffer b(fromHex("80CA010210"));
    sg.EncryptCommand(b.bytes, b.length);
    // Five header bytes, two random bytes, two of check value and Le. There is no data, so Lc
    // becomes 4.
    ASSERT_EQ(b.length, 10);
    EXPECT_EQ(toHex(b.bytes, 5), "80ca010204");
    EXPECT_EQ(b.bytes[9], 0x10);
    // Here the length byte is 2, counting the random bytes but not the check value, although 4 is
    // sent. Le is covered too. The value is computed on the plain bytes, and both are enciphered
    // afterwards.
    const Bytes covered = {0x80, 0xCA, 0x01, 0x02, 0x02, r[0], r[1], 0x10};
    const uint16_t crc = SessionCrc16(0, covered.data(), covered.size());
    SgLfsr keystream = before;
    Bytes expected = {r[0], r[1], uint8_t(crc >> 8), uint8_t(crc)};
    keystream.ApplyKeystream(expected.data(), 4);
    EXPECT_EQ(toHex(b.bytes + 5, 4), toHex(expected));

    // Random bytes and check value add 4, so 252 would need an Lc of 256.
    Bytes tooLong(5 + 252, 0);
    tooLong[4] = 252;
    Buffer t(tooLong), bad(fromHex("80CA01020301"));
    EXPECT_EQ(statusOf([&] { sg.EncryptCommand(t.bytes, t.length); }), 0x6781);
    EXPECT_EQ(statusOf([&] { sg.EncryptCommand(bad.bytes, bad.length); }), 0x6700);
}

TEST_F(LfsrSession, CheckedResponse)
{
    ASSERT_EQ(start(startCommand(0x12, 1, 4), fromHex("B0B1B2B39000")), 0);
    SgLfsr card = sg.lfsr;
    // The check value covers the status word directly after the random bytes. On the wire the
    // status comes last, after the check value, and is not enciphered.
    Bytes plain = fromHex("AABB12349000");  // data AA BB, random 12 34, SW
    const uint16_t crc = SessionCrc16(0, plain.data(), plain.size());
    Bytes wire = fromHex("AABB1234");
    wire.insert(wire.end(), {uint8_t(crc >> 8), uint8_t(crc)});
    card.ApplyKeystream(wire.data(), wire.size());
    wire.insert(wire.end(), {0x90, 0x00});
    Buffer good(wire);
    sg.DecryptResponse(good.bytes, good.length);
    // The two random bytes and the check value are removed, leaving the data and status.
    EXPECT_EQ(toHex(good.get()), "aabb9000");

    wire[0] ^= 0x01;
    Buffer bad(wire);
    EXPECT_EQ(statusOf([&] { sg.DecryptResponse(bad.bytes, bad.length); }), 0x6799);
    // Two bytes before the status word cannot hold the 4 added ones and count as a failed check,
    // while a single byte cannot even hold a status word and has a status of its own.
    Buffer tooShort(fromHex("01029000")), one(fromHex("90"));
    EXPECT_EQ(statusOf([&] { sg.DecryptResponse(tooShort.bytes, tooShort.length); }), 0x6799);
    EXPECT_EQ(statusOf([&] { sg.DecryptResponse(one.bytes, one.length); }), 0x6795);
}

// Without a check value the keystream alone covers the data; a length that does not
// match Lc is refused rather than run past the command.
TEST_F(LfsrSession, PlainKeystreamCommand)
{
    ASSERT_EQ(start(startCommand(0x11, 1, 4), fromHex("B0B1B2B39000")), 0);
    SgLfsr keystream = sg.lfsr;
    Buffer b(fromHex("80CA010203AABBCC00")), header(fromHex("80CA010200")), bad(fromHex("80CA0102FF01"));
    // A command without data passes unchanged and uses up no keystream, so the copy made above
    // still matches the next command.
    sg.EncryptCommand(header.bytes, header.length);
    EXPECT_EQ(toHex(header.get()), "80ca010200");
    sg.EncryptCommand(b.bytes, b.length);
    Bytes expected = fromHex("AABBCC");
    keystream.ApplyKeystream(expected.data(), 3);
    // Only the three data bytes change; the header, Lc and the final Le stay plain.
    EXPECT_EQ(toHex(b.get()), "80ca010203" + toHex(expected) + "00");
    EXPECT_EQ(statusOf([&] { sg.EncryptCommand(bad.bytes, bad.length); }), 0x6700);
}

// A polynomial that drives the selector to 0 must not stall the generator.
TEST(SgLfsr, ZeroSelectorDoesNotHang)
{
    SgLfsr r;
    r.generatorPolynomial = 0x80000057;
    r.generatorState = 12345;
    // With no feedback, the single bit of the state is soon shifted out and the selector stays at
    // 0.
    r.selectorPolynomial = 0;
    r.selectorState = 1;
    uint8_t buffer[16] = {};
    // The output is not compared. The test passes if this call returns.
    r.ApplyKeystream(buffer, sizeof buffer);
    SUCCEED();
}

}  // namespace

}  // namespace tessaline
