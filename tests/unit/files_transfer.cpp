// Data in open files: typed items, block transfers on binary and random files, text
// output with its column, zones and tabs, and line and character input.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// Drives the data calls of the file service through the machine's stack and compares results in
// three places: the values and string variables left in memory, the file error, and the bytes on
// disk. Statement-style calls (typed items, printing) share one file number that stays on the
// stack under the items, so helpers push it once and pop it afterwards. Block calls take a number
// of their own each time. Bytes on disk are mostly compared after the file is closed, because
// writes are buffered until then. In each fixture the scratch directory is declared before the
// machine, so the machine is destroyed first and the directory removed last.
const uint8_t output = modeByte(modeOutput, accessWrite);
const uint8_t input = modeByte(modeInput, accessRead);
const uint8_t binary = modeByte(modeBinary, accessReadWrite);

struct TypedFile : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    // The call takes the value but leaves the file number, so the helper pops it to keep the stack
    // balanced. A failing ASSERT returns from this helper only; the calling test goes on.
    void writeLong(int32_t value)
    {
        m.pushWord(1);
        m.pushLong(uint32_t(value));
        ASSERT_EQ(m.sys(157), 0);
        m.popWord();
    }
    void writeString(const std::string& text)
    {
        m.pushWord(1);
        m.pushText(text);
        ASSERT_EQ(m.sys(159), 0);
        m.popWord();
    }
};

// Each item is a type byte followed by its data, high byte first. 200 fits one unsigned byte (01
// C8), -1 and 300 need a signed word (02 FF FF, 02 01 2C), and 70000 = 0x00011170 needs four bytes
// (03). The expected string is given its length, 17, because the 00 byte inside it would otherwise
// end it. "AB" is a separate literal because A and B are hex digits and would be taken into the
// \x02 escape.
TEST_F(TypedFile, LongsTakeTheShortestFormAndStringsALengthByte)
{
    ASSERT_EQ(m.open(1, "items.dat", output), 0);
    for (int32_t v : {200, -1, 300, 70000}) writeLong(v);
    writeString("AB");
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("items.dat"), std::string("\x01\xC8"
                                                  "\x02\xFF\xFF"
                                                  "\x02\x01\x2C"
                                                  "\x03\x00\x01\x11\x70"
                                                  "\x05\x02"
                                                  "AB",
                                                  17));
}

TEST_F(TypedFile, InputStatementReadsItemsBackAndCountsThem)
{
    ASSERT_EQ(m.open(1, "items.dat", output), 0);
    for (int32_t v : {200, -1, 70000}) writeLong(v);
    // A real is pushed as its 32-bit pattern through the same long push; call 158 instead of 157
    // is what makes the item a real.
    m.pushWord(1);
    m.pushLong(0x3FC00000);  // 1.5
    ASSERT_EQ(m.sys(158), 0);
    m.popWord();
    writeString("AB");
    ASSERT_EQ(m.close(1), 0);

    ASSERT_EQ(m.open(1, "items.dat", input), 0);
    // One file number serves the whole statement: 149 starts it, the item calls follow without
    // pushing the number again, and 150 leaves the count of items read, here four numbers and one
    // string.
    m.pushWord(1);
    ASSERT_EQ(m.sys(149), 0);
    for (int32_t expected : {200, -1, 70000, 1}) {  // the real 1.5 read as a long is truncated
        ASSERT_EQ(m.sys(152), 0);
        EXPECT_EQ(int32_t(m.popLong()), expected);
    }
    uint16_t text = m.newVariable();
    m.pushVariable(text);
    ASSERT_EQ(m.sys(154), 0);
    EXPECT_EQ(m.textOf(text), "AB");
    ASSERT_EQ(m.sys(150), 0);
    EXPECT_EQ(m.popWord(), 5);
}

