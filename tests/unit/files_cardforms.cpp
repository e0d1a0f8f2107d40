// Card files: the card file command each call sends, and how the card's answer (its
// file code, the data after it, the status word) comes back to the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string_view>

#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "files_fixture.h"
#include "card/ReaderManager.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// A reader whose card answers each command with the next canned response.
class ScriptedReader : public ProcessorCardReader {
public:
    // Open, PowerDown and ResetCard do nothing, because CardStatus alone reports a card that is
    // already reset and ready for commands.
    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override { cardState = cardIsReset; }
    void ResetCard() override {}
    // Buffer and length go both ways: the command comes in through them and the answer, status
    // word included, leaves the same way. The last parameter is ignored, so the size of a canned
    // answer is not checked against it.
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t) override
    {
        // The command has to be copied first, because the answer is written over it in the same
        // buffer.
        commands.emplace_back(buffer, buffer + length);
        // With no canned answer left the card says 6F 00, so a command that a test did not expect
        // shows up as a failure, not as a stale success.
        std::vector<uint8_t> answer = answers.empty() ? std::vector<uint8_t>{0x6F, 0x00} : answers.front();
        if (!answers.empty()) answers.pop_front();
        std::copy(answer.begin(), answer.end(), buffer);
        length = uint16_t(answer.size());
    }

    std::deque<std::vector<uint8_t>> answers;
    std::vector<std::vector<uint8_t>> commands;
};

// The scripted reader the machine's reader manager makes for the virtual port 201.
ScriptedReader& scriptedReaderOf(FileMachine& m)
{
    m.services->readerManager->makers.makeVirtualReader = [](int) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<ScriptedReader>();
    };
    m.setSysByte(SysVar::ComPort, 201);
    return static_cast<ScriptedReader&>(m.services->readerManager->getReader(201));
}

struct CardFiles : ::testing::Test {
    FileMachine m;
    ScriptedReader& reader = scriptedReaderOf(m);

    // The card answers: file code, data, 90 00.
    void answer(std::vector<uint8_t> data)
    {
        data.push_back(0x90);
        data.push_back(0x00);
        reader.answers.push_back(data);
    }
    std::vector<uint8_t> lastCommand() const { return reader.commands.back(); }
    static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
    static std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// A command is C0 18, the call number, a handle or mode byte, the data length, the data and the
// number of bytes due back. "@:DATA" is 6 characters, but the length is 4 because the prefix stays
// behind. The closing byte is 1 when only the file code is due and 3 when a word follows it.
TEST_F(CardFiles, NameCallsCarryTheNameWithoutItsPrefix)
{
    answer({0});
    m.pushText("@:DATA");
    ASSERT_EQ(m.sys(128), 0);
    EXPECT_EQ(lastCommand(), join({0xC0, 0x18, 128, 0, 4}, join(bytes("DATA"), {1})));
    EXPECT_EQ(m.sysByte(SysVar::SW1), 0x90);

    answer({0, 0x00, 0x07});
    m.pushText("@:*");
    ASSERT_EQ(m.sys(132), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 132, 0, 1, '*', 3}));
    // The word is taken high byte first: 00 07 gives 7.
    EXPECT_EQ(m.popWord(), 7);
}

TEST_F(CardFiles, TheCardsFileCodeIsTheFileError)
{
    answer({4});
    m.pushText("@:GONE");
    EXPECT_EQ(m.sys(134), FileError::notFound);
    answer({24});
    m.pushText("@:GONE");
    EXPECT_EQ(m.sys(134), FileError::cardNoFreeSlot);
    // Pushed without the helper, since a card that refuses the command sends only a status word.
    // The program gets the general error, and the card's own status stays readable in SW1 and SW2.
    reader.answers.push_back({0x6A, 0x82});
    m.pushText("@:GONE");
    EXPECT_EQ(m.sys(134), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), 0x6A82);
    reader.answers.push_back({0x90, 0x00});  // no file code at all
    m.pushText("@:GONE");
    EXPECT_EQ(m.sys(134), FileError::cardCommandFailed);
    // The card did answer 90 00, but an answer without a file code is malformed, so the status is
    // replaced.
    EXPECT_EQ(m.sysWord(SysVar::SW1), swCardError);
    answer({0, 0x55});  // a code and a byte where nothing was due
    m.pushText("@:GONE");
    EXPECT_EQ(m.sys(134), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swCardError);
    EXPECT_EQ(m.fileError(), FileError::notFound);  // the first error stays
}

