// Encrypted card sessions: every algorithm code through the Encryptor, the executor's
// session ciphers and the stand-in card, under T=0 and T=1.
#include "card/Encryptor.h"
#include "card_test_reader.h"
#include "crypto/EncryptionAlgorithm.h"
#include "support/CardKeyParameters.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

// Key 1 has 8 bytes, key 2 has 16, key 3 has 4 and key 4 has 10. The lengths matter: key 3 must be
// refused as too short for code 21, while key 4 is accepted and treated like key 1. Number 9 must
// stay undeclared, because a test expects it to be missing.
const char keyFile[] = R"(' keys shared by the terminal and the card
DECLARE KEY 1 = &H01, &H23, &H45, &H67, &H89, &HAB, &HCD, &HEF
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
DECLARE KEY 3 = 1, 2, 3, 4
DECLARE KEY 4 = 9, 8, 7, 6, 5, 4, 3, 2, 1, 0
DECLARE POLYNOMIALS = &HB4BCD35C, &H80000057
)";

using Parameters = CardKeyParameters;

// After a caught CommsException data stays empty and sw stays 0, so a check such as sw == 0x9000
// also fails when a status was thrown.
struct Result {
    uint16_t status = 0;  // a thrown status word, 0 when none
    Bytes data;
    uint16_t sw = 0;
};

class Session : public ::testing::Test {
protected:
    // The key text is parsed into the card first and the parameters are then built from that same
    // key set, so both ends agree. If the parse fails, GoogleTest skips the test body, which would
    // otherwise meet a null parameters pointer.
    void SetUp() override
    {
        ASSERT_EQ(parseCardKeys(keyFile, card.keys), "");
        parameters = std::make_unique<Parameters>(card.keys);
    }

    // The flag has to be in the answer-to-reset settings before the reset, because the reader
    // learns the protocol from that answer. Tests that start over after a session also call
    // endSession on the encryptor.
    void resetCard(bool t1)
    {
        card.atrSettings.t1 = t1;
        reader.ResetCard();
    }

    // One buffer carries the command out and the answer back, and length changes from the
    // command's size to the answer's, status word included. A command must fit the 300 bytes; the
    // longest built by echo here is 253, that is 5 + 247 data bytes + Le.
    Result send(const Bytes& command)
    {
        Result r;
        uint8_t buffer[300] = {};
        std::copy(command.begin(), command.end(), buffer);
        uint16_t length = uint16_t(command.size());
        try {
            reader.exchangeCommand(*parameters, buffer, length, sizeof buffer);
        } catch (const CommsException& e) {
            r.status = e.statusWord;
            return r;
        }
        EXPECT_GE(length, 2);
        // The status word is the last two bytes and is cut off the data: 00 07 90 00 gives data 00
        // 07 and sw 0x9000.
        r.data.assign(buffer, buffer + length - 2);
        r.sw = uint16_t(buffer[length - 2] << 8 | buffer[length - 1]);
        return r;
    }

    // Lc is 8 for code 31 and 4 for the others, and it also bounds the loop that fills in the
    // data. Code 21 with key 1 and Le 5 gives C0 10 21 01 04 A0 A1 A2 A3 05.
    static Bytes startCommand(uint8_t code, uint8_t key, uint8_t le)
    {
        Bytes command{0xC0, 0x10, code, key, uint8_t(code == 0x31 ? 8 : 4)};
        for (uint8_t i = 0; i < command[4]; ++i) command.push_back(uint8_t(0xA0 + i));
        command.push_back(le);
        return command;
    }

    // Le has to match the length of a good answer: the code byte and 8 bytes for 31, the code byte
    // and 4 bytes for the other codes from 20 up, and 4 bytes for codes below 20.
    Result start(uint8_t code, uint8_t key)
    {
        return send(startCommand(code, key, uint8_t(code == 0x31 ? 9 : code < 0x20 ? 4 : 5)));
    }

    // This is the reader's side alone. The card keeps its own state in card.session, so the two
    // can differ and some tests check both.
    bool sessionOpen() const { return reader.encryptor.cipher != nullptr; }

