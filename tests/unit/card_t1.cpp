// T=1: chaining both ways, R-blocks, S(IFS) and S(WTX), the error and retransmission
// counters; against the stand-in card and, for exact answers, a scripted card.
#include "card/T1.h"
#include "card_test_reader.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

// Builds a whole block: node address 00, PCB, length, information and a checksum that is the XOR
// of all bytes before it. The length is a single byte, so the information must stay below 256
// bytes.
Bytes block(uint8_t pcb, const Bytes& information = {})
{
    Bytes b(3 + information.size() + 1, 0);
    b[1] = pcb;
    b[2] = uint8_t(information.size());
    std::copy(information.begin(), information.end(), b.begin() + 3);
    // The last byte starts at zero and is left out of the loop. For PCB E1 and information 80 this
    // gives 00 ^ E1 ^ 01 ^ 80 = 60.
    for (size_t i = 0; i + 1 < b.size(); ++i) b.back() ^= b[i];
    return b;
}

Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(uint8_t(first + i));
    return bytes;
}

struct Result {
    uint16_t status = 0;
    Bytes response;
};

// Command and answer share the 300-byte buffer, so a command must not be longer than that. A
// smaller capacity limits only what the protocol may write back.
Result transmit(ProcessorCardReader& reader, const Bytes& command, uint16_t capacity = 300)
{
    Result result;
    Bytes buffer(300);
    std::copy(command.begin(), command.end(), buffer.begin());
    uint16_t length = uint16_t(command.size());
    try {
        reader.Exchange(buffer.data(), length, capacity);
        result.response.assign(buffer.begin(), buffer.begin() + length);
    } catch (const CommsException& e) {
        result.status = e.statusWord;
    }
    return result;
}

// A command of 5 + n bytes whose data the card sends back. Lc is one byte, so n can be at most
// 255.
Bytes echo(size_t n, bool withLe = false)
{
    Bytes command{0x80, 0x30, 0x00, 0x00, uint8_t(n)};
    const Bytes data = counting(n, 0x20);
    command.insert(command.end(), data.begin(), data.end());
    if (withLe) command.push_back(uint8_t(n));
    return command;
}

// The data has to start at the same 0x20 as in echo, or the comparison fails.
Bytes echoAnswer(size_t n)
{
    Bytes answer = counting(n, 0x20);
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
}

class T1Card : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede the reset, which is where the reader picks its protocol.
        card.atrSettings.t1 = true;
        reader.ResetCard();
        ASSERT_NE(t1(), nullptr);
    }
    // Looks the protocol up on each call instead of keeping a pointer; null means the reader is
    // not using T=1.
    T1* t1() { return dynamic_cast<T1*>(reader.protocol.get()); }

    TessalineCard card;
    TestCardReader reader{card};
};

TEST_F(T1Card, ChainsALongCommandInIfscPiecesAndTheAnswerBack)
{
    const Result r = transmit(reader, echo(65));
    EXPECT_EQ(r.response, echoAnswer(65));
    // 70 bytes: 32 and 32 with M = 1, each acknowledged, then 6; the 67-byte answer comes
    // in 32, 32 and 3, the terminal asking for each next piece.
    const Bytes apdu = echo(65);
    ASSERT_EQ(reader.blocksSent.size(), 5u);
    // In an I-block's PCB, 40 is the sequence bit and 20 says that more follows. The three pieces
    // thus carry 20, 60 and 00, with sequence numbers 0, 1, 0.
    EXPECT_EQ(reader.blocksSent[0], block(0x20, Bytes(apdu.begin(), apdu.begin() + 32)));
    EXPECT_EQ(reader.blocksSent[1], block(0x60, Bytes(apdu.begin() + 32, apdu.begin() + 64)));
    EXPECT_EQ(reader.blocksSent[2], block(0x00, Bytes(apdu.begin() + 64, apdu.end())));
    // The R-blocks name the piece wanted next: 90 asks for number 1 after piece 0, and 80 for
    // number 0 after piece 1.
    EXPECT_EQ(reader.blocksSent[3], block(0x90));
    EXPECT_EQ(reader.blocksSent[4], block(0x80));
    EXPECT_EQ(card.t1.commandsProcessed, 1u);

    // Sequence numbers run on from command to command.
    reader.blocksSent.clear();
    EXPECT_EQ(transmit(reader, echo(1)).response, echoAnswer(1));
    // The last command ended with sequence number 0, so this single block carries 1, which is PCB
    // 40.
    EXPECT_EQ(reader.blocksSent, (std::vector<Bytes>{block(0x40, echo(1))}));
}

