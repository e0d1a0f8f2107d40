// The card instruction 0x7F against the stand-in card under T=1, where the command
// travels whole, so the card sees exactly the bytes the instruction sent.
#include "cardcmd_fixture.h"

namespace tessaline {

namespace {

using B = std::vector<uint8_t>;

struct CardInstruction : ::testing::Test {
    CardMachine m;

    void SetUp() override
    {
        // The protocol is chosen before the reset because the card announces it in its answer to
        // reset; changed afterwards, it would have no effect until another reset.
        m.card.atrSettings.t1 = true;
        m.resetCard();
    }
    uint16_t status() const { return m.sysWord(SysVar::SW1); }
};

// One row is a whole run of the instruction: what is pushed, what the card must see and what must
// remain on the stack.
struct PlainCase {
    const char* what;
    uint8_t mode;
    B frame;  // CLA INS P1 P2 Lc, the data area, Le
    B sent;  // what the card received
    B left;  // status word and data area left on the stack
    uint8_t responseLength;
};

// Mode 1 adds Le to the command and copies the answer over the data area. Mode 0 sends no Le and
// leaves the area as it was pushed, so AA BB is still there after a status of 6102.
TEST_F(CardInstruction, PlainModesSendLeOnlyWhenOddAndStoreOnlyInModeOne)
{
    const PlainCase cases[] = {
        {"mode 1, no data, Le 4",
         1,
         {0x80, 0xCA, 0x10, 4, 0, 0, 0, 0, 0, 4},
         {0x80, 0xCA, 0x10, 4, 4},
         {0x90, 0x00, 0x10, 0x11, 0x12, 0x13},
         4},
        {"mode 0, no data: the header alone",
         0,
         {0x80, 0xCA, 0x10, 2, 0, 0xAA, 0xBB, 2},
         {0x80, 0xCA, 0x10, 2},
         {0x61, 0x02, 0xAA, 0xBB},
         2},
        {"mode 1, empty data area: four bytes", 1, {0x80, 0xCA, 0x10, 0, 0, 0}, {0x80, 0xCA, 0x10, 0}, {0x90, 0x00}, 0},
        {"mode 1 with data",
         1,
         {0x80, 0x30, 0, 0, 3, 'A', 'B', 'C', 3},
         {0x80, 0x30, 0, 0, 3, 'A', 'B', 'C', 3},
         {0x90, 0x00, 'A', 'B', 'C'},
         3},
        {"mode 0 with data: no Le",
         0,
         {0x80, 0x30, 0, 0, 2, 'A', 'B', 'C', 2},
         {0x80, 0x30, 0, 0, 2, 'A', 'B'},
         {0x61, 0x02, 'A', 'B', 'C'},
         2},
        {"mode 1 keeps at most L bytes",
         1,
         {0x80, 0xCA, 0x40, 5, 0, 0, 0, 5},
         {0x80, 0xCA, 0x40, 5, 5},
         {0x90, 0x00, 0x40, 0x41},
         5},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fixed stack start keeps the rows independent of what the row before left behind.
        m.sp = 0x20;
        m.pushBytes(c.frame);
        // A frame is five header bytes, the data area and Le, so the size operand is six less than
        // its length: the ten bytes of the first row give 4.
        const uint8_t size = uint8_t(c.frame.size() - 6);
        ASSERT_EQ(m.cardCommand(c.mode, size), 0);
        EXPECT_EQ(m.card.lastPlainCommand, c.sent);
        // Two status bytes take the place of the five header bytes and Le, so the stack ends four
        // bytes lower than after the pushes: 10 bytes pushed, 6 left for size 4.
        EXPECT_EQ(m.sp, 0x20 + size + 2);
        EXPECT_EQ(m.top(size + 2u), c.left);
        // This counts what the card answered, not what was stored: in the last row it is 5,
        // although the area of two bytes took just 40 41.
        EXPECT_EQ(m.sysByte(SysVar::ResponseLength), c.responseLength);
        EXPECT_EQ(status(), uint16_t(c.left[0] << 8 | c.left[1]));
    }
}

// The stack holds fixed bytes followed by a three-byte string descriptor. Mode 3 sends the fixed
// bytes and then the string's content, and splits the echoed answer the same way: XY to the stack,
// abcd to the variable.
TEST_F(CardInstruction, StringModeThreeAppendsTheContentAndTakesTheAnswerBack)
{
    const uint16_t v = m.variable("abcd");
    // The pushed Lc of 0 does not reach the card. The command carries 6, the two fixed bytes plus
    // the four of the string.
    m.pushBytes({0x80, 0x30, 0, 0, 0x00, 'X', 'Y'});
    m.pushVariable(v);
    m.pushByte(0x06);
    // Size 5 covers the two fixed bytes and the three of the descriptor.
    ASSERT_EQ(m.cardCommand(3, 5), 0);
    EXPECT_EQ(m.card.lastPlainCommand, (B{0x80, 0x30, 0, 0, 6, 'X', 'Y', 'a', 'b', 'c', 'd', 6}));
    EXPECT_EQ(m.top(7), (B{0x90, 0x00, 'X', 'Y', 255, uint8_t(v >> 8), uint8_t(v)}));
    EXPECT_EQ(m.textOf(v), "abcd");
    EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 6);