TEST_F(CardFiles, OpenFilesUseTheirHandle)
{
    // The card's handle is 9 while the program's file number is 2. The later commands carry 9, so
    // the slot must translate between the two.
    answer({0, 0x00, 0x09});
    ASSERT_EQ(m.open(2, "@:REC", modeByte(modeRandom, accessReadWrite), 16), 0);
    // 0x5C is the mode byte: mode 5 in the high half, access 3 shifted to 0x0C, lock 0. The data
    // length 5 is the record length as two bytes plus the three letters of the name.
    EXPECT_EQ(lastCommand(), join({0xC0, 0x18, 137, 0x5C, 5, 0, 16}, join(bytes("REC"), {3})));
    EXPECT_TRUE(m.services->files->slot(2).isCardFile());

    answer({0, 0x00, 0x00, 0x01, 0x00});
    m.pushWord(2);
    ASSERT_EQ(m.sys(141), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 141, 9, 5}));
    EXPECT_EQ(m.popLong(), 256u);

    answer({0, 'a', 'b'});
    uint16_t target = m.newVariable();
    // The arguments are file number, position, byte count and target. The position travels as four
    // data bytes, and the closing 2 is the count asked for, without the file code that precedes it
    // in the answer.
    m.pushWord(2);
    m.pushLong(3);
    m.pushWord(2);
    m.pushVariable(target);
    ASSERT_EQ(m.sys(146), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 146, 9, 4, 0, 0, 0, 3, 2}));
    EXPECT_EQ(m.textOf(target), "ab");

    answer({0});
    m.pushWord(2);
    m.pushText("hi\n");
    ASSERT_EQ(m.sys(147), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 147, 9, 3, 'h', 'i', '\n', 1}));

    // The card says the file is not open: the slot is freed.
    answer({5});
    EXPECT_EQ(m.close(2), FileError::notOpen);
    EXPECT_FALSE(m.services->files->slot(2).isOpen());
}

TEST_F(CardFiles, TextGoesAsItIsAndCloseAllGoesOncePerReader)
{
    answer({0, 0, 1});
    ASSERT_EQ(m.open(1, "@:A", modeByte(modeOutput, accessWrite)), 0);
    answer({0, 0, 2});
    ASSERT_EQ(m.open(3, "@:B", modeByte(modeOutput, accessWrite)), 0);
    // The file number is pushed once and stays on the stack through calls 162, 157 and 165, until
    // the popWord after them.
    m.pushWord(1);
    answer({0});
    m.pushText("x\ny");
    ASSERT_EQ(m.sys(162), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 162, 1, 3, 'x', '\n', 'y', 1}));
    // The slot keeps the column itself, as the card's answer holds nothing but a file code.
    EXPECT_EQ(m.services->files->slot(1).column, 2);
    answer({0});
    m.pushLong(300);
    ASSERT_EQ(m.sys(157), 0);
    // Call 157 has no command number of its own here: it goes out as 162. The long 300 is 0x012C
    // and travels as just two bytes, after a byte of 2.
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 162, 1, 3, 2, 0x01, 0x2C, 1}));
    answer({0});
    m.pushWord(20);
    ASSERT_EQ(m.sys(165), 0);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 165, 1, 2, 0, 20, 1}));
    EXPECT_EQ(m.services->files->slot(1).column, 20);
    m.popWord();

    answer({0});
    // Two files are open on one reader, so the count must grow by one only. The command carries 0
    // where a handle would be.
    const size_t sent = reader.commands.size();
    ASSERT_EQ(m.sys(139), 0);
    EXPECT_EQ(reader.commands.size(), sent + 1);
    EXPECT_EQ(lastCommand(), (std::vector<uint8_t>{0xC0, 0x18, 139, 0, 1}));
    EXPECT_FALSE(m.services->files->slot(1).isOpen());
    EXPECT_FALSE(m.services->files->slot(3).isOpen());
}

TEST_F(CardFiles, NamesTooLongForTheCommand)
{
    m.setSysWord(SysVar::SW1, 0x9000);
    // 254 characters is the longest text pushText can pass, since a descriptor length of 255 marks
    // a variable. Without prefixes the two names still come to 252 + 3 = 255 bytes.
    m.pushText("@:" + std::string(252, 'n'));
    m.pushText("@:" + std::string(3, 'm'));
    EXPECT_EQ(m.sys(135), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swCommandTooLong);
    // The length is checked before sending, so the card never sees part of a rename.
    EXPECT_TRUE(reader.commands.empty());
}

TEST_F(CardFiles, WithoutAReaderTheStatusSaysWhy)
{
    // Another port, whose reader cannot be had.
    m.services->readerManager->makers.makeVirtualReader = [](int) -> std::unique_ptr<ProcessorCardReader> {
        throw CommsException(swNoCardReader);
    };
    m.setSysByte(SysVar::ComPort, 202);
    m.pushWord(1);
    m.pushWord(0);
    m.pushText("@:X");
    EXPECT_EQ(m.sys(136, modeByte(modeInput, accessRead)), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swNoCardReader);
    EXPECT_FALSE(m.services->files->slot(1).isOpen());
}

}  // namespace

}  // namespace tessaline

namespace tessaline {

namespace {

struct NumberedCall {
    int number;
    std::string_view name;
};

constexpr NumberedCall systemCalls[] = {
#define SYSCALL(number, handler) {number, #handler},
#define SYSCALL_LIB(number, handler) {number, #handler},
#include "services/syscalls.def"
#undef SYSCALL
#undef SYSCALL_LIB
};

}  // namespace

// A card-file call goes out under its own system call's number: a line of the card-file
// table with a wrong number would send one call's command for another.
TEST(CardFileTable, EachCallIsTheSystemCallOfItsNumber)
{
    for (const CardFileCallInfo& call : cardFileCalls) {
        const auto same = [&](const NumberedCall& s) { return s.number == call.number; };
        const auto found = std::find_if(std::begin(systemCalls), std::end(systemCalls), same);
        ASSERT_NE(found, std::end(systemCalls)) << int(call.number);
        EXPECT_EQ(found->name, std::string_view(call.name)) << int(call.number);
    }
}

}  // namespace tessaline
