// The Kestrel reader against the simulated Kestrel device: detection with the modem
// lines off, the greeting and the speed switch, reset, T=0 and T=1, events, faults.
#include "card_serial_fixture.h"
#include "card/serial/Kestrel.h"
#include "sim/KestrelDevice.h"

namespace tessaline {

using namespace serialtest;

namespace {

using KestrelTest = SerialRig<KestrelDevice>;

const Bytes echoHello = {0x00, 0x30, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0x05};

TEST_F(KestrelTest, DetectedOpenedAndResetUnderBothProtocols)
{
    for (bool t1 : {false, true}) {
        dev.card.atrSettings.t1 = t1;
        ProcessorCardReader& r = reader();
        ASSERT_NE(dynamic_cast<Kestrel*>(&r), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.name), r.nameLength), "Kestrel    KT-2 v1.04");
        EXPECT_EQ(line->settings.baud, 28800u) << "the line runs at 28,800 bit/s after Open";
        r.ResetCard();
        EXPECT_EQ(r.cardState, cardIsReset);
        EXPECT_EQ(r.protocol->protocolNumber, t1 ? 1 : 0);
        Bytes expected(echoHello.begin() + 5, echoHello.end() - 1);
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(exchange(echoHello), expected);
        // Case 2 with a wrong Le: 6C xx under T=0; the 3 bytes and 61 03 either way.
        EXPECT_EQ(exchange({0x00, 0xCA, 0x41, 0x03, 0x05}), (Bytes{0x41, 0x42, 0x43, 0x61, 0x03}));
        manager.removeAllReaders();
    }
}

TEST_F(KestrelTest, RemovalEventDuringAnExchangeEndsItButOnlyUpdatesTheStateOtherwise)
{
    ProcessorCardReader& r = reader();
    r.ResetCard();
    dev.pullCard();
    // CardStatus takes the event: the card is pulled, no longer reset; then it is gone.
    EXPECT_EQ(statusOf([&] { exchange(echoHello); }), swCardNotReset);
    EXPECT_EQ(r.cardState, cardPulled);
    EXPECT_EQ(statusOf([&] { r.CardStatus(); }), swNoCardInReader);

    dev.insertCard();
    r.ResetCard();
    dev.faults.pullAfter = 0;
    EXPECT_EQ(statusOf([&] { exchange(echoHello); }), swCardPulled);
    EXPECT_EQ(r.cardState, cardPulled);
}

TEST_F(KestrelTest, FaultsGiveTheirStatusWords)
{
    ProcessorCardReader& r = reader();
    r.ResetCard();
    dev.faults.spoilCheck = 1;
    EXPECT_EQ(statusOf([&] { exchange(echoHello); }), swCardReaderError);
    r.ResetCard();
    dev.faults.answerDelayMs = 1300;
    EXPECT_EQ(statusOf([&] { exchange(echoHello); }), swCardTimedOut);
}

TEST_F(KestrelTest, SilentDeviceIsNoReader)
{
    dev.faults.silent = true;
    EXPECT_EQ(statusOf([&] { reader(); }), swNoCardReader);
    EXPECT_EQ(manager.serialPorts[0], nullptr) << "the port is closed again";
}

}  // namespace

}  // namespace tessaline