    // Mode 2: the same command without Le; the variable is not touched.
    m.pushBytes({0x80, 0x30, 0, 0, 0x00});
    m.pushVariable(v);
    m.pushByte(0x04);
    // Size 3 is the descriptor alone, so there is no fixed part and Lc becomes 4, the length of
    // the string.
    ASSERT_EQ(m.cardCommand(2, 3), 0);
    EXPECT_EQ(m.card.lastPlainCommand, (B{0x80, 0x30, 0, 0, 4, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(m.top(5), (B{0x61, 0x04, 255, uint8_t(v >> 8), uint8_t(v)}));
}

// With two fixed bytes, the answer 20 to 25 hex puts 20 21 on the stack in both modes. Mode 5
// stores the remaining four bytes in the string, while mode 9 leaves the string as it was.
TEST_F(CardInstruction, ModesFiveAndNineSplitTheAnswerBetweenFixedPartAndString)
{
    for (uint8_t mode : {5, 9}) {
        SCOPED_TRACE(mode);
        const uint16_t v = m.variable("old");
        // Lc 0 is not above the fixed part: the string's content is not sent.
        m.pushBytes({0x80, 0xCA, 0x20, 6, 0, 0xEE, 0xEE});
        m.pushVariable(v);
        m.pushByte(6);
        ASSERT_EQ(m.cardCommand(mode, 5), 0);
        EXPECT_EQ(m.card.lastPlainCommand, (B{0x80, 0xCA, 0x20, 6, 6}));
        EXPECT_EQ(m.top(7), (B{0x90, 0x00, 0x20, 0x21, 255, uint8_t(v >> 8), uint8_t(v)}));
        EXPECT_EQ(m.textOf(v), mode == 5 ? "\x22\x23\x24\x25" : "old");
    }
}

// In mode 4 the pushed Lc stays in force. Lc 5 with one fixed byte asks for four bytes from the
// string, which has two, so two zeros fill the rest and the length sent still matches Lc.
TEST_F(CardInstruction, ModeFourAppendsWhenLcReachesIntoTheStringAndPadsWithZeros)
{
    const uint16_t v = m.variable("ab");
    m.pushBytes({0x80, 0x30, 0, 0, 5, 'X'});
    m.pushVariable(v);
    m.pushByte(5);
    ASSERT_EQ(m.cardCommand(4, 4), 0);
    EXPECT_EQ(m.card.lastPlainCommand, (B{0x80, 0x30, 0, 0, 5, 'X', 'a', 'b', 0, 0}));
    EXPECT_EQ(m.top(6), (B{0x61, 0x05, 'X', 255, uint8_t(v >> 8), uint8_t(v)}));
}

// One byte is answered where the fixed part holds two. Not even that byte is stored, yet the
// status is 9000 and ResponseLength is 1, so a caller has to look at the length before using the
// area.
TEST_F(CardInstruction, AnAnswerTooShortForTheFixedPartStoresNothing)
{
    const uint16_t v = m.variable("old");
    m.pushBytes({0x80, 0xCA, 0x20, 1, 0, 0xEE, 0xEE});
    m.pushVariable(v);
    m.pushByte(1);
    ASSERT_EQ(m.cardCommand(5, 5), 0);
    EXPECT_EQ(m.top(7), (B{0x90, 0x00, 0xEE, 0xEE, 255, uint8_t(v >> 8), uint8_t(v)}));
    EXPECT_EQ(m.textOf(v), "old");
    EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 1);
}

// The card answers 255 bytes counting up from 0. The string takes the first 254, so its last byte
// is 253, while ResponseLength still reports 255.
TEST_F(CardInstruction, TheStringGetsAtMost254BytesOfALongAnswer)
{
    const uint16_t v = m.variable("");
    m.pushBytes({0x80, 0xCA, 0x00, 0xFF, 0});
    m.pushVariable(v);
    m.pushByte(0xFF);
    ASSERT_EQ(m.cardCommand(5, 3), 0);
    EXPECT_EQ(status(), 0x9000);
    EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 255);
    const std::string text = m.textOf(v);
    ASSERT_EQ(text.size(), 254u);
    EXPECT_EQ(uint8_t(text[253]), 253);
}

TEST_F(CardInstruction, CommandsTooLongAreRefusedBeforeAnythingIsSent)
{
    const unsigned before = m.card.commandsProcessed;
    // Mode 3: 7 fixed bytes and 249 string bytes make 256 data bytes.
    const uint16_t v = m.variable(std::string(249, 's'));
    m.pushBytes({0x80, 0x30, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7});
    m.pushVariable(v);
    m.pushByte(0);
    // The frame is 5 + 7 + 3 + 1 = 16 bytes, so this is the stack pointer from before the pushes.
    const uint16_t base = uint16_t(m.sp - 16);
    ASSERT_EQ(m.cardCommand(3, 10), 0);
    EXPECT_EQ(m.sp, base + 12);
    // The refusal looks like a card status, 6781, and leaves the fixed bytes and the descriptor as
    // they were pushed.
    EXPECT_EQ(m.top(12), (B{0x67, 0x81, 1, 2, 3, 4, 5, 6, 7, 255, uint8_t(v >> 8), uint8_t(v)}));
    EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 0);

