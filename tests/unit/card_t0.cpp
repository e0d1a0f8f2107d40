// T=0: the case analysis, 61 xx and 6C xx, through the stand-in card byte by byte.
#include "card/ReaderManager.h"
#include "card/T0.h"
#include "card_test_reader.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

// When Exchange throws, response stays empty, because it is filled only after Exchange has
// returned.
struct Result {
    uint16_t status = 0;  // the CommsException's status word, 0 when none was thrown
    Bytes response;
};

// One way for the card to behave on the line. The two flags are independent, and the suite at the
// end runs every T0Exchange test with all four combinations, so an expected value here must hold
// whatever the line does.
struct CardLine {
    bool nullBytes;
    bool byteByByte;
};

class T0Exchange : public ::testing::TestWithParam<CardLine> {
protected:
    void SetUp() override
    {
        card.t0.nullBytes = GetParam().nullBytes ? 2 : 0;
        card.t0.byteByByte = GetParam().byteByByte;
        reader.ResetCard();
        // The cast gives null if the reset chose another protocol or none. A fatal failure in
        // SetUp keeps the test body from running, so no test goes on without T=0.
        ASSERT_NE(dynamic_cast<T0*>(reader.protocol.get()), nullptr);
    }

    // Runs one command through the reader and turns a CommsException into a status. Command and
    // answer share one buffer, as Exchange works in place. The records are cleared first, so
    // sent() afterwards shows the transfers of this call alone.
    Result exchange(Bytes command, uint16_t capacity = 300)
    {
        reader.trace.clear();
        reader.transfers.clear();
        Result result;
        // The real buffer has at least 300 bytes whatever capacity says, so a test can claim a
        // capacity of 1 or 17 and still have room for its command.
        Bytes buffer(std::max<size_t>(300, command.size()));
        std::copy(command.begin(), command.end(), buffer.begin());
        uint16_t length = uint16_t(command.size());
        try {
            reader.Exchange(buffer.data(), length, capacity);
            // Exchange has replaced the command's length with the answer's, status word included.
            result.response.assign(buffer.begin(), buffer.begin() + length);
        } catch (const CommsException& e) {
            result.status = e.statusWord;
        }
        return result;
    }

    // Returns a copy, which a later exchange does not clear.
    std::vector<Bytes> sent() const { return reader.transfers; }

    TessalineCard card;
    // Built from card, so card has to be declared above it: members are constructed in order of
    // declaration and destroyed in reverse.
    TestCardReader reader{card};
};

// The cast wraps after FF, so counting(0, 256) gives each byte value once, 00 to FF.
Bytes counting(uint8_t first, size_t n)
{
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(uint8_t(first + i));
    return bytes;
}

// Takes data by value, so the caller's bytes stay as they were and can be used for several
// expectations.
Bytes withStatus(Bytes data, uint8_t sw1, uint8_t sw2)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

// A four-byte command has no P3, but a T=0 header is five bytes long, so a 00 is added on the way
// out.
TEST_P(T0Exchange, Case1SendsTheHeaderWithP3Zero)
{
    const Result r = exchange({0x80, 0x30, 0x01, 0x00});
    EXPECT_EQ(r.response, (Bytes{0x90, 0x00}));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x80, 0x30, 0x01, 0x00, 0x00}}));
}

TEST_P(T0Exchange, Case2WithTheRightLeAndWithA6CReissue)
{
    // For this instruction the card answers with P2 bytes counting up from P1: 05 03 gives 05 06
    // 07. The Le of 3 fits, so no second transfer is needed.
    EXPECT_EQ(exchange({0x80, 0xCA, 0x05, 0x03, 0x03}).response, withStatus(counting(5, 3), 0x90, 0x00));

    // Le 00 does not match the 16 bytes the card has. Its 6C 10 makes the terminal repeat the same
    // header with P3 = 10, and the caller sees only the final answer, not the 6C.
    const Result r = exchange({0x80, 0xCA, 0x00, 0x10, 0x00});
    EXPECT_EQ(r.response, withStatus(counting(0, 16), 0x90, 0x00));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x80, 0xCA, 0x00, 0x10, 0x00}, {0x80, 0xCA, 0x00, 0x10, 0x10}}));
}

// Without Le the caller has asked for no data, so 61 02 is handed back as the result and no GET
// RESPONSE follows.
TEST_P(T0Exchange, Case3ReturnsTheCardsStatusAlone)
{
    const Result r = exchange({0x80, 0x30, 0x00, 0x00, 0x02, 0xAA, 0xBB});
    EXPECT_EQ(r.response, (Bytes{0x61, 0x02}));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x80, 0x30, 0x00, 0x00, 0x02, 0xAA, 0xBB}}));
}

