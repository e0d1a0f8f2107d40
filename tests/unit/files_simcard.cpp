// Card files end to end: the file calls on "@:" names and on the card drive, through
// the reader and its protocol (T=0 and T=1) to the stand-in card's file system.
#include <gtest/gtest.h>

#include "card_test_reader.h"
#include "files_fixture.h"
#include "card/ReaderManager.h"
#include "services/FileServices.h"
#include "services/TraceLog.h"

#include <sstream>

namespace tessaline {

namespace {

TessalineCard* activeCard = nullptr;

// The card's reader, made by the machine's reader manager for the virtual port 201.
TestCardReader& readerOf(FileMachine& m, TessalineCard& card)
{
    activeCard = &card;
    m.services->readerManager->makers.makeVirtualReader = [](int) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<TestCardReader>(*activeCard);
    };
    m.setSysByte(SysVar::ComPort, 201);
    return static_cast<TestCardReader&>(m.services->readerManager->getReader(201));
}

struct SimulatedCardFiles : ::testing::TestWithParam<bool> {
    ScratchDirectory scratch;
    TessalineCard card;
    FileMachine m;

    void SetUp() override
    {
        card.atrSettings.t1 = GetParam();
        card.setFileRoot(scratch.path / "card");
        readerOf(m, card).ResetCard();
    }

    uint8_t name(uint8_t call, const std::string& text)
    {
        m.pushText(text);
        return m.sys(call);
    }
    // Reads one line with call 156, pushing the file number anew each time. The check is an EXPECT
    // because a googletest ASSERT cannot be used in a function that returns a value.
    std::string line(int number)
    {
        uint16_t target = m.newVariable();
        m.pushWord(uint16_t(number));
        m.pushVariable(target);
        EXPECT_EQ(m.sys(156), 0);
        return m.textOf(target);
    }
};

TEST_P(SimulatedCardFiles, TextFileInADirectory)
{
    ASSERT_EQ(name(128, "@:LOG"), 0);
    ASSERT_EQ(m.open(1, "@:LOG\\DAY.TXT", modeByte(modeOutput, accessWrite)), 0);
    // The file number stays on the stack for all four output calls and is popped just before the
    // close.
    m.pushWord(1);
    m.pushText("first");
    ASSERT_EQ(m.sys(162), 0);
    ASSERT_EQ(m.sys(166), 0);
    m.pushLong(42);
    ASSERT_EQ(m.sys(160), 0);
    ASSERT_EQ(m.sys(166), 0);
    m.popWord();
    ASSERT_EQ(m.close(1), 0);

    // The file was opened with a backslash and is now named with a slash; both must lead to the
    // same card file.
    ASSERT_EQ(m.open(2, "@:LOG/DAY.TXT", modeByte(modeInput, accessRead)), 0);
    EXPECT_EQ(line(2), "first");
    // Call 160 puts a space on each side of the number.
    EXPECT_EQ(line(2), " 42 ");
    m.pushWord(2);
    m.sys(144);
    // Both lines have been read, so the end-of-file call answers -1.
    EXPECT_EQ(int16_t(m.popWord()), -1);
    ASSERT_EQ(m.close(2), 0);

    m.pushText("@:LOG\\*");
    ASSERT_EQ(m.sys(132), 0);
    EXPECT_EQ(m.popWord(), 1);
    uint16_t entry = m.newVariable();
    m.pushWord(1);
    m.pushText("@:LOG\\*");
    m.pushVariable(entry);
    ASSERT_EQ(m.sys(133), 0);
    EXPECT_EQ(m.textOf(entry), "DAY.TXT");
    EXPECT_FALSE(std::filesystem::exists("LOG"));  // nothing local
}

TEST_P(SimulatedCardFiles, TypedItemsAndRecordsOnTheCardDrive)
{
    // From here on the names carry no prefix: selecting the drive is what sends them to the card.
    ASSERT_EQ(name(79, "@"), 0);
    ASSERT_EQ(m.open(1, "ITEMS.DAT", modeByte(modeOutput, accessWrite)), 0);
    m.pushWord(1);
    // 70000 does not fit in 16 bits, so the value comes back whole only if the item keeps more
    // than a word.
    m.pushLong(70000);
    ASSERT_EQ(m.sys(157), 0);
    m.pushText("AB");
    ASSERT_EQ(m.sys(159), 0);
    m.popWord();
    ASSERT_EQ(m.close(1), 0);

    ASSERT_EQ(m.open(1, "ITEMS.DAT", modeByte(modeInput, accessRead)), 0);
    m.pushWord(1);
    ASSERT_EQ(m.sys(149), 0);
    // Items are read back in the order they were written, each with the call for its kind: 152 for
    // the long, 154 for the text.
    ASSERT_EQ(m.sys(152), 0);
    EXPECT_EQ(m.popLong(), 70000u);
    uint16_t text = m.newVariable();
    m.pushVariable(text);
    ASSERT_EQ(m.sys(154), 0);
    EXPECT_EQ(m.textOf(text), "AB");
    ASSERT_EQ(m.sys(150), 0);
    EXPECT_EQ(m.popWord(), 2);
    ASSERT_EQ(m.close(1), 0);

    ASSERT_EQ(m.open(3, "REC.DAT", modeByte(modeRandom, accessReadWrite), 8), 0);
    m.pushWord(3);
    m.pushText("XYZ");
    ASSERT_EQ(m.sys(147), 0);
    // Writing has moved past record 1, so the test seeks back to it before reading.
    m.pushWord(3);
    m.pushLong(1);
    ASSERT_EQ(m.sys(143), 0);
    uint16_t block = m.newVariable();
    m.pushWord(3);
    m.pushWord(3);
    m.pushVariable(block);
    ASSERT_EQ(m.sys(145), 0);
    EXPECT_EQ(m.textOf(block), "XYZ");
    m.pushWord(3);
    m.sys(141);
    // Only three bytes were written, but the record takes up its full length of 8.
    EXPECT_EQ(m.popLong(), 8u);
    // File 3 is still open here and has to be closed before REC.DAT is deleted below.
    ASSERT_EQ(m.sys(139), 0);

    EXPECT_EQ(m.open(4, "NONE.DAT", modeByte(modeInput, accessRead)), FileError::notFound);
    EXPECT_EQ(name(134, "REC.DAT"), 0);
    EXPECT_EQ(name(134, "REC.DAT"), FileError::notFound);
}

// The suffixes are T0 and T1 because googletest allows only letters, digits and underscores in
// test names, so "T=0" would be refused.
INSTANTIATE_TEST_SUITE_P(Protocols, SimulatedCardFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "T1" : "T0"; });

}  // namespace

