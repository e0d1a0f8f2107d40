// Every PC/SC call runs on a worker with a time limit: answers pass through whole, a call
// that overruns gives SCARD_E_TIMEOUT and leaves the service out of reach for good, and
// its late answer lands nowhere in the caller's memory. Fake entry points stand in for
// pcsc-lite (the real daemon cases are tests/e2e/pcsc_failures.sh and pcsc_frozen.sh).
#include "platform/PcscLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tessaline {

namespace {

// Replaces the PC/SC library with functions that check their arguments and return fixed answers,
// so a correct result shows that PcscCalls carried both directions unchanged. The fakes run on the
// service's worker while the test body runs on its own thread; fakeLock guards the hold flags they
// share, and fakeChanged signals changes in both directions. A test that wants an overrun sets
// held or holdTransmit before the call, expects SCARD_E_TIMEOUT, then clears the flag and waits
// until the fake has moved on. That last wait matters because the flags are global and the next
// case uses them again.
std::mutex fakeLock;
std::condition_variable fakeChanged;
bool holdTransmit = false;  // the next transmits wait until this is cleared
bool transmitEnded = false;
// Atomic because the fakes count on a worker while a test reads the number without taking
// fakeLock.
std::atomic<int> calls{0};
// The fake named here waits until it is cleared: a daemon that stopped answering.
std::string held;
int heldWaiting = 0;  // calls waiting in a held fake

// Blocks the calling worker if its fake is the one named in held. The wait ends only when held is
// empty, not when it names another fake, so a test must clear it before it sets a new name.
void holdIf(const char* name)
{
    std::unique_lock<std::mutex> lock(fakeLock);
    if (held != name) return;
    ++heldWaiting;
    fakeChanged.wait(lock, [] { return held.empty(); });
    --heldWaiting;
    // Wakes the test that waits for heldWaiting to return to 0.
    fakeChanged.notify_all();
}

// Hands out context 5, which the release, list and status change fakes demand back; a context
// garbled on the way shows up as an error there.
LONG fakeEstablish(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    ++calls;
    holdIf("establish");
    if (scope != SCARD_SCOPE_USER) return SCARD_E_INVALID_PARAMETER;
    *context = 5;
    return SCARD_S_SUCCESS;
}

LONG fakeRelease(SCARDCONTEXT context)
{
    ++calls;
    holdIf("release");
    return context == 5 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Follows the two-step use of SCardListReaders: with null names it only reports the size, with a
// buffer it fills it.
LONG fakeList(SCARDCONTEXT context, LPCSTR, LPSTR names, LPDWORD size)
{
    ++calls;
    holdIf("list");
    if (context != 5) return SCARD_E_INVALID_HANDLE;
    // Each name ends in a zero and one more ends the list: 9 + 9 + 1 = 19 bytes.
    const char list[] = "Reader A\0Reader B\0";  // with the final zero of the literal
    if (names) {
        // Refuses before it touches names or size, so whatever changes in the caller's buffer
        // after this error did not come from the fake.
        if (*size < sizeof list) return SCARD_E_INSUFFICIENT_BUFFER;
        memcpy(names, list, sizeof list);
    }
    *size = sizeof list;
    return SCARD_S_SUCCESS;
}

// Accepts a single combination of reader, share mode and protocol, so success proves that all
// three arrived. The context is ignored, which is why the tests may pass 1.
LONG fakeConnect(SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD active)
{
    ++calls;
    if (strcmp(reader, "Reader A") != 0 || share != SCARD_SHARE_EXCLUSIVE || protocols != SCARD_PROTOCOL_T0)
        return SCARD_E_INVALID_PARAMETER;
    *card = 77;
    *active = SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

// Has its own switch, holdTransmit, and reports its end through transmitEnded, so a test can tell
// when a late answer has been written.
LONG fakeTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD length, SCARD_IO_REQUEST*,
                  LPBYTE answer, LPDWORD answerLength)
{
    ++calls;
    std::unique_lock<std::mutex> lock(fakeLock);
    // Waiting gives up fakeLock, so the test can take it to clear the flag.
    fakeChanged.wait(lock, [] { return !holdTransmit; });
    if (card != 77 || length != 5 || command[1] != 0xCA || *answerLength < 4) return SCARD_E_INVALID_PARAMETER;
    memcpy(answer, "\x41\x42\x90\x00", 4);
    *answerLength = 4;
    // Set after the answer bytes are written and under the lock: a test that sees it true knows
    // that the late write is over.
    transmitEnded = true;
    fakeChanged.notify_all();
    return SCARD_S_SUCCESS;
}

LONG fakeDisconnect(SCARDHANDLE, DWORD)
{
    ++calls;
    holdIf("disconnect");
    return SCARD_S_SUCCESS;
}

// The ATR length works both ways: room available on entry, bytes written on return. Card 77 is the
// handle that fakeConnect gives out.
LONG fakeStatus(SCARDHANDLE card, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    ++calls;
    holdIf("status");
    if (card != 77 || *atrLength < 3) return SCARD_E_INVALID_PARAMETER;
    memcpy(atr, "\x3B\x00\x11", 3);
    *atrLength = 3;
    *state = SCARD_SPECIFIC;
    *protocol = SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

// Insists on a zero timeout and the state UNAWARE, the combination with which PC/SC reports the
// current state at once and does not wait for a change.
LONG fakeStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count)
{
    ++calls;
    holdIf("statusChange");
    if (context != 5 || timeout != 0 || count != 1 || strcmp(states[0].szReader, "Reader A") != 0 ||
        states[0].dwCurrentState != SCARD_STATE_UNAWARE)
        return SCARD_E_INVALID_PARAMETER;
    states[0].dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    return SCARD_S_SUCCESS;
}

PcscEntryPoints fakeEntries()
{
    PcscEntryPoints entries;
    entries.SCardEstablishContext = fakeEstablish;
    entries.SCardReleaseContext = fakeRelease;
    entries.SCardListReaders = fakeList;
    entries.SCardConnect = fakeConnect;
    entries.SCardTransmit = fakeTransmit;
    entries.SCardDisconnect = fakeDisconnect;
    entries.SCardStatus = fakeStatus;
    entries.SCardGetStatusChange = fakeStatusChange;
    return entries;
}

// fakeTransmit checks the length of 5 and the 0xCA in the second byte, so a command cut short or
// shifted is refused.
const uint8_t getData[5] = {0x00, 0xCA, 0x41, 0x02, 0x02};

TEST(PcscCalls, AnswersInTimePassThrough)
{
    const PcscEntryPoints entries = fakeEntries();
    PcscCalls service(entries);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(service.connect(1, "Reader A", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card, active), SCARD_S_SUCCESS);
    EXPECT_EQ(card, 77);
    EXPECT_EQ(active, SCARD_PROTOCOL_T0);
    // An error from the library comes back as it is. The refused connect must also leave card at
    // 77, because the transmits below use it.
    EXPECT_EQ(service.connect(1, "Reader B", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card, active),
              SCARD_E_INVALID_PARAMETER);
    // Many calls on the one worker, each with its own answer.
    for (int i = 0; i < 100; ++i) {
        uint8_t answer[8] = {};
        // Set again in each round, since the call reduces it from 8 to the 4 bytes received; the
        // cleared answer keeps an earlier round from passing for this one.
        DWORD length = sizeof answer;
        ASSERT_EQ(service.transmit(card, nullptr, getData, 5, answer, length, 1000), SCARD_S_SUCCESS);
        ASSERT_EQ(length, 4u);
        ASSERT_EQ(memcmp(answer, "\x41\x42\x90\x00", 4), 0);
    }
    EXPECT_EQ(service.disconnect(card, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    // The refused connect above was still an answer in time: only an overrun makes the service
    // stuck.
    EXPECT_FALSE(service.stuck());
}

TEST(PcscCalls, TheServicesRecordsPassThrough)
{
    const PcscEntryPoints entries = fakeEntries();
    PcscCalls service(entries);
    SCARDCONTEXT context = 0;
    ASSERT_EQ(service.establishContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(context, 5);

    DWORD size = 0;
    ASSERT_EQ(service.listReaders(context, nullptr, size), SCARD_S_SUCCESS);
    ASSERT_EQ(size, 19u);
    char names[32];
    // A filler that does not occur in the list, so each byte written can be recognised.
    memset(names, 'x', sizeof names);
    // A separate variable, so that size keeps the 19 needed by the real request further down.
    DWORD small = 4;
    EXPECT_EQ(service.listReaders(context, names, small), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(names[0], 'x') << "a refused list writes nothing";
    ASSERT_EQ(service.listReaders(context, names, size), SCARD_S_SUCCESS);
    EXPECT_EQ(memcmp(names, "Reader A\0Reader B\0", 19), 0);
    EXPECT_EQ(names[19], 'x') << "nothing past the size asked for";

    DWORD event = 0;
    ASSERT_EQ(service.getStatusChange(context, "Reader A", event), SCARD_S_SUCCESS);
    EXPECT_EQ(event, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));

    // 33 is the room in atr; the call must bring it down to the 3 bytes the fake supplies.
    DWORD state = 0, protocol = 0, atrLength = 33;
    uint8_t atr[33] = {};
    ASSERT_EQ(service.status(77, state, protocol, atr, atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(atrLength, 3u);
    EXPECT_EQ(memcmp(atr, "\x3B\x00\x11", 3), 0);
    EXPECT_EQ(state, DWORD(SCARD_SPECIFIC));
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T0));
    EXPECT_EQ(service.releaseContext(context), SCARD_S_SUCCESS);
    EXPECT_FALSE(service.stuck());
}

// A daemon that stops answering (SIGSTOP) holds whatever call comes next, the very
// first one included: each ends at the limit, with the caller's results untouched.
TEST(PcscCalls, EveryCallEndsAtTheLimit)
{
    // Cuts the limit to 50 ms, otherwise each of the held calls would wait out the full allowance.
    setenv("QVPCSCTESTLIMIT", "50", 1);
    static const PcscEntryPoints entries = fakeEntries();  // outlives the stuck workers
    // The names must match those the fakes pass to holdIf, or nothing would be held. The lambdas
    // capture nothing and so convert to plain function pointers; each fills its results with
    // recognisable values, checks that they are unchanged and returns the call's result.
    const struct {
        const char* call;
        LONG (*make)(PcscCalls&);
    } rows[] = {
        {"establish",
         [](PcscCalls& s) {
             SCARDCONTEXT context = 99;
             const LONG result = s.establishContext(context);
             EXPECT_EQ(context, 99);
             return result;
         }},
        {"release", [](PcscCalls& s) { return s.releaseContext(5); }},
        {"list",
         [](PcscCalls& s) {
             char names[32] = "untouched";
             DWORD size = sizeof names;
             const LONG result = s.listReaders(5, names, size);
             EXPECT_EQ(size, sizeof names);
             EXPECT_STREQ(names, "untouched");
             return result;
         }},
        {"statusChange",
         [](PcscCalls& s) {
             DWORD event = 99;
             const LONG result = s.getStatusChange(5, "Reader A", event);
             EXPECT_EQ(event, 99u);
             return result;
         }},
        {"status",
         [](PcscCalls& s) {
             DWORD state = 99, protocol = 99, atrLength = 33;
             uint8_t atr[33] = {};
             const LONG result = s.status(77, state, protocol, atr, atrLength);
             EXPECT_EQ(state, 99u);
             EXPECT_EQ(atrLength, 33u);
             EXPECT_EQ(atr[0], 0);
             return result;
         }},
        {"disconnect", [](PcscCalls& s) { return s.disconnect(77, SCARD_UNPOWER_CARD); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        {
            std::lock_guard<std::mutex> lock(fakeLock);
            // Set in a block of its own so that fakeLock is free again before the call; the fake
            // needs it to reach its wait.
            held = row.call;
        }
        // A new service for each row, because one that has overrun answers SCARD_E_TIMEOUT from
        // then on and would hide whether this row's call was tried.
        PcscCalls service(entries);
        EXPECT_EQ(row.make(service), SCARD_E_TIMEOUT);
        EXPECT_TRUE(service.stuck());
        std::unique_lock<std::mutex> lock(fakeLock);
        EXPECT_EQ(heldWaiting, 1) << "the call reached the library and waits there";
        held.clear();
        fakeChanged.notify_all();
        // Without this wait the next row could fill held again before the worker has woken, and
        // the worker would go on sleeping under the new name.
        fakeChanged.wait(lock, [] { return heldWaiting == 0; });
    }
    unsetenv("QVPCSCTESTLIMIT");
}

TEST(PcscCalls, AnOverrunLeavesTheServiceOutOfReach)
{
    setenv("QVPCSCTESTLIMIT", "50", 1);
    const PcscEntryPoints entries = fakeEntries();
    PcscCalls service(entries);
    {
        std::lock_guard<std::mutex> lock(fakeLock);
        // The flags are global, so transmitEnded is reset as well: an earlier transmit has already
        // set it, and the wait at the end would return at once.
        holdTransmit = true;
        transmitEnded = false;
    }
    uint8_t answer[8] = {};
    DWORD length = sizeof answer;
    EXPECT_EQ(service.transmit(77, nullptr, getData, 5, answer, length, 0), SCARD_E_TIMEOUT);
    EXPECT_TRUE(service.stuck());

    // Nothing more reaches the library: it would queue behind the stuck call.
    const int before = calls;
    SCARDHANDLE card = 0;
    DWORD active = 0, state = 0, protocol = 0, atrLength = 33;
    uint8_t atr[33];
    // Not held by anything of its own: the service refuses it because the first transmit is still
    // outstanding. The calls below are refused in the same way.
    EXPECT_EQ(service.transmit(77, nullptr, getData, 5, answer, length, 0), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.connect(1, "Reader A", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card, active), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.status(77, state, protocol, atr, atrLength), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.getStatusChange(1, "Reader A", state), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.disconnect(77, SCARD_UNPOWER_CARD), SCARD_E_TIMEOUT);
    // The fakes count on entry, before they wait, so a call that got through would show here even
    // if it then hung.
    EXPECT_EQ(calls, before);

    // The stuck call ends after all: its answer stays in the worker's memory.
    std::unique_lock<std::mutex> lock(fakeLock);
    holdTransmit = false;
    fakeChanged.notify_all();
    fakeChanged.wait(lock, [] { return transmitEnded; });
    // The fake has by now written four bytes and a length of 4. The caller still sees 8 and zeros,
    // so those went to memory that does not belong to this function.
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(answer[0], 0);
    unsetenv("QVPCSCTESTLIMIT");
}

TEST(PcscCalls, OnlyAShorterTestLimitCounts)
{
    // The two normal limits. A valid text replaces the service allowance only if it is not longer,
    // and the records limit is the smaller of the result and its own allowance: "20000" lowers the
    // first but leaves the second, "250" lowers both.
    constexpr uint32_t service = PcscCalls::serviceAllowanceMs, records = PcscCalls::recordsAllowanceMs;
    const struct {
        const char* text;
        uint32_t allowance, recordsLimit;
    } rows[] = {
        {nullptr, service, records},  {"", service, records},  {"250", 250, 250},
        {"20000", 20000, records},    {"0", service, records}, {"2s", service, records},
        {"600000", service, records},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "unset");
        // A null text stands for a variable that is not set, which is a different case from the
        // empty text in the next row.
        if (row.text)
            setenv("QVPCSCTESTLIMIT", row.text, 1);
        else
            unsetenv("QVPCSCTESTLIMIT");
        EXPECT_EQ(PcscCalls::allowanceMs(), row.allowance);
        EXPECT_EQ(PcscCalls::recordsLimitMs(), row.recordsLimit);
    }
    // The environment belongs to the whole process, so a value left behind would change the limits
    // of tests that run later.
    unsetenv("QVPCSCTESTLIMIT");
}

}  // namespace

}  // namespace tessaline