// T=0 cannot carry data both ways in one transfer. The command goes out without its Le, and the
// answer is fetched with the smaller of Le and the count in 61 xx.
TEST_P(T0Exchange, Case4FetchesTheAnswerWithGetResponse)
{
    Bytes command{0x80, 0x30, 0x00, 0x00, 0x10};
    const Bytes data = counting(0x40, 16);
    command.insert(command.end(), data.begin(), data.end());

    command.push_back(0x20);  // more than the card has: the card's count wins
    Result r = exchange(command);
    // Le 20 asks for 32 bytes and the card announces 16, so the GET RESPONSE has P3 = 10.
    EXPECT_EQ(r.response, withStatus(data, 0x90, 0x00));
    EXPECT_EQ(sent().back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));

    command.back() = 0x04;  // less: the rest stays announced
    r = exchange(command);
    // Four of the 16 bytes are fetched; the other 12 show up as 61 0C, which reaches the caller as
    // the status.
    EXPECT_EQ(r.response, withStatus(counting(0x40, 4), 0x61, 0x0C));

    command.back() = 0x00;  // Le 0 takes up to 256
    EXPECT_EQ(exchange(command).response, withStatus(data, 0x90, 0x00));
}

// With 90 00 the card announces no data, so Le alone decides: 00 ends the exchange after one
// transfer, while an explicit count is still asked for.
TEST_P(T0Exchange, Case4Answered9000)
{
    Bytes command{0x80, 0x30, echoQuiet, 0x00, 0x02, 0x11, 0x22, 0x00};
    Result r = exchange(command);
    EXPECT_EQ(r.response, (Bytes{0x90, 0x00}));
    const Bytes data{0x80, 0x30, 0x01, 0x00, 0x02, 0x11, 0x22};
    EXPECT_EQ(sent(), (std::vector<Bytes>{data}));

    command.back() = 0x08;  // Le 8: GET RESPONSE for 8 bytes; this card has none
    r = exchange(command);
    EXPECT_EQ(sent(), (std::vector<Bytes>{data, {0x00, 0xC0, 0x00, 0x00, 0x08}}));
    EXPECT_EQ(r.response, (Bytes{0x90, 0x00}));
}

// An error status arrives as an exception, unlike the 61 02 of case 3, which is returned as
// response bytes.
TEST_P(T0Exchange, Case4ErrorAfterTheDataIsThrown)
{
    // No card file system: the card takes the data and refuses the command.
    EXPECT_EQ(exchange({0xC0, 0x18, 0x80, 0x00, 0x02, 'A', 0, 0x01}).status, 0x6D00);
}

TEST_P(T0Exchange, RefusesReservedClassInstructionAndSmallBuffers)
{
    EXPECT_EQ(exchange({0xFF, 0x30, 0, 0}).status, swReservedCLA);
    // High nibbles 6 and 9 are refused in INS, as the card echoes INS as a procedure byte and a 6x
    // or 9x there would read as the start of a status word.
    EXPECT_EQ(exchange({0x80, 0x60, 0, 0}).status, swReservedINS);
    EXPECT_EQ(exchange({0x80, 0x9E, 0, 0}).status, swReservedINS);
    // Even an answer without data needs two bytes for the status word.
    EXPECT_EQ(exchange({0x80, 0x30, 0, 0}, 1).status, swResponseTooLong);
    // 16 data bytes and the status word make 18, so a capacity of 17 is one too few and 18 just
    // fits.
    EXPECT_EQ(exchange({0x80, 0xCA, 0, 16, 16}, 17).status, swResponseTooLong);
    EXPECT_EQ(exchange({0x80, 0xCA, 0, 16, 16}, 18).response.size(), 18u);
}

TEST_P(T0Exchange, LineFaultsReachTheCaller)
{
    card.t0.wrongProcedureByte = true;
    EXPECT_EQ(exchange({0x80, 0xCA, 0, 4, 4}).status, swT0Error);
    card.t0.dropNextByte = true;
    EXPECT_EQ(exchange({0x80, 0x30, 0x01, 0x00}).status, swCardTimedOut);
    // The card is pulled last, because the two faults before need a card that still takes part in
    // the exchange.
    card.pull();
    EXPECT_EQ(exchange({0x80, 0x30, 0x01, 0x00}).status, swCardPulled);
    EXPECT_EQ(reader.cardState, cardPulled);
}