    // Mode 5: 252 fixed bytes, Lc reaching into a 100-byte string: past the 300-byte buffer.
    const uint16_t w = m.variable(std::string(100, 's'));
    m.sp = 0x20;
    // Lc 253 reaches a single byte into the string, but the whole content counts towards the
    // buffer: 252 + 100 is already 352 bytes.
    m.pushBytes({0x80, 0x30, 0, 0, 253});
    m.pushBytes(B(252, 0x11));
    m.pushVariable(w);
    m.pushByte(0);
    ASSERT_EQ(m.cardCommand(5, 255), 0);
    EXPECT_EQ(m.sp, 0x20 + 257);
    EXPECT_EQ(m.top(257)[0], 0x67);
    EXPECT_EQ(m.top(257)[1], 0x81);
    EXPECT_EQ(m.card.commandsProcessed, before);
}

// A string mode needs a size of at least 3 for the descriptor. These errors are raised with the
// stack pointer unchanged, which lets the three calls share one frame.
TEST_F(CardInstruction, ModesAboveNineAndStringModesWithoutRoomForTheDescriptorAreBadCalls)
{
    const unsigned before = m.card.commandsProcessed;
    m.pushBytes({0x80, 0x30, 0, 0, 0, 0x01, 0x02, 0x03, 0});
    const uint16_t sp = m.sp;
    EXPECT_EQ(m.cardCommand(10, 3), pcBadSystemCall);
    EXPECT_EQ(m.cardCommand(255, 3), pcBadSystemCall);
    EXPECT_EQ(m.cardCommand(3, 2), pcBadSystemCall);
    EXPECT_EQ(m.sp, sp);
    EXPECT_EQ(m.card.commandsProcessed, before);
    // Even with size 0 the instruction takes six bytes, five of header and Le, and four are too
    // few.
    m.sp = 4;
    EXPECT_EQ(m.cardCommand(1, 0), pcStackUnderflow);
}

// A transport failure raises no P-code error. The program finds the reason where a card status
// would be, with its data area unchanged.
TEST_F(CardInstruction, AReaderFailureBecomesTheStatusWordOnTheStack)
{
    struct Failure {
        const char* what;
        uint8_t port;
        bool pulled;
        uint16_t status;
    };
    const Failure failures[] = {
        {"no card", CardMachine::port, true, swNoCardInReader},
        {"port 0", 0, false, swInvalidComPort},
        {"port 5", 5, false, swInvalidComPort},
        {"port 200", 200, false, swInvalidComPort},
        {"port 205", 205, false, swInvalidComPort},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        if (f.pulled) m.card.pull();
        m.setSysByte(SysVar::ComPort, f.port);
        // A value other than 0 beforehand shows that the failure clears ResponseLength.
        m.setSysByte(SysVar::ResponseLength, 99);
        m.sp = 0x20;
        m.pushBytes({0x80, 0xCA, 0x10, 2, 0, 0xAA, 0xBB, 2});
        ASSERT_EQ(m.cardCommand(1, 2), 0);
        EXPECT_EQ(m.sp, 0x24);
        EXPECT_EQ(m.top(4), (B{uint8_t(f.status >> 8), uint8_t(f.status), 0xAA, 0xBB}));
        EXPECT_EQ(status(), f.status);
        EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 0);
        // With the card back in, the later rows can fail for their port number alone.
        m.card.insert();
    }
}

TEST_F(CardInstruction, AnAnswerWithoutAStatusWordIsACardError)
{
    for (uint16_t cut : {0, 1}) {
        SCOPED_TRACE(cut);
        m.reader->answerCut = cut;
        m.setSysByte(SysVar::ResponseLength, 99);
        m.sp = 0x20;
        m.pushBytes({0x80, 0xCA, 0x10, 2, 0, 0xAA, 0xBB, 2});
        ASSERT_EQ(m.cardCommand(1, 2), 0);
        EXPECT_EQ(m.top(4), (B{0x67, 0x95, 0xAA, 0xBB}));
        EXPECT_EQ(status(), swCardError);
        EXPECT_EQ(m.sysByte(SysVar::ResponseLength), 0);
    }
}

// Closing the readers undoes the reset made in SetUp, so the command meets a reader without a
// reset card.
TEST_F(CardInstruction, ACardThatWasNotResetRefusesCommands)
{
    closeCardReaders(m);
    m.pushBytes({0x80, 0xCA, 0x10, 2, 0, 0, 0, 2});
    ASSERT_EQ(m.cardCommand(1, 2), 0);
    EXPECT_EQ(status(), swCardNotReset);
}

}  // namespace

}  // namespace tessaline
