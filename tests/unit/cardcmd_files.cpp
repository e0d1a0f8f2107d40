// Card files through the reader of ComPort and the stand-in card's file system: the
// card-file commands on the wire, the card's file codes as file errors, and the two
// ways the transport fails.
#include "cardcmd_fixture.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

using B = std::vector<uint8_t>;

struct CardFileCalls : ::testing::Test {
    ScratchDirectory scratch;
    CardMachine m;

    void SetUp() override
    {
        m.card.setFileRoot(scratch.path / "card");
        m.resetCard();
    }
    B lastCommand() const { return m.reader->commands.back(); }
    std::string cardFile(const std::string& name) const { return fileBytes((scratch.path / "card" / name).string()); }
    uint8_t handleOf(int slot) const { return m.services->files->slot(slot).cardHandle; }
};

TEST_F(CardFileCalls, WritesGoAsCall162AndReadsAskOneMoreByteUnderT0)
{
    for (bool t1 : {false, true}) {
        SCOPED_TRACE(t1 ? "T=1" : "T=0");
        m.card.atrSettings.t1 = t1;
        m.resetCard();
        ASSERT_EQ(m.open(1, "@:OUT", modeByte(modeOutput, accessWrite)), 0);
        EXPECT_EQ(lastCommand(), (B{0xC0, 0x18, 137, 0x48, 5, 0, 0, 'O', 'U', 'T', 3}));
        const uint8_t h = handleOf(1);
        m.pushWord(1);
        m.pushText("AB");
        ASSERT_EQ(m.sys(159), 0);
        EXPECT_EQ(lastCommand(), (B{0xC0, 0x18, 162, h, 4, 5, 2, 'A', 'B', 1}));
        m.sp = 0;
        ASSERT_EQ(m.close(1), 0);
        EXPECT_EQ(lastCommand(), (B{0xC0, 0x18, 138, h, 1}));
        EXPECT_EQ(cardFile("OUT"), std::string("\x05\x02"
                                               "AB"));

        ASSERT_EQ(m.open(2, "@:OUT", modeByte(modeBinary, accessRead)), 0);
        const uint16_t v = m.newVariable();
        m.pushWord(2);
        m.pushWord(3);
        m.pushVariable(v);
        ASSERT_EQ(m.sys(145), 0);
        EXPECT_EQ(lastCommand(), (B{0xC0, 0x18, 145, handleOf(2), uint8_t(t1 ? 3 : 4)}));
        EXPECT_EQ(m.textOf(v), std::string("\x05\x02"
                                           "A"));
        ASSERT_EQ(m.close(2), 0);
    }
}

TEST_F(CardFileCalls, TheCardsCode24IsFileError25)
{
    for (int slot = 1; slot <= 16; ++slot) ASSERT_EQ(m.open(slot, "@:F" + std::to_string(slot), 0x48), 0);
    EXPECT_EQ(m.open(17, "@:F17", 0x48), FileError::cardNoFreeSlot);
    EXPECT_EQ(m.fileError(), FileError::cardNoFreeSlot);
    EXPECT_FALSE(m.services->files->slot(17).isOpen());
    EXPECT_TRUE(m.services->files->slot(16).isCardFile());
    // One code byte where three were asked for.
    EXPECT_EQ(m.sysWord(SysVar::SW1), 0x6101);
}

TEST_F(CardFileCalls, Code5FreesTheSlotTheCardForgot)
{
    ASSERT_EQ(m.open(3, "@:F", 0x48), 0);
    ASSERT_EQ(m.open(4, "@:G", 0x48), 0);
    // The card's reset closes its files; the executor's slots still name them.
    m.pushVariable(m.newVariable());
    ASSERT_EQ(m.sys(71), 0);
    m.sp = 0;
    m.pushWord(3);
    EXPECT_EQ(m.sys(141), FileError::notOpen);
    EXPECT_FALSE(m.services->files->slot(3).isOpen());
    EXPECT_TRUE(m.services->files->slot(4).isCardFile());
}

TEST_F(CardFileCalls, TransportFailuresAreError26WithTheReasonInTheStatusWord)
{
    // No reader for the port.
    m.setSysByte(SysVar::ComPort, 0);
    m.pushText("@:D");
    EXPECT_EQ(m.sys(128), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swInvalidComPort);

    // The exchange itself fails.
    m.clearFileError();
    m.setSysByte(SysVar::ComPort, CardMachine::port);
    m.card.pull();
    m.pushText("@:D");
    EXPECT_EQ(m.sys(128), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swNoCardInReader);
    m.card.insert();
    m.resetCard();

    // The card answers with its file code.
    m.clearFileError();
    m.pushText("@:NOWHERE");
    EXPECT_EQ(m.sys(134), FileError::notFound);
    EXPECT_EQ(lastCommand(), (B{0xC0, 0x18, 134, 0, 7, 'N', 'O', 'W', 'H', 'E', 'R', 'E', 1}));
}

}  // namespace

}  // namespace tessaline