    // The reader is constructed from the card, so the card must be declared before it. The
    // parameters are a pointer because they can be built only after SetUp has parsed the keys.
    TessalineCard card;
    TestCardReader reader{card};
    std::unique_ptr<Parameters> parameters;
};

// Without data there is no Lc byte, so echo(0, 16) is the five bytes 80 30 00 00 10. The data
// bytes are multiples of 7 modulo 256, and echo(3, 0) gives 80 30 00 00 03 00 07 0E 00. Lc is one
// byte, so lc may not exceed 255.
Bytes echo(size_t lc, std::optional<uint8_t> le)
{
    Bytes command{0x80, 0x30, 0x00, 0x00};
    if (lc > 0) {
        command.push_back(uint8_t(lc));
        for (size_t i = 0; i < lc; ++i) command.push_back(uint8_t(i * 7));
    }
    if (le) command.push_back(*le);
    return command;
}

// The status expected from the reader when the card itself reports success: 16 bytes for 16
// expected give 9000, 8 bytes for 16 give 6108. Callers pass Le as it stands, so Le 00 counts as 0
// here rather than 256; the result is the same for the data lengths used with it, none of which is
// 0 or 256.
uint16_t normalised(size_t dataLength, size_t expected)
{
    return dataLength == expected ? 0x9000 : uint16_t(0x6100 | (dataLength & 0xFF));
}

struct Flavour {
    uint8_t code;
    bool t1;
};

class EverySession : public Session, public ::testing::WithParamInterface<Flavour> {};

// Opens, carries commands of many lengths with and without Le, closes. Under T=0 the
// card's answer to a command with data is fetched only as far as the command's Le
// reaches, so there the commands with Le carry Le 0 ("all there is"), the commands
// without Le expect no data, and the forms that add no Le of their own to a command
// with data (fixed-padding DES, the LFSR cipher with CRC) cannot carry them at all. The
// LFSR cipher with CRC checks the Le, which does not travel under T=0, so it cannot
// carry a command with Le either.
TEST_P(EverySession, OpensCarriesAndCloses)
{
    const auto [code, t1] = GetParam();
    resetCard(t1);
    // The conditional takes the whole chain of ors as its condition. Codes 11, 12, 21 and 23 get
    // the 8-byte key 1, and codes 22, 24 and 31 get the 16-byte key 2.
    const uint8_t key = code == 0x21 || code == 0x23 || code < 0x20 ? 1 : 2;
    const Result opened = start(code, key);
    ASSERT_EQ(opened.status, 0);
    ASSERT_EQ(opened.sw, 0x9000);
    ASSERT_TRUE(sessionOpen());
    ASSERT_TRUE(card.session);
    EXPECT_EQ(reader.encryptor.cipher->algorithm, code);
    if (code > 0x20) {
        EXPECT_EQ(parameters->algorithm, code);
        EXPECT_EQ(parameters->keyNumber, key);
    }

    const bool addsNoLe = code == 0x12 || code == 0x21 || code == 0x22;
    // One byte below 240 and 248, the largest multiples of the 16-byte AES block and the 8-byte
    // DES block that a one-byte Lc can hold.
    const size_t longest = code == 0x31 ? 239 : 247;
    for (size_t lc : {size_t(0), size_t(1), size_t(8), size_t(200), longest}) {
        for (bool withLe : {false, true}) {
            // Under T=0 code 12 is skipped both with and without Le, so that instance checks
            // opening, closing and the plain command afterwards. Codes 21 and 22 still run their
            // commands with Le.
            if (!t1 && ((!withLe && addsNoLe) || (withLe && code == 0x12))) continue;
            SCOPED_TRACE(::testing::Message() << "Lc " << lc << (withLe ? " with Le" : " without Le"));
            // Under T=1 Le asks for exactly what comes back, so the status stays 9000. Under T=0
            // it is 0, and 8 echoed bytes are then reported as 6108.
            const uint8_t le = t1 ? uint8_t(lc == 0 ? 16 : lc) : 0;
            // With no data to echo, a command with Le reads instead. P2 tells the card how many
            // bytes to return, 16 here, independently of Le.
            Bytes command = lc == 0 && withLe ? Bytes{0x80, insRead, 0x00, 16, le}
                                              : echo(lc, withLe ? std::optional<uint8_t>(le) : std::nullopt);
            // The one case without Le that still returns data is T=1 with Lc above 0. The echo
            // then comes back against an expected length of 0, so 8 bytes give 6108.
            const bool quiet = !withLe && (lc == 0 || !t1);
            if (quiet) command[2] = echoQuiet;
            const Result r = send(command);
            ASSERT_EQ(r.status, 0);
            // Counts the header, Lc and data but not Le, so the comparison with the card's copy
            // holds under both protocols.
            const size_t sent = lc ? 5 + lc : 4;
            Bytes expected(command.begin() + (lc ? 5 : 4), command.begin() + long(sent));
            if (lc == 0 && withLe) expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            if (quiet) expected.clear();
            EXPECT_EQ(r.data, expected);
            EXPECT_EQ(r.sw, normalised(r.data.size(), withLe ? le : 0));
            // The card saw the plain command (under T=0 without the Le of a command with data).
            ASSERT_GE(card.lastPlainCommand.size(), sent);
            EXPECT_EQ(Bytes(card.lastPlainCommand.begin(), card.lastPlainCommand.begin() + long(sent)),
                      Bytes(command.begin(), command.begin() + long(sent)));
        }
    }

    const Result closed = send({0xC0, 0x12, 0x00, 0x00});
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.sw, 0x9000);
    EXPECT_FALSE(sessionOpen());
    EXPECT_FALSE(card.session);
    EXPECT_EQ(parameters->algorithm, 0);
    EXPECT_EQ(parameters->keyNumber, 0);

    EXPECT_EQ(send(echo(3, 0)).data, (Bytes{0, 7, 14}));
    // The size shows whether Le reached the card: 4 header bytes, Lc, 3 data bytes and Le make 9
    // under T=1, and 8 under T=0.
    EXPECT_EQ(card.lastPlainCommand.size(), t1 ? 9u : 8u);
}