// The first item is a string, so reading it as a long fails. The failed call and the skipped one
// both still leave a zero long, so a program that pops one result per item keeps its stack
// balanced. The skipped call returns 0 because it raises nothing, while FileError keeps the first
// error.
TEST_F(TypedFile, WrongTypeFailsAndSkipsTheRestOfTheStatement)
{
    ASSERT_EQ(m.open(1, "items.dat", output), 0);
    writeString("AB");
    writeLong(7);
    ASSERT_EQ(m.close(1), 0);

    ASSERT_EQ(m.open(1, "items.dat", input), 0);
    m.pushWord(1);
    m.sys(149);
    EXPECT_EQ(m.sys(152), FileError::readFailed);
    EXPECT_EQ(m.popLong(), 0u);  // the placeholder stays
    EXPECT_EQ(m.sys(152), 0);  // skipped, nothing read
    EXPECT_EQ(m.popLong(), 0u);
    m.sys(150);
    EXPECT_EQ(m.popWord(), 0);
    EXPECT_EQ(m.fileError(), FileError::readFailed);
}

// A dynamic string reads as 255 characters when its block is 255 bytes long (here a
// handle aimed at such a block). Its item once ran past the machine's string buffer; it
// now holds the first 254 characters, the most an item holds, and reads back.
TEST_F(TypedFile, AStringOf255CharactersIsWrittenAsItsFirst254)
{
    std::string text;
    for (int i = 0; i < 255; ++i) text += char('a' + i % 26);
    const uint16_t block = 0x3000;
    // The block is a length byte followed by the characters, placed inside the RAM heap range.
    // Storing its address in the variable's handle word makes the variable read as this string.
    m.writeByteAt(block, 255);
    for (int i = 0; i < 255; ++i) m.writeByteAt(uint16_t(block + 1 + i), uint8_t(text[size_t(i)]));
    const uint16_t long255 = m.newVariable();
    m.writeWordAt(long255, block);

    ASSERT_EQ(m.open(1, "items.dat", output), 0);
    m.pushWord(1);
    m.pushVariable(long255);
    ASSERT_EQ(m.sys(159), 0);
    m.popWord();
    writeString("AB");
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("items.dat"), "\x05\xFE" + text.substr(0, 254) +
                                          "\x05\x02"
                                          "AB");

    ASSERT_EQ(m.open(1, "items.dat", input), 0);
    const uint16_t first = m.newVariable(), second = m.newVariable();
    m.pushWord(1);
    ASSERT_EQ(m.sys(149), 0);
    m.pushVariable(first);
    ASSERT_EQ(m.sys(154), 0);
    // The second string shows that reading the 254-character item leaves the file exactly at the
    // next type byte.
    m.pushVariable(second);
    ASSERT_EQ(m.sys(154), 0);
    EXPECT_EQ(m.textOf(first), text.substr(0, 254));
    EXPECT_EQ(m.textOf(second), "AB");
}

TEST_F(TypedFile, ItemsNeedATextFileAndAFileNumber)
{
    ASSERT_EQ(m.open(1, "raw.bin", binary), 0);
    m.pushWord(1);
    m.pushLong(5);
    EXPECT_EQ(m.sys(157), FileError::badMode);
    m.pushWord(0);
    m.pushLong(5);
    EXPECT_EQ(m.sys(157), FileError::badFileNumber);  // typed items never go to the screen
    // File number 0 was refused just above, yet here the result is the invalid-real error: the
    // value (0x7F800000 is infinity) is checked before the file number. It is not a file error, so
    // it passes through sys and is caught by errorOf.
    m.pushWord(0);
    m.pushLong(0x7F800000);
    EXPECT_EQ(m.errorOf([&] { m.sys(158); }), pcInvalidReal);
}

