// Card system calls 69-71 and library 192's raw reader functions, through the test
// reader and the stand-in card.
#include "cardcmd_fixture.h"

namespace tessaline {

namespace {

struct CardCalls : ::testing::Test {
    CardMachine m;
    // Reads SW1 as a word, so both status bytes are compared at once.
    uint16_t status() const { return m.sysWord(SysVar::SW1); }
    // Runs a call that takes a target variable and pushes its status word.
    uint16_t callWithTarget(uint8_t call, uint16_t target)
    {
        // The call must take the target reference off the stack and leave only its two-byte
        // status, hence sp + 2 against the value from before the push. Popping the status then
        // restores sp.
        const uint16_t sp = m.sp;
        m.pushVariable(target);
        EXPECT_EQ(m.sys(call), 0);
        EXPECT_EQ(m.sp, sp + 2);
        return m.popWord();
    }
};

// Both targets start as "old", which shows that the calls replace the text. The reset returns the
// historical characters of the ATR and leaves the reader in cardIsReset.
TEST_F(CardCalls, ReaderNameStatusAndResetAnswer9000)
{
    m.card.atrSettings.historical = "ABCDEFGHIJKLM";
    const uint16_t name = m.variable("old");
    EXPECT_EQ(callWithTarget(69, name), 0x9000);
    EXPECT_EQ(m.textOf(name), "Tessaline Test Reader");

    EXPECT_EQ(m.sys(70), 0);
    EXPECT_EQ(m.popWord(), 0x9000);

    const uint16_t historical = m.variable("old");
    EXPECT_EQ(callWithTarget(71, historical), 0x9000);
    EXPECT_EQ(m.textOf(historical), "ABCDEFGHIJKLM");
    EXPECT_EQ(status(), 0x9000);
    EXPECT_EQ(m.reader->cardState, cardIsReset);
}

// A non-zero algorithm and key number stand for an open session; the reset must clear both, or
// later commands would still be treated as encrypted.
TEST_F(CardCalls, ResetEndsTheEncryptedSessionFirst)
{
    m.setSysByte(SysVar::Algorithm, 0x21);
    m.setSysByte(SysVar::KeyNumber, 3);
    EXPECT_EQ(callWithTarget(71, m.variable("")), 0x9000);
    EXPECT_EQ(m.sysByte(SysVar::Algorithm), 0);
    EXPECT_EQ(m.sysByte(SysVar::KeyNumber), 0);
}

TEST_F(CardCalls, FailuresArePushedAndTheTargetIsLeftEmpty)
{
    m.card.pull();
    EXPECT_EQ(m.sys(70), 0);
    EXPECT_EQ(m.popWord(), swNoCardInReader);
    const uint16_t historical = m.variable("old");
    EXPECT_EQ(callWithTarget(71, historical), swNoCardInReader);
    EXPECT_EQ(m.textOf(historical), "");
    EXPECT_EQ(status(), swNoCardInReader);

    for (uint8_t port : {0, 5, 99, 200, 205}) {
        // The cast prints the port as a number, where a uint8_t could show up as a character.
        SCOPED_TRACE(int(port));
        m.setSysByte(SysVar::ComPort, port);
        const uint16_t name = m.variable("old");
        EXPECT_EQ(callWithTarget(69, name), swInvalidComPort);
        EXPECT_EQ(m.textOf(name), "");
        EXPECT_EQ(m.sys(70), 0);
        EXPECT_EQ(m.popWord(), swInvalidComPort);
        EXPECT_EQ(callWithTarget(71, m.variable("old")), swInvalidComPort);
    }
}

// Two calls on one port share a reader. After the machine's reset the next call makes a second
// one, and a count of 1 shows that the old one was not kept.
TEST_F(CardCalls, ReadersAreMadeAnewAfterShutdown)
{
    EXPECT_EQ(m.sys(70), 0);
    EXPECT_EQ(m.sys(70), 0);
    EXPECT_EQ(m.readersMade, 1u);
    m.reset();
    m.setSysByte(SysVar::ComPort, CardMachine::port);
    EXPECT_EQ(m.sys(70), 0);
    EXPECT_EQ(m.readersMade, 2u);
    EXPECT_EQ(m.services->readerManager->readerCount(), 1u);
}

// The byte is in seconds, the manager's value in milliseconds: 7 becomes 7000. 255 is a special
// case giving 1000000000, not 255000, and a reset returns the value to 0.
TEST_F(CardCalls, ResponseTimeoutOfCallZeroReachesTheManager)
{
    m.pushByte(7);
    EXPECT_EQ(m.sys(0), 0);
    EXPECT_EQ(m.services->readerManager->responseTimeout, 7000u);
    m.pushByte(255);
    EXPECT_EQ(m.sys(0), 0);
    EXPECT_EQ(m.services->readerManager->responseTimeout, 1000000000u);
    m.reset();
    EXPECT_EQ(m.services->readerManager->responseTimeout, 0u);
}

// Library 192 function 240: descriptor at sp - 5, capacity at sp - 2.
struct RawCase {
    // Signed, because a negative capacity is a case of its own: -1 is treated as the maximum of
    // 254.
    int16_t capacity;
    uint16_t expected;
};

// The string is both what is sent and where the answer goes. The test card repeats "xyz" up to the
// capacity it is given, so 3 yields "xyz", 0 an empty string, and 300 is cut to 254.
TEST_F(CardCalls, TransmitRawSendsTheStringAndKeepsAtMost254AnswerBytes)
{
    const RawCase cases[] = {{3, 3}, {0, 0}, {-1, 254}, {300, 254}};
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.capacity);
        const uint16_t v = m.variable("xyz");
        m.pushVariable(v);
        m.pushWord(uint16_t(c.capacity));
        const uint16_t sp = m.sp;
        EXPECT_EQ(m.lib(192, 240), 0);
        EXPECT_EQ(m.sp, sp);
        EXPECT_EQ(m.reader->rawSent, bytesOf("xyz"));
        EXPECT_EQ(m.reader->rawCapacity, c.expected);
        EXPECT_EQ(m.reader->rawTimeouts, (std::pair<uint32_t, uint32_t>{10000, 1000}));
        std::string answer;
        for (unsigned i = 0; i < c.expected; ++i) answer += "xyz"[i % 3];
        EXPECT_EQ(m.textOf(v), answer);
        // The function leaves its parameters on the stack, so the test drops them: three bytes of
        // variable reference and two of capacity.
        m.sp = uint16_t(sp - 5);
    }
}