TEST_F(T1Card, IfsRequestIsAnsweredAndLaterBlocksGrow)
{
    card.t1.requestInformationFieldSize(0x80);
    EXPECT_EQ(transmit(reader, echo(2)).response, echoAnswer(2));
    ASSERT_EQ(reader.blocksSent.size(), 2u);
    // Written out byte by byte, so the checksum is tested without the block helper. The reply
    // repeats the size the card asked for.
    EXPECT_EQ(reader.blocksSent[1], (Bytes{0x00, 0xE1, 0x01, 0x80, 0x60}));
    EXPECT_EQ(t1()->ifsc, 0x80);

    reader.blocksSent.clear();
    EXPECT_EQ(transmit(reader, echo(200)).response, echoAnswer(200));
    // The command has 205 bytes: 128 fill the new size and 77 remain. Each block adds three bytes
    // in front and one checksum byte.
    EXPECT_EQ(reader.blocksSent[0].size(), 3u + 128 + 1);
    EXPECT_EQ(reader.blocksSent[1].size(), 3u + 77 + 1);
}

TEST_F(T1Card, WaitingTimeExtensionLengthensTheNextWaitOnly)
{
    T1& p = *t1();
    const uint32_t normal = p.blockWaitingMs;
    card.t1.requestWaitingTimeExtension(3);
    EXPECT_EQ(transmit(reader, echo(2)).response, echoAnswer(2));
    ASSERT_EQ(reader.blocksSent.size(), 2u);
    EXPECT_EQ(reader.blocksSent[1], block(0xE3, {3}));
    ASSERT_EQ(reader.t1Timeouts.size(), 2u);
    EXPECT_EQ(reader.t1Timeouts[0].first, normal);
    // Multiplied before the division, as integer division first would lose the fraction. The
    // expected value must round just as the protocol does.
    EXPECT_EQ(reader.t1Timeouts[1].first, 3 * p.blockWaitingEtu * 1000 / p.baudRate);
    EXPECT_EQ(reader.t1Timeouts[1].second, p.characterWaitingMs);
    transmit(reader, echo(2));
    // t1Timeouts is not cleared between the exchanges. The first left entries 0 and 1, so entry 2
    // is the first wait of the second command.
    EXPECT_EQ(reader.t1Timeouts[2].first, normal);
}

TEST_F(T1Card, ThreeSpoiledAnswersAreRecoveredTheFourthIsAnError)
{
    card.t1.corruptBlocks = 3;
    EXPECT_EQ(transmit(reader, echo(4)).response, echoAnswer(4));
    // Each spoiled answer was met by R-block error 1 (EDC) naming the block still awaited.
    ASSERT_EQ(reader.blocksSent.size(), 4u);
    // PCB 81 is an R-block with error code 1 and sequence bit 10 clear, since the card's block 0
    // is still awaited. One I-block and three of these make the four sent.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reader.blocksSent[i], block(0x81));
    EXPECT_EQ(reader.flushes.size(), 3u);

    card.t1.corruptBlocks = 4;
    EXPECT_EQ(transmit(reader, echo(4)).status, swT1Error);
}

TEST_F(T1Card, ErrorBlockNamesTheAwaitedSequence)
{
    transmit(reader, echo(1));  // the card's next I-block carries N(S) = 1
    reader.blocksSent.clear();
    card.t1.corruptBlocks = 1;
    transmit(reader, echo(1));
    // Now the card's block 1 is awaited, so bit 10 is set as well: 81 becomes 91.
    EXPECT_EQ(reader.blocksSent[1], block(0x91));
}

TEST_F(T1Card, ADroppedByteIsAFormatError)
{
    card.t1.dropBytes = 1;
    EXPECT_EQ(transmit(reader, echo(3)).response, echoAnswer(3));
    // A block shorter than its length byte says gets error code 2, not the code 1 of a bad
    // checksum.
    EXPECT_EQ(reader.blocksSent[1], block(0x82));
}

// The answer has 42 bytes. Its first piece of 32 fits into 41, the second of 10 does not, so the
// limit must be kept across the whole chain.
TEST_F(T1Card, AnswerLargerThanTheBufferIsAnError) { EXPECT_EQ(transmit(reader, echo(40), 41).status, swT1Error); }

