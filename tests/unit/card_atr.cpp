// The answer-to-reset: structure, parameters, speed, the kept protocol, PTS.
#include "card/Atr.h"
#include "platform/StatusWords.h"
#include "card/T0.h"
#include "card/T1.h"
#include "card_test_reader.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

using Atr = std::vector<uint8_t>;

// The check byte is the XOR from the format byte at index 1 onward; the leading 3B is left out.
// For 3B 80 01 it is 80 ^ 01 = 81, so the bytes after 3B then XOR to zero.
Atr withTck(Atr atr)
{
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// Turns a call's outcome into a status word that can be compared: the one a CommsException
// carries, or swCommandOK when nothing is thrown. Other exception types pass through and fail the
// test.
uint16_t statusOf(auto&& action)
{
    try {
        action();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return swCommandOK;
}

// Starts from an empty slot, so the protocol object comes from this answer alone and not from an
// earlier reset. A refused answer throws out of here; parseStatus is the variant for answers
// expected to fail.
std::unique_ptr<Protocol> parsed(const Atr& atr, bool checkTck = true)
{
    std::unique_ptr<Protocol> slot;
    parseAtr(atr.data(), uint16_t(atr.size()), slot, 0, checkTck);
    return slot;
}

uint16_t parseStatus(const Atr& atr)
{
    std::unique_ptr<Protocol> slot;
    return statusOf([&] { parseAtr(atr.data(), uint16_t(atr.size()), slot, 0, true); });
}

TEST(AtrStructure, ValidatesInterfaceHistoricalAndCheckBytes)
{
    // The second byte's high half says which interface bytes follow, its low half how many
    // historical bytes. The total must match exactly: 02 promises two, so one or three are both
    // refused. In the last case 90 announces TA1 (13) and TD1 (10), and TD1 announces TA2 (00).
    struct Case {
        Atr atr;
        bool valid;
    } cases[] = {
        {{0x3B}, false},
        {{0x3B, 0x00}, true},
        {{0x3B, 0x02, 0x41, 0x42}, true},
        {{0x3B, 0x02, 0x41}, false},
        {{0x3B, 0x02, 0x41, 0x42, 0x43}, false},
        {{0x3B, 0x80, 0x01}, false},  // TD1 names T=1: a TCK must follow
        {withTck({0x3B, 0x80, 0x01}), true},
        {{0x3B, 0x80, 0x00}, true},  // T=0 only: no TCK
        {{0x3B, 0x80}, false},  // TD1 announced but missing
        {{0x3B, 0x90, 0x13, 0x10, 0x00}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validAtr(c.atr.data(), uint16_t(c.atr.size())), c.valid) << ::testing::PrintToString(c.atr);
}

TEST(AtrStructure, HistoricalBytesFollowTheInterfaceBytes)
{
    // DD announces TA1 (13), TC1 (FF) and TD1 (81) plus 13 historical bytes. TD1 leads to TD2
    // (31), which adds TA3 (FE) and TB3 (45), so the text starts at index 8.
    Atr atr{0x3B, 0xDD, 0x13, 0xFF, 0x81, 0x31, 0xFE, 0x45};
    const char text[] = "Hello, card!!";
    atr.insert(atr.end(), text, text + 13);
    atr = withTck(atr);
    // Goes in as the length of the whole answer and comes back as the number of historical bytes,
    // which is why it is set again before the next call.
    uint16_t length = uint16_t(atr.size());
    const uint8_t* bytes = historicalBytes(atr.data(), length);
    EXPECT_EQ(std::string(bytes, bytes + length), "Hello, card!!");

    const Atr bad{0x3B, 0x02, 0x41};
    length = 3;
    EXPECT_EQ(statusOf([&] { historicalBytes(bad.data(), length); }), swBadATR);
}

TEST(AtrSpeed, FromTheTablesOrReservedIsBadAtr)
{
    // The arguments are the F and D indexes of TA1, not the factors. Index pair 1, 1 means 3571200
    // / 372 = 9600; D index 3 is factor 4, giving 38400; pair 9, 8 means 512 and 12, giving 83700.
    EXPECT_EQ(baudRate(1, 1), 9600u);
    EXPECT_EQ(baudRate(1, 3), 38400u);
    EXPECT_EQ(baudRate(9, 8), 12u * 3571200 / 512);
    EXPECT_EQ(statusOf([] { baudRate(7, 1); }), swBadATR);
    EXPECT_EQ(statusOf([] { baudRate(1, 0); }), swBadATR);
    EXPECT_EQ(statusOf([] { baudRate(1, 10); }), swBadATR);
}

TEST(AtrParse, DefaultsAndSpecificMode)
{
    auto t0 = parsed({0x3B, 0x00});
    ASSERT_NE(dynamic_cast<T0*>(t0.get()), nullptr);
    EXPECT_EQ(t0->baudRate, 9600u);
    EXPECT_EQ(t0->waitingIntegerT0, 10);
    // 960 x 10 bit times at 9600 baud last one second, hence 1000 milliseconds.
    EXPECT_EQ(static_cast<T0&>(*t0).workWaitingTime, 1000u);

    EXPECT_EQ(parsed({0x3B, 0x10, 0x13})->baudRate, 9600u);  // negotiable mode
    // TA2 is present here, so the speed in TA1 applies at once. With TA1 alone, as above, it is
    // only an offer and the card stays at 9600 until a PTS.
    auto specific = parsed({0x3B, 0x90, 0x13, 0x10, 0x00});
    EXPECT_EQ(specific->baudRate, 38400u);
    EXPECT_EQ(specific->di, 3);
}

TEST(AtrParse, T1ParametersAndWaitingTimes)
{
    // TA1 11, TD1 T=1 + TD2 T=1 with TA3 (IFSC 0x80) and TB3 (BWI 4, CWI 5).
    auto p = parsed(withTck({0x3B, 0x90, 0x11, 0x81, 0x31, 0x80, 0x45}));
    auto* t1 = dynamic_cast<T1*>(p.get());
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->ifsc, 0x80);
    EXPECT_EQ(t1->bwi, 4);
    EXPECT_EQ(t1->cwi, 5);
    EXPECT_EQ(t1->t1Offered, 1);
    // BWI 4 gives 153600 / 10 + 11 = 15371 bit times, and CWI 5 gives 32 + 11 = 43.
    EXPECT_EQ(t1->blockWaitingEtu, (9600u << 4) / 10 + 11);
    EXPECT_EQ(t1->characterWaitingEtu, 32u + 11);
    // Milliseconds are rounded up so that a wait is not cut short: 15371 bit times at 9600 baud
    // are 1601.1 ms and become 1602, and 43 are 4.5 ms and become 5.
    EXPECT_EQ(t1->blockWaitingMs, (t1->blockWaitingEtu * 1000 - 1) / 9600 + 1);
    EXPECT_EQ(t1->characterWaitingMs, 5u);
}

TEST(AtrParse, EveryProblemIsBadAtr)
{
    // Entries that need a TCK get a correct one from withTck, so the refusal must come from the
    // byte under test. Only the second is meant to fail on the TCK itself.
    const Atr cases[] = {
        {0x3C, 0x00},  // TS
        withTck({0x3B, 0x80, 0x01}) /* spoiled below */,  // TCK
        withTck({0x3B, 0x80, 0x81, 0x11, 0x00}),  // IFSC 0
        withTck({0x3B, 0x80, 0x81, 0x11, 0xFF}),  // IFSC FF
        withTck({0x3B, 0x80, 0x81, 0x41, 0x01}),  // CRC while T=1 comes first
        withTck({0x3B, 0x80, 0x80, 0x41, 0x02}),  // unknown error detection code
        withTck({0x3B, 0x80, 0x02}),  // first protocol T=2
        {0x3B, 0x90, 0x73, 0x10, 0x00},  // specific mode with a reserved F
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Atr atr = cases[i];
        // Tied to the position in the table: an entry inserted before the second would move the
        // spoiling to the wrong answer.
        if (i == 1) atr.back() ^= 1;
        EXPECT_EQ(parseStatus(atr), swBadATR) << i;
    }
    // CRC named for T=1 while T=0 comes first is accepted.
    EXPECT_EQ(parseStatus(withTck({0x3B, 0x80, 0x80, 0x41, 0x01})), swCommandOK);
    // Without the TCK check a wrong TCK passes.
    Atr spoiled = withTck({0x3B, 0x80, 0x01});
    spoiled.back() ^= 1;
    EXPECT_NE(parsed(spoiled, false), nullptr);
}

TEST(AtrParse, ALaterResetKeepsTheProtocol)
{
    std::unique_ptr<Protocol> slot;
    const Atr t0{0x3B, 0x10, 0x96};
    parseAtr(t0.data(), 3, slot, 0, true);
    Protocol* first = slot.get();
    slot->fi = 9;
    parseAtr(t0.data(), 3, slot, 0, true);
    EXPECT_EQ(slot.get(), first);
    EXPECT_EQ(slot->fi, 9);  // not changed by the second reset

    // Names T=1 only, so it cannot serve the T0 already in the slot.
    const Atr t1 = withTck({0x3B, 0x80, 0x01});
    EXPECT_EQ(statusOf([&] { parseAtr(t1.data(), uint16_t(t1.size()), slot, 0, true); }), swBadATR);

    std::unique_ptr<Protocol> t1Slot;
    parseAtr(t1.data(), uint16_t(t1.size()), t1Slot, 0, true);
    // A T=0-first answer that names T=1 as well still suits a T1.
    const Atr both = withTck({0x3B, 0x80, 0x80, 0x01});
    EXPECT_EQ(statusOf([&] { parseAtr(both.data(), uint16_t(both.size()), t1Slot, 0, true); }), swCommandOK);
    EXPECT_EQ(statusOf([&] { parseAtr(t0.data(), 3, t1Slot, 0, true); }), swBadATR);
}

// Answers-to-reset of real cards: T=0 and T=1 offered; a contactless card as its
// reader presents it; T=1 alone with CRC.
const Atr dualAtr{0x3B, 0xD5, 0x18, 0xFF, 0x80, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73, 0xC8, 0x21, 0x13, 0x08};
const Atr contactlessAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                         0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};
// TD1 (81) and TD2 (71) both name T=1; then come TA3 (20), TB3 (45) and TC3 (01), whose low bit
// selects the CRC. One historical byte (41) and the TCK (54) end it.
const Atr crcAtr{0x3B, 0x81, 0x81, 0x71, 0x20, 0x45, 0x01, 0x41, 0x54};

TEST(AtrParse, AReaderThatChoseTheProtocolGetsTheObjectForIt)
{
    struct Case {
        const char* what;
        Atr atr;
        // 0 or 1 is the protocol the reader already runs and overrides the card's first offer;
        // protocolFromAtr leaves the choice to the answer.
        int readerProtocol;
        uint16_t status;
        // -1 marks a refused answer, for which the slot is not looked at.
        int protocolNumber;
    } cases[] = {
        {"dual, from the answer", dualAtr, protocolFromAtr, swCommandOK, 0},
        {"dual, reader runs T=1", dualAtr, 1, swCommandOK, 1},
        {"dual, reader runs T=0", dualAtr, 0, swCommandOK, 0},
        {"contactless, from the answer", contactlessAtr, protocolFromAtr, swCommandOK, 0},
        {"contactless, reader runs T=1", contactlessAtr, 1, swCommandOK, 1},
        // Our engine computes only the LRC; a reader that frames T=1 itself does the CRC.
        {"CRC, played by us", crcAtr, protocolFromAtr, swBadATR, -1},
        {"CRC, reader runs T=1", crcAtr, 1, swCommandOK, 1},
        // The other checks stay: an unknown error detection code, a bad TCK.
        {"TC3 02, reader runs T=1", withTck({0x3B, 0x81, 0x81, 0x71, 0x20, 0x45, 0x02, 0x41}), 1, swBadATR, -1},
        {"bad TCK, reader runs T=1", {0x3B, 0x81, 0x81, 0x71, 0x20, 0x45, 0x01, 0x41, 0x55}, 1, swBadATR, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Protocol> slot;
        EXPECT_EQ(statusOf([&] { parseAtr(c.atr.data(), uint16_t(c.atr.size()), slot, 0, true, c.readerProtocol); }),
                  c.status);
        if (c.protocolNumber < 0) continue;
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->protocolNumber, c.protocolNumber);
        EXPECT_EQ(c.protocolNumber == 1, dynamic_cast<T1*>(slot.get()) != nullptr);
        // Holds for the T0 objects too: the accepted answers here all name T=1 somewhere,
        // whichever protocol was chosen.
        EXPECT_EQ(slot->t1Offered, 1);
    }
    std::unique_ptr<Protocol> slot;
    parseAtr(dualAtr.data(), uint16_t(dualAtr.size()), slot, 0, true, 1);
    EXPECT_EQ(slot->ifsc, 0xFE);
    EXPECT_EQ(slot->extraGuardTime, 0xFF);
}

TEST(AtrParse, AKeptObjectFollowsTheReadersProtocol)
{
    std::unique_ptr<Protocol> slot;
    parseAtr(dualAtr.data(), uint16_t(dualAtr.size()), slot, 0, true, 0);
    // A marker the answer cannot produce: its TA1 is 18, so a freshly made object would have fi 1.
    slot->fi = 9;
    // The same protocol again: the object is kept as it is.
    Protocol* kept = slot.get();
    parseAtr(dualAtr.data(), uint16_t(dualAtr.size()), slot, 0, true, 0);
    EXPECT_EQ(slot.get(), kept);
    EXPECT_EQ(slot->fi, 9);

    // The reader runs T=1 now: a T1 made from this answer.
    parseAtr(dualAtr.data(), uint16_t(dualAtr.size()), slot, 0, true, 1);
    // The slot now holds a different object, so kept must not be used from here on.
    ASSERT_NE(dynamic_cast<T1*>(slot.get()), nullptr);
    EXPECT_EQ(slot->fi, 1);
    EXPECT_EQ(slot->ifsc, 0xFE);

    // A kept T1 still needs an answer that names T=1.
    const Atr t0Only{0x3B, 0x00};
    EXPECT_EQ(statusOf([&] { parseAtr(t0Only.data(), 2, slot, 0, true, 1); }), swBadATR);
    // The refused answer left the earlier T1 in the slot.
    EXPECT_NE(dynamic_cast<T1*>(slot.get()), nullptr);
    // And back to T=0 with that answer.
    parseAtr(t0Only.data(), 2, slot, 0, true, 0);
    EXPECT_NE(dynamic_cast<T0*>(slot.get()), nullptr);
}

TEST(AtrParse, TheOwnCardVersionSuppressesPts)
{
    // TD2 (31) does name T=1, yet t1Offered must end as 0, because the historical text is
    // recognised. TC2 (80) supplies the waiting integer and TC1 (FF) the guard time.
    Atr atr = withTck({0x3B, 0xFD, 0x13, 0x00, 0xFF, 0xC0, 0x80, 0x31, 0x80, 0x75, 'Q', 'V',
                       '4',  '.',  '1',  ' ',  'R',  'S',  'A',  '-',  'A',  'E',  'S'});
    ASSERT_EQ(atr.size(), 24u);
    auto p = parsed(atr);
    EXPECT_EQ(p->protocolNumber, 0);
    EXPECT_EQ(p->t1Offered, 0);
    EXPECT_EQ(p->extraGuardTime, 0xFF);
    EXPECT_EQ(p->waitingIntegerT0, 0x80);

    atr[12] = '5';  // another version of the family
    // Changing one byte changes the TCK by the same XOR difference, so the answer stays valid and
    // only the version text differs.
    atr.back() ^= '4' ^ '5';
    EXPECT_EQ(parsed(atr)->t1Offered, 1);
}

TEST(AtrParse, ReportsTheAnswerToTheObserverOfTheReaderGiven)
{
    struct Seen final : CardIoObserver {
        void cardIo(int port, const uint8_t*, uint16_t count, int kind) override
        {
            // Packs kind and byte count into one number: the expected 2 means kind 0 with two
            // bytes.
            seen.push_back({port, kind * 100 + count});
        }
        std::vector<std::pair<int, int>> seen;
    } observer;
    TessalineCard card;
    TestCardReader reader(card);
    reader.port = 7;
    reader.observer = &observer;
    std::unique_ptr<Protocol> slot;
    const Atr atr{0x3B, 0x00};
    parseAtr(atr.data(), 2, slot, nullptr, true);
    // Both parses must start from an empty slot, so that the reader argument is the only
    // difference. The single entry expected below shows that the parse without a reader reported
    // nothing.
    slot.reset();
    parseAtr(atr.data(), 2, slot, &reader, true);
    EXPECT_EQ(observer.seen, (std::vector<std::pair<int, int>>{{7, 2}}));
}

struct PtsFixture : ::testing::Test {
    TessalineCard card;

    // Bit n of the mask stands for D index n. Each call replaces the reader, so a reference from
    // an earlier call is no longer valid, while the card and its settings carry over.
    TestCardReader& resetWith(uint16_t supportedDi)
    {
        reader = std::make_unique<TestCardReader>(card, supportedDi);
        reader->ResetCard();
        return *reader;
    }
    std::unique_ptr<TestCardReader> reader;
};

TEST_F(PtsFixture, EchoMovesToTheRequestedSpeedAndToT1)
{
    card.atrSettings.ta1 = 0x16;  // DI 6
    card.atrSettings.offerT1 = true;
    TestCardReader& r = resetWith(1 << 3);
    ASSERT_EQ(r.ptsRequests.size(), 1u);
    // The card offers D index 6 but the reader has only 3, so 13 is requested. In 11, the high
    // half says a speed byte follows and the low half asks for T=1; the last byte is the XOR of
    // the others, FD.
    EXPECT_EQ(r.ptsRequests[0], (Bytes{0xFF, 0x11, 0x13, 0xFF ^ 0x11 ^ 0x13}));
    ASSERT_NE(dynamic_cast<T1*>(r.protocol.get()), nullptr);
    EXPECT_EQ(r.protocol->baudRate, 38400u);
    EXPECT_EQ(r.protocol->reader, &r);
    EXPECT_TRUE(card.usesT1());
}

TEST_F(PtsFixture, ThreeByteAnswerKeepsTheSpeedButTakesT1)
{
    card.atrSettings.ta1 = 0x18;
    card.atrSettings.offerT1 = true;
    card.ptsAnswer = PtsAnswer::keepSpeed;
    TestCardReader& r = resetWith(1 << 8);
    EXPECT_EQ(r.ptsRequests[0], (Bytes{0xFF, 0x11, 0x18, 0xFF ^ 0x11 ^ 0x18}));
    ASSERT_NE(dynamic_cast<T1*>(r.protocol.get()), nullptr);
    // The answer leaves out the speed byte, so T=1 is agreed but the requested speed is not.
    EXPECT_EQ(r.protocol->baudRate, 9600u);
}

TEST_F(PtsFixture, DefaultSpeedRequestOnlyWhenT1IsOffered)
{
    card.atrSettings.offerT1 = true;
    TestCardReader& r = resetWith(0);
    // 01 has no speed flag: only the change to T=1 is asked for, at the default speed.
    EXPECT_EQ(r.ptsRequests[0], (Bytes{0xFF, 0x01, 0xFE}));
    EXPECT_NE(dynamic_cast<T1*>(r.protocol.get()), nullptr);

    card.atrSettings.offerT1 = false;
    card.atrSettings.ta1 = 0x13;
    TestCardReader& plain = resetWith(0);
    EXPECT_TRUE(plain.ptsRequests.empty());
    EXPECT_NE(dynamic_cast<T0*>(plain.protocol.get()), nullptr);
}

TEST_F(PtsFixture, SpeedChoiceFollowsTheRules)
{
    // The choice is the fastest supported speed not above the card's, compared by factor and not
    // by index. Indexes 1 to 6 mean 1, 2, 4, 8, 16 and 32, but 8 means 12 and 9 means 20. So a
    // card at 6 accepts 9 (20 is below 32), and a card at 8 gets 8 rather than 5 (16 is above 12).
    // A card at index 1 is already at the default, so nothing is sent.
    struct Case {
        uint8_t cardDi;
        uint16_t supported;
        uint8_t requested;  // 0: no PTS
    } cases[] = {
        {6, 1 << 6 | 1 << 9, 6}, {9, 1 << 9, 9},          {6, 1 << 9, 9}, {9, 1 << 5, 5}, {8, 1 << 5 | 1 << 8, 8},
        {5, 1 << 8, 8},          {4, 1 << 2 | 1 << 4, 4}, {3, 1 << 4, 0}, {2, 1 << 2, 2}, {1, 0x3FF, 0},
    };
    for (const Case& c : cases) {
        card.atrSettings.ta1 = uint8_t(0x10 | c.cardDi);
        TestCardReader& r = resetWith(c.supported);
        if (c.requested == 0) {
            EXPECT_TRUE(r.ptsRequests.empty()) << int(c.cardDi);
            continue;
        }
        ASSERT_EQ(r.ptsRequests.size(), 1u) << int(c.cardDi);
        EXPECT_EQ(r.ptsRequests[0][2], 0x10 + c.requested) << int(c.cardDi);
        EXPECT_EQ(r.protocol->baudRate, baudRate(1, c.requested));
    }
}

TEST_F(PtsFixture, WrongAnswerIsPtsErrorAndFasterCardsAreLeftAlone)
{
    card.atrSettings.ta1 = 0x13;
    card.ptsAnswer = PtsAnswer::garbage;
    EXPECT_EQ(statusOf([&] { resetWith(1 << 3); }), swPTSError);

    // A card already running faster (specific mode) is not asked.
    card.atrSettings.ta2 = 0x00;
    // The card is still set to answer garbage, so a PTS sent here would also end in swPTSError.
    EXPECT_TRUE(resetWith(1 << 3).ptsRequests.empty());
}

}  // namespace

}  // namespace tessaline
