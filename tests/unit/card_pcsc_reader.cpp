// The PC/SC reader against a scripted service (support/FakePcscService.h, loaded through
// $QVPCSCLIB like the real library; pcscd itself is in tests/e2e/pcsc_*.sh): the protocol
// object the service's choice makes, a failed reset giving the reader back, T=0 transfers
// sized for Le 00, a reader another program took.
#include "card/pcsc/PcscReader.h"
#include "card/T0.h"
#include "card/T1.h"
#include "platform/Exceptions.h"
#include "platform/StatusWords.h"
#include "support/FakePcscService.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstdlib>

namespace tessaline {

namespace {

using Bytes = std::vector<uint8_t>;

// Both protocols are offered here, so the answer-to-reset cannot settle which one runs. The tests
// set activeProtocol to make the service's choice.
const Bytes dualAtr{0x3B, 0xD5, 0x18, 0xFF, 0x80, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73, 0xC8, 0x21, 0x13, 0x08};
const Bytes contactlessAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                           0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};
const Bytes crcAtr{0x3B, 0x81, 0x81, 0x71, 0x20, 0x45, 0x01, 0x41, 0x54};
// Differs from crcAtr in TC3 and in the last byte, which moves from 54 to 57 so that the XOR check
// still holds. A refusal is therefore due to the error detection code and not to a bad checksum.
const Bytes unknownEdcAtr{0x3B, 0x81, 0x81, 0x71, 0x20, 0x45, 0x02, 0x41, 0x57};  // TC3 = 02
const Bytes t0Atr{0x3B, 0x00};

// The variable must be set before a reader loads the library. Loading the same path again in one
// process yields the same module, so the test scripts the very object that the reader talks to.
// The static runs this once, and the module is never closed, so the pointer stays valid.
FakePcscService& fake()
{
    static FakePcscService* service = [] {
        setenv("QVPCSCLIB", QV_FAKE_PCSC_SERVICE, 1);
        void* module = dlopen(QV_FAKE_PCSC_SERVICE, RTLD_NOW | RTLD_LOCAL);
        if (!module) std::abort();
        auto find = reinterpret_cast<FakePcscService* (*)()>(dlsym(module, "fakePcscService"));
        if (!find) std::abort();
        return find();
    }();
    return *service;
}

// Turns a normal return into swCommandOK so that success and failure can be compared in one table.
// Exceptions of other types pass through and fail the test.
uint16_t statusOf(auto&& action)
{
    try {
        action();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return swCommandOK;
}

Bytes data256()
{
    Bytes bytes;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int i = 0; i < 256; ++i) bytes.push_back(uint8_t(i));
    return bytes;
}

Bytes withStatus(Bytes data, uint8_t sw1, uint8_t sw2)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

class PcscReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service object outlives each test, so its script, counters and recorded
        // transmissions are replaced with fresh ones before anything else.
        fake() = FakePcscService();
        ASSERT_EQ(listReaders(), 1u);
    }

    // The reader of port 100 (list entry 0) or of its numbered port 101 (entry 1).
    PcscReader& reader(uint32_t entry)
    {
        // The reference is to the member itself, so the object made on first use is kept. Both
        // ports can then exist side by side, and each call for an entry returns the same reader.
        auto& made = entry == 0 ? port100 : port101;
        if (!made) made = std::make_unique<PcscReader>(entry);
        return *made;
    }

    // One command APDU through the reader; the answer, or the status word thrown.
    Bytes exchange(PcscReader& r, const Bytes& command, uint16_t& status)
    {
        uint8_t buffer[300] = {};
        std::copy(command.begin(), command.end(), buffer);
        uint16_t length = uint16_t(command.size());
        // Exchange overwrites the buffer and length in place. After a throw their content is not
        // used and the result is empty, so callers look at status to tell why.
        status = statusOf([&] { r.Exchange(buffer, length, sizeof buffer); });
        return status == swCommandOK ? Bytes(buffer, buffer + length) : Bytes();
    }

    std::unique_ptr<PcscReader> port100, port101;
};