struct Blocks : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    // Positions count from 1, which leaves 0 free to mean "no position given". A nonzero position
    // goes on the stack between the file number and the data and selects call 148 instead of 147;
    // get chooses between 146 and 145 in the same way.
    uint8_t put(int number, const std::string& data, int32_t position = 0)
    {
        m.pushWord(uint16_t(number));
        if (position) m.pushLong(uint32_t(position));
        m.pushText(data);
        return m.sys(position ? 148 : 147);
    }
    std::string get(int number, int n, int32_t position = 0, uint8_t* error = nullptr)
    {
        uint16_t target = m.newVariable();
        m.pushWord(uint16_t(number));
        if (position) m.pushLong(uint32_t(position));
        m.pushWord(uint16_t(n));
        m.pushVariable(target);
        uint8_t e = m.sys(position ? 146 : 145);
        if (error) *error = e;
        return m.textOf(target);
    }
    int32_t position(int number)
    {
        m.pushWord(uint16_t(number));
        m.sys(142);
        return int32_t(m.popLong());
    }
};

// With records of 8 bytes, "XYZ" is stored with five zeros after it, and a read of 3 bytes still
// moves on by 8. That is why the next read finds "NEXT" and the position is then 3. Nine bytes
// exceed a record in either direction, and the refused write leaves nothing in the final 16 bytes.
TEST_F(Blocks, RandomRecordsArePaddedAndReadWhole)
{
    ASSERT_EQ(m.open(1, "rec.dat", modeByte(modeRandom, accessReadWrite), 8), 0);
    ASSERT_EQ(put(1, "XYZ"), 0);
    ASSERT_EQ(put(1, "NEXT"), 0);
    EXPECT_EQ(fileBytes("rec.dat").size(), 0u);  // still buffered
    EXPECT_EQ(get(1, 3, 1), "XYZ");
    EXPECT_EQ(get(1, 4), "NEXT");  // the first read took the whole first record
    EXPECT_EQ(position(1), 3);
    uint8_t error;
    get(1, 9, 1, &error);
    EXPECT_EQ(error, FileError::readFailed);  // more than a record
    EXPECT_EQ(put(1, "123456789"), FileError::writeFailed);
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("rec.dat"), std::string("XYZ\0\0\0\0\0NEXT\0\0\0\0", 16));
}

TEST_F(Blocks, PositionOfARandomFileCountsRecords)
{
    writeFileBytes("rec.dat", std::string(40, 'r'));
    ASSERT_EQ(m.open(1, "rec.dat", modeByte(modeRandom, accessRead), 10), 0);
    // Record reads always end on a record boundary; put the stream inside record 3.
    ASSERT_TRUE(m.services->files->slot(1).file->seek(25));
    // The stream offset counts from 0 and the records from 1: 25 / 10 + 1 = 3. After record 4 is
    // read the offset is 40, which gives 5, one past the last record.
    EXPECT_EQ(position(1), 3);
    m.pushWord(1);
    m.pushLong(4);
    ASSERT_EQ(m.sys(143), 0);
    EXPECT_EQ(get(1, 2), "rr");
    EXPECT_EQ(position(1), 5);
}

// Writing at position 5 of an empty file first fills bytes 1 to 4 with zeros, so the file is 6
// bytes long. Position 8 lies outside it and is a bad position; position 6 exists but has one byte
// left where two are wanted, so that is a failed read.
TEST_F(Blocks, WritesAtAPositionExtendWithZerosAndReadsThereAreChecked)
{
    ASSERT_EQ(m.open(1, "bin.dat", binary), 0);
    ASSERT_EQ(put(1, "ab", 5), 0);
    EXPECT_EQ(get(1, 2, 5), "ab");
    uint8_t error;
    get(1, 1, 8, &error);
    EXPECT_EQ(error, FileError::badPosition);  // beyond the end
    get(1, 2, 6, &error);
    EXPECT_EQ(error, FileError::readFailed);  // short
    EXPECT_EQ(get(1, 0), "");
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("bin.dat"), std::string("\0\0\0\0ab", 6));
}

// The count and the target are already off the stack when the count is refused, but the file
// number below them is not. Popping it brings the stack pointer back to 0.
TEST_F(Blocks, CountOf255FailsBeforeTheFileNumberIsTaken)
{
    ASSERT_EQ(m.open(1, "bin.dat", binary), 0);
    get(1, 255);
    EXPECT_EQ(m.fileError(), FileError::tooLarge);
    EXPECT_EQ(m.popWord(), 1);  // the file number is still there
    EXPECT_EQ(m.sp, 0);
}