INSTANTIATE_TEST_SUITE_P(Lines, T0Exchange,
                         ::testing::Values(CardLine{false, false}, CardLine{true, false}, CardLine{false, true},
                                           CardLine{true, true}),
                         [](const auto& info) {
                             // Builds the test name suffix, such as NullByteByByte or NoNullWhole.
                             // GoogleTest wants these unique and free of spaces and punctuation.
                             return std::string(info.param.nullBytes ? "Null" : "NoNull") +
                                    (info.param.byteByByte ? "ByteByByte" : "Whole");
                         });

TEST(T0Waiting, UsesTheLongerOfWorkWaitingTimeAndResponseTimeout)
{
    TessalineCard card;
    // Set before ResetCard, so that the answer to reset already carries it when the protocol is
    // set up.
    card.atrSettings.wi = 20;  // 2000 ms
    TestCardReader reader(card);
    ProcessorCardReaderManager manager;
    reader.manager = &manager;
    reader.ResetCard();
    uint8_t buffer[300] = {0x80, 0x30, 0x01, 0x00};
    uint16_t length = 4;
    reader.Exchange(buffer, length, 300);
    manager.responseTimeout = 5000;
    // Exchange left the answer's length here, so it is set to four again. What counts below is the
    // timeout each exchange used: 2000 from the card first, then the manager's 5000 as the longer
    // one.
    length = 4;
    reader.Exchange(buffer, length, 300);
    EXPECT_EQ(reader.t0Timeouts, (std::vector<uint32_t>{2000, 5000}));
    // manager is declared after reader and so destroyed before it; clearing the pointer keeps
    // reader from holding a dangling one.
    reader.manager = nullptr;
}

// A reader that answers the T=0 transfers from a script, for answers the stand-in card
// does not give.
class ScriptedT0Reader : public ProcessorCardReader {
public:
    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override {}
    void ResetCard() override {}
    // Goes straight to the protocol, which calls back into the two transfer methods below. A test
    // must therefore set protocol before its first exchange.
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        protocol->Exchange(buffer, length, capacity);
    }
    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t) override
    {
        // P3 is the data length here, so five header bytes and command[4] data bytes are recorded.
        // They are copied before the answer is written, in case both share a buffer.
        sent.emplace_back(command, command + 5 + command[4]);
        // The count is dropped, as this transfer has no way to return one: a script entry for it
        // must be just the two status bytes.
        answerNext(answer);
    }
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t) override
    {
        sent.emplace_back(header, header + 5);
        return answerNext(answer);
    }
    uint16_t answerNext(uint8_t* answer)
    {
        // Running out of script marks the test as failed without stopping it. The made-up 6F 00
        // gives the protocol a status to end on, and front() is not called on an empty vector.
        if (answers.empty()) {
            ADD_FAILURE() << "a transfer more than the script holds";
            answer[0] = 0x6F;
            answer[1] = 0x00;
            return 2;
        }
        const Bytes next = answers.front();
        answers.erase(answers.begin());
        std::copy(next.begin(), next.end(), answer);
        return uint16_t(next.size());
    }
    std::vector<Bytes> answers, sent;
};

// The 6C belongs to the transfer just made. The second GET RESPONSE is therefore repeated with P3
// = 04, and the original command, already carried out, is not sent again.
TEST(T0Scripted, A6CToTheGetResponseReissuesTheGetResponse)
{
    ScriptedT0Reader reader;
    reader.protocol = std::make_unique<T0>(&reader);
    reader.answers = {{0x90, 0x00}, {0x6C, 0x04}, {1, 2, 3, 4, 0x90, 0x00}};
    uint8_t buffer[300] = {0x80, 0x20, 0x00, 0x00, 0x01, 0x55, 0x08};
    uint16_t length = 7;
    reader.Exchange(buffer, length, 300);
    EXPECT_EQ(reader.sent, (std::vector<Bytes>{{0x80, 0x20, 0x00, 0x00, 0x01, 0x55},
                                               {0x00, 0xC0, 0x00, 0x00, 0x08},
                                               {0x00, 0xC0, 0x00, 0x00, 0x04}}));
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{1, 2, 3, 4, 0x90, 0x00}));
}

Bytes block256() { return withStatus(counting(0, 256), 0x90, 0x00); }

