// The virtual reader against a debugger side in another process whose card answers
// from a script: messages and results, the T=0 emulation, the link byte, and the
// simulated reader going away.
#include "debuglink_processes.h"
#include "card/CardIoObserver.h"
#include "platform/StatusWords.h"
#include "card/T1.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/LinkBlock.h"
#include "debuglink/SimulatedReader.h"
#include "debuglink/VirtualReader.h"
#include "platform/Exceptions.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace tessaline {

namespace {

using Bytes = std::vector<uint8_t>;

// One scripted answer of the simulated card. The result byte says how the request went, the answer
// holds the bytes returned, and the link byte goes back to the reader beside them.
struct Step {
    uint8_t result;
    Bytes answer;
    uint8_t link = 1;
    bool die = false;  // the simulating process ends while it holds the request
    int delayMs = 0;  // the card takes this long to answer
};

// Resets, commands and parity errors draw from one list, so a script lists its steps in the order
// of the requests, whatever their kind.
class ScriptedCard : public DebuggerCard {
public:
    explicit ScriptedCard(std::vector<Step> script) : script(std::move(script)) {}
    uint8_t resetCard(Bytes& atr) override { return next(atr); }
    uint8_t command(const uint8_t*, size_t, Bytes& answer) override { return next(answer); }
    uint8_t parityError() override
    {
        Bytes ignored;
        return next(ignored);
    }
    // Must be set before the first request, since next() writes through it. It cannot come in by
    // the constructor, because SimulatedReader itself is built from the card.
    SimulatedReader* reader = nullptr;

private:
    uint8_t next(Bytes& answer)
    {
        // A request beyond the end of the script gets 0xEE, a result that no script here uses, and
        // leaves the answer and the link byte untouched.
        if (position == script.size()) return 0xEE;
        const Step& step = script[position++];
        // _exit runs no destructors, so the process goes without answering and without giving
        // anything back in order, much as if it had been killed in the middle of the request.
        if (step.die) _exit(0);
        if (step.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
        answer = step.answer;
        reader->linkAnswer = step.link;
        return step.result;
    }
    std::vector<Step> script;
    size_t position = 0;
};

// The debugger's side of a port in a child process, answering from the script until
// told to stop.
std::unique_ptr<ChildProcess> simulate(int port, std::vector<Step> script)
{
    // Port and script are captured by value, so the child's function depends on nothing that
    // belongs to the caller.
    auto child = std::make_unique<ChildProcess>([port, script](ChildProcess& test) {
        ScriptedCard card(script);
        SimulatedReader reader(port, card);
        card.reader = &reader;
        // Sent once the reader exists and the card points to it, so simulate() returns to a test
        // that can make requests at once.
        test.send('r');
        while (test.receive(0) != 'q') reader.serveOne(10);
        return 0;
    });
    // ADD_FAILURE and not ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    if (child->receive() != 'r') ADD_FAILURE() << "the simulated reader did not start";
    return child;
}

struct Traced {
    int kind;
    Bytes bytes;
};
std::vector<Traced> traced;
struct TraceHook final : CardIoObserver {
    void cardIo(int, const uint8_t* bytes, uint16_t count, int kind) override
    {
        traced.push_back({kind, Bytes(bytes, bytes + count)});
    }
} traceHook;

// A reader that reports its card I/O to the hook.
std::unique_ptr<VirtualReader> observed(std::unique_ptr<VirtualReader> reader)
{
    reader->observer = &traceHook;
    return reader;
}

// Turns the outcome of a call into one value to compare: the status word of a CommsException, or
// swCommandOK if the action returns normally. Exceptions of unrelated types pass through and fail
// the test.
uint16_t statusOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return swCommandOK;
}

// An empty result means that no FatalError was thrown, so comparing with "" checks that an action
// ended without one.
std::string fatalText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "";
}

// T0 is 00: no interface bytes and no historical bytes, which leaves the default protocol T=0.
const Bytes atrT0 = {0x3B, 0x00};
// T0 = 80 announces TD1, and TD1 = 01 names T=1. An answer naming T=1 needs a check byte: 80 xor
// 01 = 81.
const Bytes atrT1 = {0x3B, 0x80, 0x01, 0x81};