INSTANTIATE_TEST_SUITE_P(Codes, EverySession,
                         ::testing::Values(Flavour{0x11, true}, Flavour{0x12, true}, Flavour{0x21, true},
                                           Flavour{0x22, true}, Flavour{0x23, true}, Flavour{0x24, true},
                                           Flavour{0x31, true}, Flavour{0x11, false}, Flavour{0x12, false},
                                           Flavour{0x21, false}, Flavour{0x22, false}, Flavour{0x23, false},
                                           Flavour{0x24, false}, Flavour{0x31, false}),
                         [](const auto& info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. Code11_T1 takes 9 of the 16 characters.
                             char name[16];
                             snprintf(name, sizeof name, "Code%02X_T%d", info.param.code, info.param.t1 ? 1 : 0);
                             return std::string(name);
                         });

TEST_F(Session, SpoiledAnswersGiveTheCiphersStatusWords)
{
    // Each code runs twice, once with a damaged check and once with a status copy that disagrees,
    // and both must end in the status word of that cipher.
    struct Case {
        uint8_t code;
        uint8_t key;
        uint16_t spoiledCheck;
        uint16_t wrongStatusCopy;
    } cases[] = {
        {0x12, 1, swBadResponseCRC, swBadResponseCRC}, {0x21, 1, swBadDesResponse, swBadDesResponse},
        {0x22, 2, swBadDesResponse, swBadDesResponse}, {0x23, 1, swBadDesResponse, swBadDesResponse},
        {0x24, 2, swBadDesResponse, swBadDesResponse}, {0x31, 2, swBadAesResponse, swBadAesResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        resetCard(true);
        ASSERT_EQ(start(c.code, c.key).sw, 0x9000);
        card.faults.spoilResponseCheck = true;
        EXPECT_EQ(send(echo(8, 8)).status, c.spoiledCheck);
        resetCard(true);
        // No end command was sent, so the reader's side is closed by hand. The second start then
        // cannot run through a cipher left from the first half.
        reader.encryptor.endSession(*parameters);
        ASSERT_EQ(start(c.code, c.key).sw, 0x9000);
        card.faults.wrongStatusCopy = true;
        EXPECT_EQ(send(echo(8, 8)).status, c.wrongStatusCopy);
        reader.encryptor.endSession(*parameters);
    }
}

TEST_F(Session, BadStartAnswersOpenNothing)
{
    resetCard(true);
    // Each answer replaces the card's own reply to the start command. A status of 0 means nothing
    // is thrown: the refusal 6A82 reaches the caller as an ordinary answer and still opens no
    // session.
    struct Case {
        Bytes command;
        Bytes answer;
        uint16_t status;
    } cases[] = {
        {startCommand(0x21, 1, 5), {0x77, 1, 2, 3, 4, 0x90, 0x00}, swUnknownAlgorithm},
        {startCommand(0x21, 1, 5), {0x21, 1, 2, 0x90, 0x00}, swCardError},  // too short
        {startCommand(0x22, 2, 5), {0x21, 1, 2, 3, 4, 0x90, 0x00}, swCardError},  // another code
        {startCommand(0x31, 2, 9), {0x31, 1, 2, 3, 4, 0x90, 0x00}, swCardError},  // AES wants 8 bytes
        {startCommand(0x11, 1, 4), {1, 2, 3, 0x90, 0x00}, swUnknownAlgorithm},  // 3 bytes: code 1
        {startCommand(0x21, 1, 5), {0x6A, 0x82}, 0},  // refused
    };
    for (const Case& c : cases) {
        // The marker 55 makes the later check meaningful, since a zero must then have been written
        // by the failed start and cannot be left from before.
        parameters->algorithm = parameters->keyNumber = 0x55;
        card.faults.startAnswer = c.answer;
        const Result r = send(c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(sessionOpen());
        if (c.status != 0) {
            EXPECT_EQ(parameters->algorithm, 0);
        }
    }
    // The next command goes out in the clear.
    EXPECT_EQ(send(echo(2, 2)).data, (Bytes{0, 7}));
    EXPECT_EQ(card.lastPlainCommand, echo(2, 2));
}

TEST_F(Session, KeyChecksComeBeforeAnythingIsSent)
{
    resetCard(true);
    // An unchanged counter at the end proves that all three starts were rejected by the reader
    // before the card processed anything.
    const unsigned before = card.commandsProcessed;
    EXPECT_EQ(start(0x21, 9).status, swKeyNotLoaded);
    EXPECT_EQ(start(0x21, 3).status, swKeyTooShort);
    Bytes tooLong = startCommand(0x21, 1, 5);
    // The 24 zeros go in before the final Le. The command grows from 10 to 34 bytes, and Lc
    // becomes 34 - 6 = 28, so the lengths agree with each other and the refusal comes from the
    // size of the data.
    tooLong.insert(tooLong.end() - 1, 24, 0);
    tooLong[4] = uint8_t(tooLong.size() - 6);
    EXPECT_EQ(send(tooLong).status, swLcLeError);
    EXPECT_EQ(card.commandsProcessed, before);
    EXPECT_FALSE(reader.encryptor.startPending);
}

TEST_F(Session, ShortDesStartAnswerTakesTheAlgorithmFromTheKey)
{
    card.shortDesStartAnswer = true;
    // The command names code 00 and the 4-byte answer carries no code byte, so the key length has
    // to decide: 8 and 10 bytes give code 21, 16 bytes give code 22.
    for (const auto& [key, code] : {std::pair{1, 0x21}, std::pair{2, 0x22}, std::pair{4, 0x21}}) {
        resetCard(true);
        reader.encryptor.endSession(*parameters);
        const Result r = send(startCommand(0x00, uint8_t(key), 4));
        ASSERT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data.size(), 4u);
        ASSERT_TRUE(sessionOpen());
        EXPECT_EQ(parameters->algorithm, code);
        EXPECT_EQ(send(echo(9, 9)).data.size(), 9u);
    }
}

TEST_F(Session, EndAnswered6985KeepsTheSession)
{
    resetCard(true);
    ASSERT_EQ(start(0x23, 1).sw, 0x9000);
    card.faults.endAnswered6985 = true;
    // The refusal is thrown by the reader, so it appears in status and not in sw. The parameters
    // and the cipher must survive it, and the second end command below closes the session
    // normally.
    EXPECT_EQ(send({0xC0, 0x12, 0x00, 0x00}).status, 0x6985);
    EXPECT_TRUE(sessionOpen());
    EXPECT_EQ(parameters->algorithm, 0x23);
    EXPECT_EQ(send(echo(3, 3)).data, (Bytes{0, 7, 14}));
    EXPECT_EQ(send({0xC0, 0x12, 0x00, 0x00}).sw, 0x9000);
    EXPECT_FALSE(sessionOpen());
}

TEST_F(Session, EndWithDataIsAnOrdinaryEncryptedCommand)
{
    resetCard(true);
    ASSERT_EQ(start(0x31, 2).sw, 0x9000);
    // Lc 01 and a data byte make this differ from the four-byte end command, so the reader must
    // not treat it as an end and both sides stay in session.
    const Result r = send({0xC0, 0x12, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(r.sw, 0x6700);  // the card's refusal, passed on undecrypted
    EXPECT_TRUE(sessionOpen());
    EXPECT_TRUE(card.session);
    EXPECT_EQ(send(echo(3, 3)).data, (Bytes{0, 7, 14}));
}

TEST_F(Session, StartInsideASessionOpensNothingNew)
{
    resetCard(true);
    ASSERT_EQ(start(0x22, 2).sw, 0x9000);
    // Comparing the pointer afterwards shows that the very same cipher object is still in place,
    // and the echo shows that it still matches the card.
    EncryptionAlgorithm* cipher = reader.encryptor.cipher.get();
    EXPECT_EQ(start(0x21, 1).sw, 0x6985);
    EXPECT_EQ(reader.encryptor.cipher.get(), cipher);
    EXPECT_EQ(send(echo(3, 3)).data, (Bytes{0, 7, 14}));
}

TEST_F(Session, SwitchedOffTheCommandsAreOrdinary)
{
    resetCard(true);
    parameters->encryptionEnabled = 0;
    // This is a well-formed answer for code 21, so the switch alone is what keeps a session from
    // opening.
    card.faults.startAnswer = Bytes{0x21, 1, 2, 3, 4, 0x90, 0x00};
    EXPECT_EQ(start(0x21, 1).sw, 0x9000);
    EXPECT_FALSE(sessionOpen());

    // A session opened before the switch keeps encrypting, and C0 12 no longer ends it.
    parameters->encryptionEnabled = 1;
    ASSERT_EQ(start(0x24, 2).sw, 0x9000);
    parameters->encryptionEnabled = 0;
    card.faults.endAnswered6985 = true;  // the card keeps its side open as well
    // Here 6985 arrives in sw, whereas with encryption enabled the same refusal of an end command
    // is thrown.
    EXPECT_EQ(send({0xC0, 0x12, 0x00, 0x00}).sw, 0x6985);
    EXPECT_TRUE(sessionOpen());
    EXPECT_EQ(send(echo(4, 4)).data, (Bytes{0, 7, 14, 21}));
}

TEST_F(Session, AStartLeftPendingIsDroppedByTheNextCommand)
{
    resetCard(true);
    card.t1.corruptBlocks = 4;  // the start command's answer never arrives
    EXPECT_EQ(start(0x21, 1).status, swT1Error);
    // With no answer the start has neither succeeded nor failed, so the flag stays set until the
    // next command goes through the encryptor.
    EXPECT_TRUE(reader.encryptor.startPending);
    // resetCard is not handed the parameters, so the zero checked below has to come from the next
    // exchange.
    parameters->algorithm = parameters->keyNumber = 0x55;
    resetCard(true);
    EXPECT_EQ(send(echo(1, 1)).sw, 0x9000);
    EXPECT_FALSE(reader.encryptor.startPending);
    EXPECT_EQ(parameters->algorithm, 0);
}

TEST_F(Session, StatusIsNormalisedAgainstTheExpectedLength)
{
    resetCard(true);
    EXPECT_EQ(send({0x80, insRead, 0, 16, 16}).sw, 0x9000);
    // P2 makes the card return 8 bytes while Le expects 16, so 9000 turns into 6108.
    EXPECT_EQ(send({0x80, insRead, 0, 8, 16}).sw, 0x6108);
    EXPECT_EQ(send(echo(5, std::nullopt)).sw, 0x6105);
    EXPECT_EQ(send({0x80, 0x30, echoQuiet, 0}).sw, 0x9000);
    EXPECT_EQ(send({0x80, 0x44, 0, 0}).sw, 0x6D00);  // other statuses stay
}

// A reader whose card answers each command with the bytes the test gives.
class AnsweringReader : public ProcessorCardReader {
public:
    void Open() override {}
    void PowerDown() override {}
    // exchangeCommand refuses a card that is not reset, so the state is reported as reset without
    // any ResetCard call.
    void CardStatus() override { cardState = cardIsReset; }
    void ResetCard() override {}
    // The capacity is ignored, so an answer has to fit the caller's buffer; the longest used is
    // 257 + 2 = 259 bytes of 300.
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t) override
    {
        std::copy(answer.begin(), answer.end(), buffer);
        length = uint16_t(answer.size());
    }
    Bytes answer;
};

// Le 00 expects 256 bytes; 61 carries the low byte of the data length otherwise.
TEST(StatusNormalisation, Le00Expects256AndTheCountIsItsLowByte)
{
    const Bytes le00{0x00, 0xB0, 0x00, 0x00, 0x00};
    const Bytes le10{0x00, 0xB0, 0x00, 0x00, 0x10};
    const Bytes caseFourLe00{0x00, 0x88, 0x00, 0x00, 0x01, 0x55, 0x00};
    // The rows need 256 and 257 bytes of data to tell a full comparison from one of low bytes: 256
    // bytes for Le 10 must give 6100 and 257 must give 6101, while no data at all keeps 9000.
    struct Case {
        const char* what;
        Bytes command;
        size_t dataLength;
        uint16_t cardStatus;
        uint16_t status;
    } cases[] = {
        {"256 bytes to Le 00", le00, 256, 0x9000, 0x9000},
        {"256 bytes and 61 00 to Le 00", le00, 256, 0x6100, 0x9000},
        {"256 bytes to a case 4 with Le 00", caseFourLe00, 256, 0x9000, 0x9000},
        {"255 bytes to Le 00", le00, 255, 0x9000, 0x61FF},
        {"nothing to Le 00 stays 90 00", le00, 0, 0x9000, 0x9000},
        {"16 bytes to Le 10", le10, 16, 0x9000, 0x9000},
        {"257 bytes to Le 10: the low byte", le10, 257, 0x9000, 0x6101},
        {"256 bytes to Le 10: the low byte", le10, 256, 0x9000, 0x6100},
        {"other statuses stay", le00, 256, 0x6282, 0x6282},
    };
    // An empty key set is enough, as no session is started and the commands go out plain.
    CardKeys keys;
    CardKeyParameters parameters(keys);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnsweringReader reader;
        reader.answer.assign(c.dataLength, 0x5A);
        reader.answer.push_back(uint8_t(c.cardStatus >> 8));
        reader.answer.push_back(uint8_t(c.cardStatus));
        uint8_t buffer[300] = {};
        std::copy(c.command.begin(), c.command.end(), buffer);
        uint16_t length = uint16_t(c.command.size());
        reader.exchangeCommand(parameters, buffer, length, sizeof buffer);
        ASSERT_EQ(length, c.dataLength + 2);
        EXPECT_EQ(buffer[length - 2] << 8 | buffer[length - 1], c.status);
    }
}

// The first command comes before any reset and the second after the card is pulled, and the two
// states must give different status words.
TEST_F(Session, CommandsNeedAResetCard)
{
    EXPECT_EQ(send(echo(1, 1)).status, swCardNotReset);
    card.pull();
    EXPECT_EQ(send(echo(1, 1)).status, swNoCardInReader);
}

}  // namespace

}  // namespace tessaline