// A card that answers from a script.
class ScriptedT1Reader : public ProcessorCardReader {
public:
    // ResetCard does nothing here, so the protocol is created and initialised in the constructor.
    ScriptedT1Reader()
    {
        protocol = std::make_unique<T1>(this);
        protocol->Initialise();
    }
    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override {}
    void ResetCard() override {}
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        protocol->Exchange(buffer, length, capacity);
    }
    void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t, uint32_t,
                 uint32_t) override
    {
        sent.emplace_back(block, block + length);
        // The block is recorded before this check, so sent also counts the one that got no answer.
        // An unplanned block ends the exchange with a timeout.
        if (answers.empty()) throw CommsException(swCardTimedOut);
        const Bytes next = answers.front();
        answers.erase(answers.begin());
        std::copy(next.begin(), next.end(), receive);
        received = uint16_t(next.size());
    }
    std::vector<Bytes> answers, sent;
};

// PCB 40 carries sequence number 1 where 0 is awaited. The terminal must drop that answer and ask
// again, and then accept the same data under PCB 00.
TEST(T1Scripted, WrongSequenceNumberGetsErrorTwo)
{
    ScriptedT1Reader reader;
    reader.answers = {block(0x40, {0x90, 0x00}), block(0x00, {0x90, 0x00})};
    EXPECT_EQ(transmit(reader, {0x80, 0x10, 0, 0}).response, (Bytes{0x90, 0x00}));
    EXPECT_EQ(reader.sent[1], block(0x82));
}

// Either error code makes the terminal repeat its last block unchanged. The stubborn card gets the
// first sending and three repeats, four blocks in all; its fourth request ends in swT1Error.
TEST(T1Scripted, CardAsksForRetransmissionAtMostThreeTimes)
{
    ScriptedT1Reader reader;
    const Bytes command{0x80, 0x10, 0, 0};
    reader.answers = {block(0x81), block(0x82), block(0x00, {0x90, 0x00})};
    EXPECT_EQ(transmit(reader, command).response, (Bytes{0x90, 0x00}));
    ASSERT_EQ(reader.sent.size(), 3u);
    EXPECT_EQ(reader.sent[1], reader.sent[0]);
    EXPECT_EQ(reader.sent[2], reader.sent[0]);

    ScriptedT1Reader stubborn;
    stubborn.answers = {block(0x81), block(0x81), block(0x81), block(0x81)};
    EXPECT_EQ(transmit(stubborn, command).status, swT1Error);
    EXPECT_EQ(stubborn.sent.size(), 4u);
}

TEST(T1Scripted, OtherSRequestsAndAnEmptyIfsAreRefused)
{
    // Two kinds of request that are not supported, then an IFS of zero and an IFS of two bytes.
    // Each gets error code 2, and ifsc must keep its 32.
    for (const Bytes& request : {block(0xC0), block(0xC2), block(0xC1, {0x00}), block(0xC1, {0x10, 0x10})}) {
        ScriptedT1Reader reader;
        reader.answers = {request, block(0x00, {0x90, 0x00})};
        EXPECT_EQ(transmit(reader, {0x80, 0x10, 0, 0}).response, (Bytes{0x90, 0x00}));
        EXPECT_EQ(reader.sent[1], block(0x82));
        EXPECT_EQ(dynamic_cast<T1&>(*reader.protocol).ifsc, 32);
    }
}

TEST(T1Scripted, AnEmptyOrOneByteAnswerComesBackAsItIs)
{
    // The card's information field is the answer; the card command turns one without a
    // status word into swCardError.
    for (const Bytes& inf : {Bytes{}, Bytes{0x90}}) {
        ScriptedT1Reader reader;
        reader.answers = {block(0x00, inf)};
        const auto result = transmit(reader, {0x80, 0xCA, 0, 0, 8});
        // Needed beside the response check, because a thrown exception would leave the response
        // empty too.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.response, inf);
    }
}

TEST(T1Scripted, RepeatedErrorsResendTheSameRBlock)
{
    // While the terminal asks for the card's next chained piece, a spoiled answer makes
    // it repeat that R-block rather than make a new one.
    ScriptedT1Reader reader;
    Bytes bad = block(0x00, {1});
    // Flipping one bit of the checksum spoils the block while its length stays right.
    bad.back() ^= 1;
    reader.answers = {block(0x20, {1, 2}), bad, block(0x40, {0x90, 0x00})};
    EXPECT_EQ(transmit(reader, {0x80, 0x10, 0, 0}).response, (Bytes{1, 2, 0x90, 0x00}));
    EXPECT_EQ(reader.sent[1], block(0x90));
    // Still 90: the spoiled answer neither moves the awaited number on from 1 nor turns the
    // request into an error block. The next piece, PCB 40, is then joined to the first.
    EXPECT_EQ(reader.sent[2], block(0x90));
}

}  // namespace

}  // namespace tessaline