class VirtualReaderTest : public ::testing::Test {
protected:
    void SetUp() override { traced.clear(); }
    void TearDown() override
    {
        reader.reset();
        if (child) {
            child->send('q');
            child->join();
        }
        EXPECT_EQ(debuggerSession.openCount, 0) << "the last reader ends the session";
        debuggerSession.Close();
    }
    // A reader on port 201 whose card answers from the script after the given answer-to-reset.
    void resetWith(const Bytes& atr, std::vector<Step> script)
    {
        script.insert(script.begin(), Step{vrmDone, atr});
        child = simulate(201, std::move(script));
        reader = observed(std::make_unique<VirtualReader>(201));
        reader->ResetCard();
        traced.clear();
    }
    uint16_t transmit(const Bytes& bytes, uint16_t capacity, Bytes& answer)
    {
        answer.assign(capacity, 0);
        uint16_t length = capacity;
        const uint16_t status =
            statusOf([&] { reader->TransmitRaw(bytes.data(), uint16_t(bytes.size()), answer.data(), length, 0, 0); });
        answer.resize(status == swCommandOK ? length : 0);
        return status;
    }

    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<VirtualReader> reader;
};

TEST_F(VirtualReaderTest, PortsNamesAndAMissingSimulator)
{
    reader = observed(std::make_unique<VirtualReader>(203));
    EXPECT_EQ(reader->pidIndex, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->name), reader->nameLength),
              "Quorvantine Virtual Card Reader COM203");
    EXPECT_EQ(reader->cardState, cardAbsent);
    EXPECT_EQ(debuggerSession.pid, 9);
    EXPECT_EQ(statusOf([&] { reader->CardStatus(); }), swNoCardInReader);
    EXPECT_EQ(statusOf([&] { reader->ResetCard(); }), swNoCardInReader);

    for (int port : {200, 205}) EXPECT_EQ(statusOf([&] { VirtualReader other(port); }), swInvalidComPort) << port;
}

TEST_F(VirtualReaderTest, ResetAnswers)
{
    // 33 bytes: every interface byte up to TD4, all naming T=0, and 15 historical bytes.
    Bytes longest = {0x3B, 0xFF, 0x11, 0, 0, 0xF0, 0x10, 0, 10, 0xF0, 0, 0, 0, 0xF0, 0, 0, 0, 0x00};
    longest.resize(33, 'h');
    Bytes tooLong = longest;
    tooLong.push_back('h');
    child = simulate(201, {{vrmDone, longest}, {vrmDone, tooLong}, {vrmNoCard, {}}, {9, {}}});
    reader = observed(std::make_unique<VirtualReader>(201));
    EXPECT_EQ(reader->cardState, cardPresent);

    reader->ResetCard();
    EXPECT_EQ(reader->cardState, cardIsReset);
    EXPECT_EQ(Bytes(reader->atr, reader->atr + reader->atrLength), longest);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].kind, cardIoAtr);

    EXPECT_EQ(statusOf([&] { reader->ResetCard(); }), swBadATR);
    EXPECT_EQ(statusOf([&] { reader->ResetCard(); }), swNoCardInReader);
    EXPECT_EQ(fatalText([&] { reader->ResetCard(); }), "vrmResetCard returned 9");
}

TEST_F(VirtualReaderTest, ResetOfferingT1RunsThePtsExchange)
{
    // T=0 first, T=1 named by TD2: the reader asks for T=1 and the card agrees.
    resetWith({0x3B, 0x80, 0x80, 0x01, 0x01}, {{vrmDone, {0xFF, 0x01, 0xFE}}});
    // The check byte 01 is 80 xor 80 xor 01. ResetCard uses two steps here, the answer-to-reset
    // and then the reply FF 01 FE, where FE is FF xor 01.
    EXPECT_EQ(reader->protocol->protocolNumber, 1);
    EXPECT_EQ(reader->cardState, cardIsReset);
}

TEST_F(VirtualReaderTest, CommandsNeedAResetAndLeaveTheBlockAloneUntilThen)
{
    child = simulate(201, {});
    reader = observed(std::make_unique<VirtualReader>(201));
    debuggerSession.view[LinkBlock::messageCode] = 0xAB;
    debuggerSession.view[LinkBlock::requestPending] = 0xCD;
    Bytes answer;
    EXPECT_EQ(transmit({0, 0xB0, 0, 0, 2}, 4, answer), swCardNotReset);
    EXPECT_EQ(debuggerSession.view[LinkBlock::messageCode], 0xAB);
    EXPECT_EQ(debuggerSession.view[LinkBlock::requestPending], 0xCD);
    EXPECT_TRUE(traced.empty());
}