TEST_F(Blocks, DirectionChangesFlushAndAccessIsChecked)
{
    ASSERT_EQ(m.open(1, "bin.dat", binary), 0);
    ASSERT_EQ(put(1, "hello"), 0);
    EXPECT_EQ(get(1, 5, 1), "hello");
    ASSERT_EQ(put(1, "!"), 0);  // after the read, at its end
    EXPECT_EQ(get(1, 6, 1), "hello!");
    // The same file is open a second time, for reading only. The following writes fail for three
    // different reasons: no write access, a text file, and a number that is not open.
    ASSERT_EQ(m.open(2, "bin.dat", modeByte(modeBinary, accessRead)), 0);
    EXPECT_EQ(put(2, "x"), FileError::accessConflict);
    ASSERT_EQ(m.open(3, "text.txt", output), 0);
    EXPECT_EQ(put(3, "x"), FileError::badMode);
    EXPECT_EQ(put(4, "x"), FileError::notOpen);
}

struct Printing : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    void SetUp() override
    {
        ASSERT_EQ(m.open(1, "out.txt", output), 0);
        m.pushWord(1);  // the statement's file number, as the program leaves it
    }
    void print(const std::string& text)
    {
        m.pushText(text);
        ASSERT_EQ(m.sys(162), 0);
    }
    std::string finish()
    {
        m.popWord();
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The close
        // must come before the file is read back.
        EXPECT_EQ(m.close(1), 0);
        return fileBytes("out.txt");
    }
};

// A number is written with a sign place, blank unless it is negative, and one blank after it: " 5
// ", "-5 ", " 0 ". Reals get six decimals.
TEST_F(Printing, NumbersGetTheirBlanks)
{
    for (int32_t v : {5, -5, 0}) {
        m.pushLong(uint32_t(v));
        ASSERT_EQ(m.sys(160), 0);
    }
    m.pushLong(0x3FC00000);  // 1.5
    ASSERT_EQ(m.sys(161), 0);
    m.pushLong(0xC0200000);  // -2.5
    ASSERT_EQ(m.sys(161), 0);
    EXPECT_EQ(finish(), " 5 -5  0  1.500000 -2.500000 ");
}

// Zones are 14 columns wide and start at columns 1, 15 and 29. A zone call at the very start of a
// zone moves on to the next one, hence 12 and then 14 spaces.
TEST_F(Printing, ZonesAndTabsFollowTheColumn)
{
    print("ab");
    ASSERT_EQ(m.sys(164), 0);  // column 3: 12 spaces to column 15
    ASSERT_EQ(m.sys(164), 0);  // column 15: 14 spaces
    print("x");
    m.pushWord(10);
    ASSERT_EQ(m.sys(165), 0);  // column 30 > 10: a new line, then 9 spaces
    print("t");
    m.pushWord(0);
    ASSERT_EQ(m.sys(165), 0);  // tab 0 counts as 1: behind the column, a new line
    ASSERT_EQ(m.sys(166), 0);
    m.pushWord(3);
    ASSERT_EQ(m.sys(163), 0);
    EXPECT_EQ(finish(), "ab" + std::string(12 + 14, ' ') + "x\r\n" + std::string(9, ' ') + "t\r\n\r\n   ");
}

TEST_F(Printing, LineFeedsInsideTextBecomeCrLfAndResetTheColumn)
{
    print("one\ntwo");
    // If the column were not reset, the seven characters would put it at 8 and only 7 spaces would
    // follow.
    ASSERT_EQ(m.sys(164), 0);  // "two" ends at column 4: 11 spaces
    EXPECT_EQ(finish(), "one\r\ntwo" + std::string(11, ' '));
}

