// The PC/SC calls that wait for a reader's driver run on a worker with a time limit:
// answers pass through whole, a call that overruns gives SCARD_E_TIMEOUT and leaves the
// service out of reach for good, and its late answer lands nowhere in the caller's memory.
// Fake entry points stand in for pcsc-lite (the real daemon case is tests/e2e/pcsc_failures.sh).
#include "platform/PcscLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessaline {

namespace {

std::mutex fakeLock;
std::condition_variable fakeChanged;
bool holdTransmit = false;  // the next transmits wait until this is cleared
bool transmitEnded = false;
std::atomic<int> calls{0};

LONG fakeConnect(SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD active)
{
    ++calls;
    if (strcmp(reader, "Reader A") != 0 || share != SCARD_SHARE_EXCLUSIVE || protocols != SCARD_PROTOCOL_T0)
        return SCARD_E_INVALID_PARAMETER;
    *card = 77;
    *active = SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

LONG fakeTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD length, SCARD_IO_REQUEST*,
                  LPBYTE answer, LPDWORD answerLength)
{
    ++calls;
    std::unique_lock<std::mutex> lock(fakeLock);
    fakeChanged.wait(lock, [] { return !holdTransmit; });
    if (card != 77 || length != 5 || command[1] != 0xCA || *answerLength < 4) return SCARD_E_INVALID_PARAMETER;
    memcpy(answer, "\x41\x42\x90\x00", 4);
    *answerLength = 4;
    transmitEnded = true;
    fakeChanged.notify_all();
    return SCARD_S_SUCCESS;
}

LONG fakeDisconnect(SCARDHANDLE, DWORD)
{
    ++calls;
    return SCARD_S_SUCCESS;
}

LONG fakeStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
{
    ++calls;
    return SCARD_S_SUCCESS;
}

LONG fakeStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)
{
    ++calls;
    return SCARD_S_SUCCESS;
}

PcscEntryPoints fakeEntries()
{
    PcscEntryPoints entries;
    entries.SCardConnect = fakeConnect;
    entries.SCardTransmit = fakeTransmit;
    entries.SCardDisconnect = fakeDisconnect;
    entries.SCardStatus = fakeStatus;
    entries.SCardGetStatusChange = fakeStatusChange;
    return entries;
}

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
    EXPECT_EQ(service.connect(1, "Reader B", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card, active),
              SCARD_E_INVALID_PARAMETER);
    // Many calls on the one worker, each with its own answer.
    for (int i = 0; i < 100; ++i) {
        uint8_t answer[8] = {};
        DWORD length = sizeof answer;
        ASSERT_EQ(service.transmit(card, nullptr, getData, 5, answer, length, 1000), SCARD_S_SUCCESS);
        ASSERT_EQ(length, 4u);
        ASSERT_EQ(memcmp(answer, "\x41\x42\x90\x00", 4), 0);
    }
    EXPECT_EQ(service.disconnect(card, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_FALSE(service.stuck());
}

TEST(PcscCalls, AnOverrunLeavesTheServiceOutOfReach)
{
    setenv("QVPCSCTESTLIMIT", "50", 1);
    const PcscEntryPoints entries = fakeEntries();
    PcscCalls service(entries);
    {
        std::lock_guard<std::mutex> lock(fakeLock);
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
    EXPECT_EQ(service.transmit(77, nullptr, getData, 5, answer, length, 0), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.connect(1, "Reader A", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card, active), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.status(77, state, protocol, atr, atrLength), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.getStatusChange(1, "Reader A", state), SCARD_E_TIMEOUT);
    EXPECT_EQ(service.disconnect(77, SCARD_UNPOWER_CARD), SCARD_E_TIMEOUT);
    EXPECT_EQ(calls, before);

    // The stuck call ends after all: its answer stays in the worker's memory.
    std::unique_lock<std::mutex> lock(fakeLock);
    holdTransmit = false;
    fakeChanged.notify_all();
    fakeChanged.wait(lock, [] { return transmitEnded; });
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(answer[0], 0);
    unsetenv("QVPCSCTESTLIMIT");
}

TEST(PcscCalls, OnlyAShorterTestLimitCounts)
{
    const struct {
        const char* text;
        uint32_t allowance;
    } rows[] = {
        {nullptr, PcscCalls::serviceAllowanceMs},
        {"", PcscCalls::serviceAllowanceMs},
        {"250", 250},
        {"0", PcscCalls::serviceAllowanceMs},
        {"2s", PcscCalls::serviceAllowanceMs},
        {"600000", PcscCalls::serviceAllowanceMs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "unset");
        if (row.text)
            setenv("QVPCSCTESTLIMIT", row.text, 1);
        else
            unsetenv("QVPCSCTESTLIMIT");
        EXPECT_EQ(PcscCalls::allowanceMs(), row.allowance);
    }
    unsetenv("QVPCSCTESTLIMIT");
}

}  // namespace

}  // namespace tessaline