namespace {

// The trace log of one reset and one card file command on port 1: a "Port" line, the
// answer-to-reset, then the bytes both ways.
TEST(SimulatedCardTrace, ResetAndCommandAreLogged)
{
    ScratchDirectory scratch;
    TessalineCard card;
    card.setFileRoot(scratch.path / "card");
    FileMachine m;
    // The reader made for port 201 stands in for one on port 1: the only one cached.
    TestCardReader& reader = readerOf(m, card);
    reader.port = 1;
    m.setSysByte(SysVar::ComPort, 1);
    reader.observer = &m.traceLog;
    m.pushText("trace.log");
    ASSERT_EQ(m.sys(83), 0);
    reader.ResetCard();
    m.pushText("@:D");
    ASSERT_EQ(m.sys(128), 0);
    ASSERT_EQ(m.sys(84), 0);
    reader.observer = nullptr;

    std::istringstream log(fileBytes("trace.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Port 1");
    EXPECT_EQ(lines[1].substr(0, 7), "ATR: 3B");
    EXPECT_EQ(lines[2], "-> C0");  // this reader moves T=0 bytes one at a time
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string prefix = lines[i].substr(0, 3);
        EXPECT_TRUE(prefix == "-> " || prefix == "<- ") << lines[i];
    }
    EXPECT_EQ(lines.back(), "<- 00");  // SW2 of the final 90 00
}

}  // namespace

}  // namespace tessaline