TEST_F(VirtualReaderTest, CommandResults)
{
    resetWith(
        atrT0,
        {{vrmDone, {0x60, 0x60, 0x90, 0x00}}, {vrmDone, {1, 2, 3}}, {vrmCardNotReset, {}}, {9, {}}, {vrmNoCard, {}}});
    Bytes answer;
    // The two 60 bytes are T=0 wait bytes and are dropped before the length is compared, so four
    // bytes received fit a capacity of two.
    EXPECT_EQ(transmit({0, 0xB0, 0, 0, 0}, 2, answer), swCommandOK);
    EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].kind, cardIoSent);
    EXPECT_EQ(traced[1].kind, cardIoReceived);
    EXPECT_EQ(traced[1].bytes, (Bytes{0x60, 0x60, 0x90, 0x00})) << "the trace sees the wait bytes";

    // Three bytes with no wait byte among them exceed the capacity of two.
    EXPECT_EQ(transmit({1}, 2, answer), swResponseTooLong);
    EXPECT_EQ(transmit({1}, 2, answer), swCardNotReset);
    // The request still reaches the simulator, so the refusal before it did not end the reader's
    // own reset state.
    EXPECT_EQ(fatalText([&] { transmit({1}, 2, answer); }), "vrmCommand returned 9");
    EXPECT_EQ(transmit({1}, 2, answer), swCardPulled);
    EXPECT_EQ(reader->cardState, cardPulled);
    // The simulator is still running, so a status check turns the pulled card into a present one,
    // which needs a new reset.
    reader->CardStatus();
    EXPECT_EQ(reader->cardState, cardPresent);

    EXPECT_EQ(transmit(Bytes(514, 0), 2, answer), swCardNotReset) << "checked before the length";
}

TEST_F(VirtualReaderTest, LongestCommandAndT1BlocksAsTheyAre)
{
    resetWith(atrT1, {{vrmDone, {0x60, 0x00, 0x01, 0x90, 0xF1}}, {vrmDone, {0x00}}});
    Bytes answer;
    // Refused before any request is made: the T1Block call below still gets the first step of the
    // script.
    EXPECT_EQ(transmit(Bytes(514, 0), 2, answer), swCommandTooLong);
    uint8_t receive[259];
    uint16_t received = 1;
    const uint8_t block[4] = {0, 0, 0, 0};
    reader->T1Block(block, 4, receive, received, sizeof receive, 0, 0);
    // Under T=1 a leading 60 is an ordinary byte of the block and must be kept, unlike in
    // CommandResults.
    EXPECT_EQ(Bytes(receive, receive + received), (Bytes{0x60, 0x00, 0x01, 0x90, 0xF1}));
    // 513 bytes is the longest command accepted, one less than the length refused above.
    EXPECT_EQ(transmit(Bytes(513, 0), 1, answer), swCommandOK);
}

TEST_F(VirtualReaderTest, T0Emulation)
{
    resetWith(atrT0, {
                         {vrmDone, {0xA5, 0x90, 0x00}},  // no data: procedure byte with bit 0 set
                         {vrmDone, {0x6D, 0x00}},  // no data: refused at once, no procedure byte
                         {vrmDone, {0xA4, 0x00}},  // no data: two bytes that are no status
                         {vrmDone, {0xD6}},  // send: procedure byte
                         {vrmDone, {0x90, 0x00}},  //   then the status after the data
                         {vrmDone, {0x6A, 0x82}},  // send: refused at once
                         {vrmDone, {0xD6, 0x90}},  // send: procedure byte and more
                         {vrmDone, {0xB0, 1, 2, 0x90, 0x00}},  // receive: data
                         {vrmDone, {0x6C, 0x05}},  // receive: status only
                         {vrmDone, {0xB0, 1}},  // receive: short
                         {vrmDone, {0xB0, 1, 2, 0x12, 0x34}},  // receive: SW1 not 6x or 9x
                     });
    uint8_t answer[8] = {};
    const uint8_t select[4] = {0, 0xA4, 4, 0};
    reader->T0NoData(select, answer, 0);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x90, 0x00}));
    reader->T0NoData(select, answer, 0);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x6D, 0x00}));
    EXPECT_EQ(statusOf([&] { reader->T0NoData(select, answer, 0); }), swT0Error);

    const uint8_t update[7] = {0, 0xD6, 0, 0, 2, 0x11, 0x22};
    traced.clear();
    reader->T0SendData(update, answer, 0);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x90, 0x00}));
    ASSERT_EQ(traced.size(), 4u);
    EXPECT_EQ(traced[2].bytes, (Bytes{0x11, 0x22})) << "the data go after the procedure byte";
    reader->T0SendData(update, answer, 0);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(statusOf([&] { reader->T0SendData(update, answer, 0); }), swT0Error);

    const uint8_t read[5] = {0, 0xB0, 0, 0, 2};
    EXPECT_EQ(reader->T0ReceiveData(read, answer, 0), 4);
    EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{1, 2, 0x90, 0x00}));
    EXPECT_EQ(reader->T0ReceiveData(read, answer, 0), 2);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x6C, 0x05}));
    EXPECT_EQ(statusOf([&] { reader->T0ReceiveData(read, answer, 0); }), swT0Error);
    EXPECT_EQ(statusOf([&] { reader->T0ReceiveData(read, answer, 0); }), swT0Error);
}