// Only one GET RESPONSE is made per command. The 61 05 that ends the first case is returned to the
// caller; fetching further would need a third transfer, which the script does not hold.
TEST(T0Scripted, A61ToTheGetResponseIsTheResult)
{
    struct Case {
        std::vector<Bytes> answers;
        size_t transfers;
        Bytes result;
    } cases[] = {
        {{{0x61, 0x02}, {7, 8, 0x61, 0x05}}, 2, {7, 8, 0x61, 0x05}},
        {{{0x61, 0x00}, block256()}, 2, block256()},  // 61 00: 256 bytes wait
    };
    for (const Case& c : cases) {
        ScriptedT0Reader reader;
        reader.protocol = std::make_unique<T0>(&reader);
        reader.answers = c.answers;
        uint8_t buffer[300] = {0x80, 0xCA, 0x00, 0x00, 0x00};
        uint16_t length = 5;
        reader.Exchange(buffer, length, 300);
        EXPECT_EQ(reader.sent.size(), c.transfers);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.result);
    }
}

// Le 00 and SW2 00 of a 61 both stand for 256 bytes, which P3 = 00 asks for.
TEST(T0Scripted, Le00AndSw2Of00Are256)
{
    // The data transfer both case 4 rows expect: the command up to its data, without the Le.
    const Bytes update{0x80, 0x20, 0x00, 0x00, 0x01, 0x55};
    // One row: the answers are played in order, and both the transfers made and the final buffer
    // are compared. With Le 05 and 61 00, for example, the smaller of 5 and 256 is fetched.
    struct Case {
        const char* what;
        Bytes command;
        std::vector<Bytes> answers;
        std::vector<Bytes> sent;
        Bytes result;
    } cases[] = {
        {"case 2, Le 00, all 256 at once",
         {0x00, 0x84, 0x00, 0x00, 0x00},
         {block256()},
         {{0x00, 0x84, 0x00, 0x00, 0x00}},
         block256()},
        {"case 2, Le 00, 61 10",
         {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{0x61, 0x10}, withStatus(counting(0, 16), 0x90, 0x00)},
         {{0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
         withStatus(counting(0, 16), 0x90, 0x00)},
        {"case 2, Le 05, 61 00",
         {0x00, 0xB0, 0x00, 0x00, 0x05},
         {{0x61, 0x00}, withStatus(counting(0, 5), 0x61, 0x00)},
         {{0x00, 0xB0, 0x00, 0x00, 0x05}, {0x00, 0xC0, 0x00, 0x00, 0x05}},
         withStatus(counting(0, 5), 0x61, 0x00)},
        {"case 2, Le 10, 6C 00",
         {0x00, 0xB0, 0x00, 0x00, 0x10},
         {{0x6C, 0x00}, block256()},
         {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x00, 0xB0, 0x00, 0x00, 0x00}},
         block256()},
        {"case 4, Le 00, 61 00",
         {0x80, 0x20, 0x00, 0x00, 0x01, 0x55, 0x00},
         {{0x61, 0x00}, block256()},
         {update, {0x00, 0xC0, 0x00, 0x00, 0x00}},
         block256()},
        {"case 4, Le 00, 90 00: nothing announced, nothing fetched",
         {0x80, 0x20, 0x00, 0x00, 0x01, 0x55, 0x00},
         {{0x90, 0x00}},
         {update},
         {0x90, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedT0Reader reader;
        reader.protocol = std::make_unique<T0>(&reader);
        reader.answers = c.answers;
        uint8_t buffer[300] = {};
        std::copy(c.command.begin(), c.command.end(), buffer);
        uint16_t length = uint16_t(c.command.size());
        reader.Exchange(buffer, length, 300);
        EXPECT_EQ(reader.sent, c.sent);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.result);
    }
}

// P3 = 00 may bring 256 bytes and a status word. A capacity of 257 must be refused before anything
// is sent, hence the zero transfers, while 258 lets the exchange through.
TEST(T0Scripted, P3Of00NeedsRoomFor258Bytes)
{
    for (uint16_t capacity : {257, 258}) {
        ScriptedT0Reader reader;
        reader.protocol = std::make_unique<T0>(&reader);
        reader.answers = {block256()};
        uint8_t buffer[300] = {0x00, 0x84, 0x00, 0x00, 0x00};
        uint16_t length = 5;
        uint16_t status = 0;
        try {
            reader.Exchange(buffer, length, capacity);
        } catch (const CommsException& e) {
            status = e.statusWord;
        }
        EXPECT_EQ(status, capacity == 257 ? swResponseTooLong : 0) << capacity;
        EXPECT_EQ(reader.sent.size(), capacity == 257 ? 0u : 1u) << capacity;
    }
}

}  // namespace

}  // namespace tessaline
