// The PC/SC service codes as status words, and calls 86 and 87 over a reader list given
// by test makers (the list itself, from a real pcscd, is proven by tests/e2e/pcsc_*.sh).
#include "card/pcsc/PcscReader.h"
#include "cardcmd_fixture.h"

#include <winscard.h>

namespace tessaline {

namespace {

TEST(PcscResult, EveryServiceCodeHasItsStatusWord)
{
    const struct {
        long code;
        uint16_t underT0, underT1;
    } rows[] = {
        {SCARD_S_SUCCESS, swCommandOK, swCommandOK},
        {1117, swCardTimedOut, swCardTimedOut},
        {SCARD_F_WAITED_TOO_LONG, swCardTimedOut, swCardTimedOut},
        {SCARD_E_TIMEOUT, swCardTimedOut, swCardTimedOut},
        {SCARD_W_UNRESPONSIVE_CARD, swCardTimedOut, swCardTimedOut},
        {SCARD_E_NO_MEMORY, swTermOutOfMemory, swTermOutOfMemory},
        {SCARD_E_UNKNOWN_READER, swNoCardReader, swNoCardReader},
        {SCARD_E_NO_SMARTCARD, swNoCardInReader, swNoCardInReader},
        {SCARD_F_COMM_ERROR, swT0Error, swT1Error},
        {SCARD_E_READER_UNAVAILABLE, swPcscReaderBusy, swPcscReaderBusy},
        {SCARD_E_SHARING_VIOLATION, swPcscReaderBusy, swPcscReaderBusy},  // held exclusively elsewhere
        {SCARD_E_NO_SERVICE, swNoPcscDriver, swNoPcscDriver},
        {SCARD_W_UNSUPPORTED_CARD, swBadATR, swBadATR},
        {SCARD_W_REMOVED_CARD, swCardPulled, swCardPulled},
        // Everything else, such as these, is one general failure.
        {SCARD_E_INSUFFICIENT_BUFFER, swPcscError, swPcscError},
        {SCARD_E_NOT_TRANSACTED, swPcscError, swPcscError},
        {-1, swPcscError, swPcscError},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(pcscResultStatus(row.code, false), row.underT0);
        EXPECT_EQ(pcscResultStatus(row.code, true), row.underT1);
    }
}

// A list of two readers whose default (entry 0) is the second.
struct PcscCalls : ::testing::Test {
    // The makers below are lambdas without captures, so what they read has to be static.
    static inline std::vector<std::string> names;
    static inline uint16_t listFailure = 0;

    CardMachine m;
    PcscCalls()
    {
        names = {"Reader B", "Reader A", "Reader B"};
        listFailure = 0;
        m.factories().listPcscReaders = []() -> uint32_t {
            if (listFailure) throw CommsException(listFailure);
            return uint32_t(names.size() - 1);
        };
        m.factories().pcscReaderName = [](uint32_t entry) { return names.at(entry).c_str(); };
        m.setSysWord(SysVar::SW1, 0x1234);
    }
    uint16_t count()
    {
        EXPECT_EQ(m.sys(86), 0);
        return m.popWord();
    }
    std::string name(int16_t index)
    {
        const uint16_t target = m.variable("old");
        const uint16_t sp = m.sp;
        m.pushWord(uint16_t(index));
        m.pushVariable(target);
        EXPECT_EQ(m.sys(87), 0);
        EXPECT_EQ(m.sp, sp);
        return m.textOf(target);
    }
    uint16_t status() const { return m.sysWord(SysVar::SW1); }
};

TEST_F(PcscCalls, CountAndNamesLeaveTheStatusAloneOnSuccess)
{
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(name(0), "Reader B");
    EXPECT_EQ(name(1), "Reader A");
    EXPECT_EQ(name(2), "Reader B");
    EXPECT_EQ(status(), 0x1234);
}

// Entries run from 0 to 2, so 3 is the first one outside. The index -1 is pushed as the word FFFF
// hex and must not be taken for a valid entry.
TEST_F(PcscCalls, AnIndexOutsideTheListLeavesTheTargetEmpty)
{
    for (int16_t index : {3, -1, 32767}) {
        SCOPED_TRACE(index);
        m.setSysWord(SysVar::SW1, 0x1234);
        EXPECT_EQ(name(index), "");
        EXPECT_EQ(status(), swNoCardReader);
    }
}

TEST_F(PcscCalls, AListThatCannotBeMadeGivesItsStatusWord)
{
    listFailure = swNoCardReader;
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(status(), swNoCardReader);
    m.setSysWord(SysVar::SW1, 0x1234);
    EXPECT_EQ(name(0), "");
    EXPECT_EQ(status(), swNoCardReader);

    // An executor built without the PC/SC makers has no driver.
    m.factories().listPcscReaders = nullptr;
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(status(), swNoPcscDriver);
}

TEST_F(PcscCalls, ANameLongerThanAStringIsCut)
{
    names[1] = std::string(300, 'R');
    EXPECT_EQ(name(1), std::string(254, 'R'));
}

}  // namespace

}  // namespace tessaline
