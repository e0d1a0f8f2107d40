// Key files: the grammar, every syntax error, and what call 73 stores in the machine.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "platform/Files.h"
#include "services/FileServices.h"
#include "services/KeyFileReader.h"

namespace tessaline {

namespace {

struct KeyFiles : ::testing::Test {
    ScratchDirectory scratch;
    KeyFileContents contents;

    // The file error of reading the text as a key file, 0 when it is accepted.
    uint8_t read(const std::string& text)
    {
        writeFileBytes("keys.txt", text);
        try {
            readKeyFile(contents, "keys.txt", true);
        } catch (const FileException& e) {
            return e.code;
        }
        return 0;
    }
    std::vector<uint8_t> key(int n) { return contents.keys[n] ? contents.keys[n]->bytes : std::vector<uint8_t>{}; }
};

// count key bytes, continued over several lines with underscores.
std::string values(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += i % 40 == 0 ? ", _\n" : ",";
        text += std::to_string(i % 256);
    }
    return text;
}

TEST_F(KeyFiles, AcceptedDeclarations)
{
    ASSERT_EQ(read("' a comment\n"
                   "\n"
                   "   REM another\n"
                   "declare key 1 = 255, &HFF, &hff, &O17, &o17, &17, & H1F\n"
                   "DECLARE KEY 2 (3, 15) = 1, 2, 3 ' trailing comment\n"
                   "Declare Polynomials = &H80000001, 4294967295 REM trailing\n"
                   "DECLARE KEY 3 = _ this is ignored\n"
                   "   9, _\n"
                   "   10\n"
                   "DECLARE KEY 5 = 1\n"
                   "DECLARE KEY 5 (2) = 7, 8\n"
                   "DECLARE KEY 255 = " +
                   values(255) + "\n"),
              0);
    EXPECT_EQ(key(1), (std::vector<uint8_t>{255, 255, 255, 15, 15, 15, 0x1F}));
    EXPECT_EQ(key(2), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(contents.keys[2]->flags, 15);
    EXPECT_EQ(contents.keys[1]->flags, 255);
    EXPECT_EQ(key(3), (std::vector<uint8_t>{9, 10}));
    EXPECT_EQ(key(5), (std::vector<uint8_t>{7, 8}));  // the later declaration wins
    EXPECT_EQ(key(255).size(), 255u);
    EXPECT_EQ(contents.polynomialA, 0x80000001u);
    EXPECT_EQ(contents.polynomialB, 0xFFFFFFFFu);
    EXPECT_FALSE(contents.keys[0]);
}

TEST_F(KeyFiles, SyntaxErrors)
{
    const char* bad[] = {
        "DECLAREKEY 1 = 1\n",  // keyword run together with a letter
        "DECLARE KEY1 = 1\n",  // ... or a digit
        "DECLARE KEYS 1 = 1\n",
        "KEY 1 = 1\n",
        "DECLARE\n",
        "DECLARE POLYNOMIALS 1, 2\n",
        "DECLARE POLYNOMIALS = 1 2\n",
        "DECLARE POLYNOMIALS = 1,\n",
        "DECLARE KEY 256 = 1\n",
        "DECLARE KEY 1 (4) = 1, 2, 3\n",  // declared length differs
        "DECLARE KEY 1 (0) = 1\n",
        "DECLARE KEY 1 (256) = 1\n",
        "DECLARE KEY 1 (1, 16) = 1\n",  // flags above 15
        "DECLARE KEY 1 (1, 1 = 1\n",
        "DECLARE KEY 1 (1) 1\n",
        "DECLARE KEY 1 = &H100\n",  // a key byte above 255
        "DECLARE KEY 1 = 1,\n",
        "DECLARE KEY 1 = -1\n",
        "DECLARE KEY 1 = &H\n",
        "DECLARE KEY 1 = &HF F\n",  // no blanks inside the digits
        "DECLARE KEY 1 = &8\n",  // not an octal digit
        "DECLARE KEY 1 = 1 junk\n",
        "DECLARE KEY 1 = 1 REMARK\n",
        "DECLARE KEY 1 = 1 : DECLARE KEY 2 = 2\n",
    };
    for (const char* text : bad) EXPECT_EQ(read(text), FileError::keyFileSyntax) << text;
    EXPECT_EQ(read("DECLARE KEY 1 = " + values(256) + "\n"), FileError::keyFileSyntax);
}

TEST_F(KeyFiles, LongLinesArePiecesAndAMissingFileIsNotFound)
{
    // A line of more than 255 characters is read as two lines: the second piece is
    // no declaration.
    std::string longLine = "DECLARE KEY 1 = 1";
    while (longLine.size() < 300) longLine += ", 1";
    EXPECT_EQ(read(longLine + "\n"), FileError::keyFileSyntax);
    try {
        readKeyFile(contents, "missing.txt", true);
        FAIL();
    } catch (const FileException& e) {
        EXPECT_EQ(e.code, FileError::notFound);
    }
    std::filesystem::create_directory("folder");
    EXPECT_THROW(readKeyFile(contents, "folder", true), FileException);
    // Only a regular file is read (a device such as /dev/zero cannot be opened as one),
    // and that up to 16 MB.
    writeFileBytes("huge", "");
    std::filesystem::resize_file("huge", textInputLimit + 1);
    for (auto [name, code] : {std::pair{"/dev/zero", FileError::notFound}, std::pair{"huge", FileError::tooLarge}}) {
        try {
            readKeyFile(contents, name, true);
            ADD_FAILURE() << name;
        } catch (const FileException& e) {
            EXPECT_EQ(e.code, code) << name;
        }
    }
}

struct LoadKeyFile : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;
    static constexpr uint16_t table = 0x1800;

    void SetUp() override
    {
        m.setSysWord(SysVar::KeyTable, table);
        m.setSysLong(SysVar::PolynomialA, 0x11111111);
        m.setSysLong(SysVar::PolynomialB, 0x22222222);
    }
    uint8_t load(const std::string& text)
    {
        writeFileBytes("keys.txt", text);
        m.pushText("keys.txt");
        return m.sys(73);
    }
    std::vector<uint8_t> key(uint8_t n)
    {
        uint8_t length;
        const uint8_t* bytes = m.services->encryption.getKey(n, length);
        return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{};
    }
};

TEST_F(LoadKeyFile, StoresKeysAsHeapStringsAndDeclaredPolynomials)
{
    ASSERT_EQ(load("DECLARE KEY 7 = 1, 2, 3\nDECLARE POLYNOMIALS = 5, &HFFFFFFFF\n"), 0);
    EXPECT_EQ(key(7), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(m.sysLong(SysVar::PolynomialA), 5u);
    EXPECT_EQ(m.sysLong(SysVar::PolynomialB), 0x22222222u);  // "not declared" leaves it
    const uint16_t first = m.readWordAt(table + 14);

    ASSERT_EQ(load("DECLARE KEY 7 = 9\nDECLARE KEY 8 = 4, 4\n"), 0);
    EXPECT_EQ(key(7), (std::vector<uint8_t>{9}));
    EXPECT_EQ(key(8), (std::vector<uint8_t>{4, 4}));
    EXPECT_EQ(m.readWordAt(table + 14), first);  // the old block was freed and reused
}

// The last declaration of the polynomials is the file's: a later &HFFFFFFFF takes back an
// earlier value, and the system variable keeps what it held.
TEST_F(LoadKeyFile, ALaterUndeclaredPolynomialTakesBackAnEarlierOne)
{
    ASSERT_EQ(load("DECLARE POLYNOMIALS = 1, 2\nDECLARE POLYNOMIALS = &HFFFFFFFF, 3\n"), 0);
    EXPECT_EQ(m.sysLong(SysVar::PolynomialA), 0x11111111u);
    EXPECT_EQ(m.sysLong(SysVar::PolynomialB), 3u);
}

TEST_F(LoadKeyFile, ABadFileChangesNothing)
{
    ASSERT_EQ(load("DECLARE KEY 7 = 1\n"), 0);
    EXPECT_EQ(load("DECLARE POLYNOMIALS = 1, 2\nDECLARE KEY 7 = 2\nDECLARE KEY 9 = 300\n"), FileError::keyFileSyntax);
    EXPECT_EQ(key(7), (std::vector<uint8_t>{1}));
    EXPECT_EQ(m.sysLong(SysVar::PolynomialA), 0x11111111u);
    EXPECT_EQ(load("' only a comment\n\n"), 0);
    EXPECT_EQ(key(7), (std::vector<uint8_t>{1}));
    m.pushText("missing.txt");
    EXPECT_EQ(m.sys(73), FileError::notFound);
}

TEST_F(LoadKeyFile, NoHeapForAKeyIsErrorThirtyTwo)
{
    std::string text;
    // 256 keys of 255 bytes fill the RAM heap and the EEPROM that stands in for it.
    for (int n = 0; n < 256; ++n) text += "DECLARE KEY " + std::to_string(n) + " = " + values(255) + "\n";
    EXPECT_EQ(load(text), FileError::noKeyMemory);
    EXPECT_EQ(key(0).size(), 255u);
    EXPECT_EQ(key(255).size(), 0u);
}

}  // namespace

}  // namespace tessaline