// Success leaves the status word as it was, and failure writes it while the call itself still
// returns 0. SW1 is set back to 0x9000 in between so that the second failure shows by itself. An
// unknown function number, 242, raises a machine error instead.
TEST_F(CardCalls, RawFunctionsReportFailuresInTheStatusWordOnly)
{
    m.setSysWord(SysVar::SW1, 0x9000);
    EXPECT_EQ(m.lib(192, 241), 0);
    EXPECT_EQ(m.reader->parityErrors, 1u);
    EXPECT_EQ(status(), 0x9000);

    m.reader->rawFailure = swCardTimedOut;
    EXPECT_EQ(m.lib(192, 241), 0);
    EXPECT_EQ(status(), swCardTimedOut);

    m.setSysWord(SysVar::SW1, 0x9000);
    const uint16_t v = m.variable("abc");
    m.pushVariable(v);
    m.pushWord(10);
    EXPECT_EQ(m.lib(192, 240), 0);
    EXPECT_EQ(status(), swCardTimedOut);
    EXPECT_EQ(m.textOf(v), "");

    m.setSysByte(SysVar::ComPort, 0);
    EXPECT_EQ(m.lib(192, 241), 0);
    EXPECT_EQ(status(), swInvalidComPort);
    EXPECT_EQ(m.errorOf([&] { m.lib(192, 242); }), pcBadLibraryCall);
}

// Two machines in one process: each one's services make and keep their own readers, from
// the makers each was handed, and closing one machine's readers leaves the other's.
TEST(TwoMachines, EachKeepsTheReadersOfItsOwnMakers)
{
    static TessalineCard card;
    ReaderFactories withCard;
    withCard.makeVirtualReader = [](int) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<TestCardReader>(card);
    };
    FileMachine a, b;
    a.attached.useReaders(withCard);
    b.attached.useReaders(withCard);
    ProcessorCardReader& readerA = a.services->readerManager->getReader(201);
    ProcessorCardReader& readerB = b.services->readerManager->getReader(201);
    EXPECT_NE(&readerA, &readerB);
    EXPECT_EQ(readerA.manager, a.services->readerManager.get());
    EXPECT_EQ(readerB.manager, b.services->readerManager.get());

    closeCardReaders(a);
    EXPECT_EQ(a.services->readerManager->readerCount(), 0u);
    EXPECT_EQ(b.services->readerManager->readerCount(), 1u);
    EXPECT_EQ(&b.services->readerManager->getReader(201), &readerB);

    // A machine handed no makers has no virtual reader, whatever the other was given.
    FileMachine none;
    try {
        none.services->readerManager->getReader(201);
        ADD_FAILURE() << "a reader without a maker";
    } catch (const CommsException& e) {
        EXPECT_EQ(e.statusWord, swInvalidComPort);
    }
}

}  // namespace

}  // namespace tessaline