TEST_F(VirtualReaderTest, T0ReceiveWithP3Of00Takes256Bytes)
{
    Bytes full{0xB0};
    for (int i = 0; i < 256; ++i) full.push_back(uint8_t(i));
    full.insert(full.end(), {0x90, 0x00});
    resetWith(atrT0, {
                         {vrmDone, full},
                         {vrmDone, {0xB0, 0x90, 0x00}},  // acknowledged, then no data: short
                         {vrmDone, {0x6C, 0x10}},  // status only
                     });
    uint8_t answer[258] = {};
    const uint8_t read[5] = {0, 0xB0, 0, 0, 0};
    EXPECT_EQ(reader->T0ReceiveData(read, answer, 0), 258);
    EXPECT_EQ(Bytes(answer, answer + 258), Bytes(full.begin() + 1, full.end()));
    EXPECT_EQ(statusOf([&] { reader->T0ReceiveData(read, answer, 0); }), swT0Error);
    EXPECT_EQ(reader->T0ReceiveData(read, answer, 0), 2);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x6C, 0x10}));
}

TEST_F(VirtualReaderTest, ParityErrorRequests)
{
    resetWith(atrT0, {{vrmDone, {}}, {vrmNoCard, {}}, {7, {}}});
    debuggerSession.view[LinkBlock::requestPending] = 0x42;
    reader->GenerateParityError();
    EXPECT_EQ(debuggerSession.view[LinkBlock::requestPending], 0x42) << "a parity-error request sets only the code";
    EXPECT_EQ(statusOf([&] { reader->GenerateParityError(); }), swNoCardInReader);
    EXPECT_EQ(fatalText([&] { reader->GenerateParityError(); }), "vrmGenerateParityError returned 7");
}

TEST_F(VirtualReaderTest, LinkByteOfTheDebugger)
{
    // Neither 0 nor 1, so the first check proves that the reset wrote the flag.
    virtualReaderLinkFlag = 7;
    Step answer{vrmDone, {0x90, 0x00}};
    std::vector<Step> script;
    for (uint8_t link : {5, 1}) {
        answer.link = link;
        script.push_back(answer);
    }
    resetWith(atrT1, script);
    EXPECT_EQ(virtualReaderLinkFlag, 1) << "the reset's answer";
    Bytes received;
    transmit({0}, 4, received);
    // The link byte 5 reads as 0, and the 1 that follows sets the flag again.
    EXPECT_EQ(virtualReaderLinkFlag, 0);
    transmit({0}, 4, received);
    EXPECT_EQ(virtualReaderLinkFlag, 1);
}

TEST_F(VirtualReaderTest, SimulatorGoesAwayDuringACommand)
{
    // The process ends before the result, answer and link byte are used, so their values do not
    // matter.
    resetWith(atrT0, {{0, {}, 1, true}});
    Bytes answer;
    EXPECT_EQ(transmit({0, 0xB0, 0, 0, 0}, 2, answer), swCardPulled);
    EXPECT_EQ(reader->cardState, cardPulled);
    // The lost command leaves the card pulled. The next status check finds no simulator and makes
    // it absent.
    EXPECT_EQ(statusOf([&] { reader->CardStatus(); }), swNoCardInReader);
    EXPECT_EQ(reader->cardState, cardAbsent);
}