TEST_F(PcscReaderTest, TheProtocolObjectIsTheOneTheServiceRuns)
{
    // A protocolNumber of -1 marks the rows in which the reset must fail; status then names the
    // expected error.
    struct Case {
        const char* what;
        Bytes atr;
        unsigned long active;
        uint16_t status;
        int protocolNumber;
    } cases[] = {
        {"T=0 and T=1 offered, T=1 chosen", dualAtr, SCARD_PROTOCOL_T1, swCommandOK, 1},
        {"T=0 and T=1 offered, T=0 chosen", dualAtr, SCARD_PROTOCOL_T0, swCommandOK, 0},
        {"contactless", contactlessAtr, SCARD_PROTOCOL_T1, swCommandOK, 1},
        {"T=1 with CRC: the reader computes it", crcAtr, SCARD_PROTOCOL_T1, swCommandOK, 1},
        {"T=0 alone", t0Atr, SCARD_PROTOCOL_T0, swCommandOK, 0},
        {"an unknown error detection code", unknownEdcAtr, SCARD_PROTOCOL_T1, swBadATR, -1},
        {"raw", dualAtr, SCARD_PROTOCOL_RAW, swCardReaderError, -1},
        {"T=15", dualAtr, SCARD_PROTOCOL_T15, swCardReaderError, -1},
        {"none the service names", dualAtr, SCARD_PROTOCOL_UNDEFINED, swCardReaderError, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake().atr = c.atr;
        fake().activeProtocol = c.active;
        // A new reader for each row keeps a protocol object or card handle from one row out of the
        // next.
        PcscReader r(1);
        EXPECT_EQ(statusOf([&] { r.ResetCard(); }), c.status);
        if (c.protocolNumber < 0) {
            EXPECT_EQ(fake().connections, 0) << "a failed reset disconnects";
            EXPECT_EQ(r.card, 0);
            EXPECT_NE(r.cardState, cardIsReset);
            continue;
        }
        ASSERT_NE(r.protocol, nullptr);
        EXPECT_EQ(r.protocol->protocolNumber, c.protocolNumber);
        // The equality checks both directions: protocol 1 must be a T1 object, and protocol 0 must
        // not be one.
        EXPECT_EQ(c.protocolNumber == 1, dynamic_cast<T1*>(r.protocol.get()) != nullptr);
        EXPECT_EQ(r.protocol->reader, &r);
        EXPECT_EQ(r.cardState, cardIsReset);
        r.PowerDown();
    }
}

TEST_F(PcscReaderTest, AFailedResetLeavesTheReaderToEveryPort)
{
    struct Case {
        const char* what;
        Bytes atr;
        long statusResult;
        uint16_t status;
    } cases[] = {
        {"a refused answer-to-reset", unknownEdcAtr, SCARD_S_SUCCESS, swBadATR},
        {"the status fails", t0Atr, SCARD_E_NOT_TRANSACTED, swPcscError},
        {"the card is gone", t0Atr, SCARD_W_REMOVED_CARD, swCardPulled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake() = FakePcscService();
        port100.reset();
        port101.reset();
        fake().atr = c.atr;
        fake().statusResult = c.statusResult;
        reader(0).Open();
        EXPECT_EQ(statusOf([&] { reader(0).ResetCard(); }), c.status);
        // A connection left behind by the failed reset would keep the reader occupied, and the
        // other port, opened next, would find it in use.
        EXPECT_EQ(fake().connections, 0);

        fake().atr = t0Atr;
        fake().statusResult = SCARD_S_SUCCESS;
        EXPECT_EQ(statusOf([&] { reader(1).Open(); }), swCommandOK) << "not in use by ourselves";
        EXPECT_EQ(statusOf([&] { reader(1).ResetCard(); }), swCommandOK);
        reader(1).PowerDown();
        // The first port must work again as well, once the second has powered down, using the same
        // object whose reset failed earlier.
        EXPECT_EQ(statusOf([&] { reader(0).ResetCard(); }), swCommandOK);
        reader(0).PowerDown();
    }
}

TEST_F(PcscReaderTest, ASecondResetFollowsTheServicesChoice)
{
    fake().atr = dualAtr;
    fake().activeProtocol = SCARD_PROTOCOL_T0;
    PcscReader& r = reader(0);
    r.ResetCard();
    ASSERT_NE(dynamic_cast<T0*>(r.protocol.get()), nullptr);

    fake().activeProtocol = SCARD_PROTOCOL_T1;
    // There is no PowerDown in between, so the second reset itself has to replace the T0 object
    // with a T1 object that points back to this reader.
    r.ResetCard();
    ASSERT_NE(dynamic_cast<T1*>(r.protocol.get()), nullptr);
    EXPECT_EQ(r.protocol->reader, &r);

    // Under T=1 the APDU goes whole, with the T=1 control information.
    fake().answers = {{0x01, 0x02, 0x90, 0x00}};
    uint16_t status = 0;
    EXPECT_EQ(exchange(r, {0x00, 0xB0, 0x00, 0x00, 0x02}, status), (Bytes{0x01, 0x02, 0x90, 0x00}));
    ASSERT_EQ(fake().transmissions.size(), 1u);
    EXPECT_EQ(fake().transmissions[0].protocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(fake().transmissions[0].command, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
    r.PowerDown();
}

TEST_F(PcscReaderTest, UnderT0Le00AsksTheServiceFor256Bytes)
{
    // For each command, answers are the scripted replies in order, while sent and answerSizes are
    // what the service must have seen in each transmission. The sizes include the two status
    // bytes: 256 + 2 = 258 for Le 00, and 3 + 2 = 5 after 6C 03. The last command has no Le; it is
    // sent with a fifth byte 00 as well, yet must ask for 2 bytes and not 258.
    struct Case {
        const char* what;
        Bytes command;
        std::vector<Bytes> answers;
        std::vector<Bytes> sent;
        std::vector<unsigned long> answerSizes;
        Bytes result;
    } cases[] = {
        {"GET CHALLENGE, Le 00",
         {0x00, 0x84, 0x00, 0x00, 0x00},
         {withStatus(data256(), 0x90, 0x00)},
         {{0x00, 0x84, 0x00, 0x00, 0x00}},
         {258},
         withStatus(data256(), 0x90, 0x00)},
        {"READ BINARY, Le 00, answered 61 00",
         {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{0x61, 0x00}, withStatus(data256(), 0x90, 0x00)},
         {{0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x00}},
         {258, 258},
         withStatus(data256(), 0x90, 0x00)},
        {"READ BINARY, Le 00, a shorter file",
         {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{0x6C, 0x03}, {7, 8, 9, 0x90, 0x00}},
         {{0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xB0, 0x00, 0x00, 0x03}},
         {258, 5},
         {7, 8, 9, 0x90, 0x00}},
        {"no data: two bytes asked",
         {0x00, 0x20, 0x00, 0x81},
         {{0x90, 0x00}},
         {{0x00, 0x20, 0x00, 0x81, 0x00}},
         {2},
         {0x90, 0x00}},
    };
    fake().atr = t0Atr;
    fake().activeProtocol = SCARD_PROTOCOL_T0;
    PcscReader& r = reader(0);
    r.ResetCard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service records transmissions across rows, so the list is emptied for the count and
        // the indexes below to refer to this command alone.
        fake().transmissions.clear();
        fake().answers.assign(c.answers.begin(), c.answers.end());
        uint16_t status = 0;
        EXPECT_EQ(exchange(r, c.command, status), c.result);
        EXPECT_EQ(status, swCommandOK);
        // Fatal, because the loop indexes the recorded transmissions by the number expected.
        ASSERT_EQ(fake().transmissions.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(fake().transmissions[i].protocol, SCARD_PROTOCOL_T0);
            EXPECT_EQ(fake().transmissions[i].command, c.sent[i]);
            EXPECT_EQ(fake().transmissions[i].answerSize, c.answerSizes[i]);
        }
    }
    r.PowerDown();
}

TEST_F(PcscReaderTest, AReaderTakenBetweenTheLookAndTheConnectIsBusy)
{
    PcscReader& r = reader(0);
    r.Open();
    // Open has already succeeded, so the refusal can first show when ResetCard connects. It must
    // leave no card handle, and the same reader must reset normally once the other holder is gone,
    // without another Open.
    fake().heldElsewhere = true;
    EXPECT_EQ(statusOf([&] { r.ResetCard(); }), swPcscReaderBusy);
    EXPECT_EQ(r.card, 0);
    fake().heldElsewhere = false;
    EXPECT_EQ(statusOf([&] { r.ResetCard(); }), swCommandOK);
    r.PowerDown();
}

}  // namespace

}  // namespace tessaline