TEST(FileInput, LinesLoseTheirEndsAndCharactersAreRaw)
{
    ScratchDirectory scratch;
    FileMachine m;
    writeFileBytes("in.txt", "first\r\nsecond\nxy");
    ASSERT_EQ(m.open(1, "in.txt", input), 0);
    uint16_t line = m.newVariable();
    auto lineInput = [&] {
        m.pushWord(1);
        m.pushVariable(line);
        return m.sys(156);
    };
    ASSERT_EQ(lineInput(), 0);
    EXPECT_EQ(m.textOf(line), "first");
    // The character count goes below the file number here, unlike in the block calls, where it is
    // pushed after it. The three characters come from the same stream as the lines, so the next
    // line input returns the rest, "ond".
    m.pushWord(3);
    m.pushWord(1);
    m.pushVariable(line);
    ASSERT_EQ(m.sys(151), 0);
    EXPECT_EQ(m.textOf(line), "sec");
    ASSERT_EQ(lineInput(), 0);
    EXPECT_EQ(m.textOf(line), "ond");
    ASSERT_EQ(lineInput(), 0);
    EXPECT_EQ(m.textOf(line), "xy");
    EXPECT_EQ(lineInput(), FileError::readFailed);
    m.pushWord(255);
    m.pushWord(1);
    m.pushVariable(line);
    // The file is already at its end, so this error rather than a failed read shows that the count
    // is checked first.
    EXPECT_EQ(m.sys(151), FileError::tooLarge);
}

// A piece holds at most 254 characters. The "b" is the 255th character of the first line and must
// open the second piece; if it were lost, that piece would be 45 c's.
TEST(FileInput, LongLinesComeInPiecesWithoutLosingACharacter)
{
    ScratchDirectory scratch;
    FileMachine m;
    writeFileBytes("long.txt",
                   std::string(254, 'a') + "b" + std::string(45, 'c') + "\r\n" + std::string(254, 'd') + "\n");
    ASSERT_EQ(m.open(1, "long.txt", modeByte(modeInput, accessRead)), 0);
    uint16_t line = m.newVariable();
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        m.pushWord(1);
        m.pushVariable(line);
        ASSERT_EQ(m.sys(156), 0);
        lines.push_back(m.textOf(line));
    }
    EXPECT_EQ(lines[0], std::string(254, 'a'));
    EXPECT_EQ(lines[1], std::string("b").append(45, 'c'));  // not "b" + ...: a false -Wrestrict at -O3 (GCC 12)
    EXPECT_EQ(lines[2], std::string(254, 'd'));  // its line end is the 255th character
}

}  // namespace

namespace {

TEST(KeyboardInput, ItemsComeFromTheTypedLine)
{
    FileMachine m;
    // As inputBegin leaves it after the user typed the line.
    const char typed[] = " 12 , 34 x";
    std::memcpy(m.stringBuffer, typed, sizeof typed);
    m.services->lineInputLength = sizeof typed - 1;
    // No call to 149 is made here, so the test clears the item counter itself, as it does before
    // each further statement.
    m.services->files->inputItemCounter = 0;
    m.pushWord(0);
    // The third read finds no number: it gives 0 without a file error and is not counted, so 150
    // reports 2.
    for (int32_t expected : {12, 34, 0}) {
        ASSERT_EQ(m.sys(152), 0);
        EXPECT_EQ(int32_t(m.popLong()), expected);
    }
    ASSERT_EQ(m.sys(150), 0);
    EXPECT_EQ(m.popWord(), 2);

    m.services->files->inputItemCounter = 0;
    m.pushWord(0);
    uint16_t text = m.newVariable();
    m.pushVariable(text);
    EXPECT_EQ(m.sys(154), FileError::badFileNumber);
    // FileError still holds the previous error at this point; with the counter cleared, the next
    // item call runs and reports its own error instead of being skipped.
    m.services->files->inputItemCounter = 0;
    m.pushByte(4);
    m.pushWord(0x1F00);
    EXPECT_EQ(m.sys(155), FileError::keyboardFixedItem);
}

}  // namespace

}  // namespace tessaline