TEST_F(VirtualReaderTest, SimulatorGoesAwayDuringAReset)
{
    child = simulate(202, {{0, {}, 1, true}});
    reader = observed(std::make_unique<VirtualReader>(202));
    EXPECT_EQ(statusOf([&] { reader->ResetCard(); }), swCardPulled);
    EXPECT_EQ(reader->cardState, cardAbsent);
}

// An answer signalled for an executor that was killed before it waited: the next
// request must wait for its own answer, not take the old signal for it.
TEST_F(VirtualReaderTest, AStaleAnswerSignalIsClearedBeforeARequest)
{
    child = simulate(201, {{vrmDone, atrT1, 1, false, 50}});
    NamedEvent stale;
    ASSERT_EQ(stale.create(terminalEventName), 0);
    ASSERT_TRUE(stale.set());
    reader = observed(std::make_unique<VirtualReader>(201));
    EXPECT_EQ(fatalText([&] { reader->ResetCard(); }), "");
    EXPECT_EQ(reader->cardState, cardIsReset);
    EXPECT_EQ(Bytes(reader->atr, reader->atr + reader->atrLength), atrT1);
}

// The simulating process dies holding a command and another takes its PID at once,
// before the reader's wait looks at the PID: the request is lost with the first one, and
// the wait ends as if the reader had gone, instead of waiting for an answer for ever.
TEST_F(VirtualReaderTest, SimulatorReplacedDuringACommand)
{
    resetWith(atrT0, {{0, {}, 1, true}});
    ChildProcess successor([](ChildProcess& test) {
        NamedMutex port;
        if (port.open(pidMutexName(5)) != 0) return 1;
        test.send('o');
        // Waits on the mutex that the simulator holds, so it is next in line when that process
        // dies.
        const WaitResult taken = port.wait(ipcInfinite);
        if (taken != WaitResult::abandoned && taken != WaitResult::signalled) return 2;
        test.send('t');
        // Keeps the PID taken until the test has its result, so the reader cannot simply find it
        // free.
        test.receive(10000);
        port.release();
        return 0;
    });
    ASSERT_EQ(successor.receive(), 'o');
    Bytes answer;
    EXPECT_EQ(transmit({0, 0xB0, 0, 0, 0}, 2, answer), swCardPulled);
    EXPECT_EQ(successor.receive(), 't');
    successor.send('q');
    EXPECT_EQ(successor.join(), 0);
}

TEST_F(VirtualReaderTest, AnotherExecutorHoldsPid9)
{
    ChildProcess other([](ChildProcess& p) {
        DebuggerSession session;
        if (session.Open(9, 0) != 0) return 1;
        p.send('h');
        p.receive(10000);
        return 0;
    });
    ASSERT_EQ(other.receive(), 'h');
    EXPECT_EQ(statusOf([&] { VirtualReader blocked(201); }), swDebuggerPidTaken);
    // A constructor that throws gets no destructor call, so it must end the session it opened by
    // itself.
    EXPECT_EQ(debuggerSession.openCount, 0);
    EXPECT_EQ(debuggerSession.view, nullptr);
}

TEST_F(VirtualReaderTest, BlockOfAnIncompatibleVersion)
{
    IpcSegment existing;
    ASSERT_EQ(existing.open(ipcName(LinkBlock::name), LinkBlock::size, true), 0);
    ASSERT_EQ(existing.map(), 0);
    memcpy(existing.view(), "QVSM\x04\x0F\x04\x0A", 8);
    reader = observed(std::make_unique<VirtualReader>(201));
    Bytes answer;
    EXPECT_EQ(statusOf([&] { reader->CardStatus(); }), swCardReaderError);
    EXPECT_EQ(statusOf([&] { reader->ResetCard(); }), swCardReaderError);
    EXPECT_EQ(statusOf([&] { reader->GenerateParityError(); }), swCardReaderError);
    EXPECT_EQ(transmit({0}, 2, answer), swCardReaderError);
    uint8_t buffer[8] = {0, 0xB0, 0, 0, 2};
    uint16_t length = 5;
    EXPECT_EQ(statusOf([&] { reader->Exchange(buffer, length, sizeof buffer); }), swCardReaderError);
}

}  // namespace

}  // namespace tessaline
