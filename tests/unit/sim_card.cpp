// The stand-in card on its own: key files, answers-to-reset, the card file system.
#include "card/Atr.h"
#include "sim/SerialDevice.h"
#include "sim/TessalineCard.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

namespace tessaline {

namespace {

namespace fs = std::filesystem;

// Tests the simulated card in three parts: the key file parser, the answer-to-reset builder
// checked against the executor's own parser, and the card file system. The file tests go through
// the CardFiles fixture, where call wraps a request in a command for the card and strips the
// status bytes, and open builds on call to get a file handle. The card keeps its current
// directory, open files and positions between calls, so the steps of a test depend on their order.
TEST(CardKeyFile, AcceptsTheGrammar)
{
    CardKeys keys;
    const char text[] =
        "' comment\n"
        "\n"
        "REM another\n"
        "declare key 1 = &HFF, &O17, &17, 255 ' all four forms\n"
        "DECLARE KEY 2 (3, 15) = 1, _\n"
        "   2, 3\n"
        "DECLARE KEY 1 = 9 REM replaces the first\n"
        "Declare Polynomials = & H1F, 4294967295\n";
    ASSERT_EQ(parseCardKeys(text, keys), "");
    EXPECT_EQ(keys.keys[1], (std::vector<uint8_t>{9}));
    EXPECT_EQ(keys.keys[2], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(keys.polynomialA, 0x1Fu);
    EXPECT_EQ(keys.polynomialB, 0xFFFFFFFFu);  // declared as "not loaded": unchanged

    // 255 values, over several lines since a line holds at most 255 characters.
    std::string many = "DECLARE KEY 7 = 1";
    // The first 1 and 254 more make 255 values. A continuation after every 50 keeps each line near
    // 170 characters or below.
    for (int i = 1; i < 255; ++i) many += i % 50 ? ", 1" : ", _\n1";
    ASSERT_EQ(parseCardKeys(many, keys), "");
    EXPECT_EQ(keys.keys[7].size(), 255u);
    // The last line is short, so it is the 256th value that is refused and not the line length.
    EXPECT_NE(parseCardKeys(many + ", 1", keys), "");
}

// The card takes a file's polynomials as call 73 does: the last declaration counts, and
// an undeclared one (&HFFFFFFFF) leaves the card's value.
TEST(CardKeyFile, PolynomialsFollowTheLastDeclaration)
{
    const struct {
        const char* text;
        uint32_t a, b;
    } cases[] = {
        {"DECLARE POLYNOMIALS = 1, 2\nDECLARE POLYNOMIALS = &HFFFFFFFF, 3", 7, 3},
        {"DECLARE POLYNOMIALS = 1, 2\nDECLARE POLYNOMIALS = 4, 5", 4, 5},
        {"DECLARE POLYNOMIALS = &HFFFFFFFF, &HFFFFFFFF", 7, 8},
        {"' none", 7, 8},
    };
    for (const auto& c : cases) {
        CardKeys keys;
        keys.polynomialA = 7;
        keys.polynomialB = 8;
        ASSERT_EQ(parseCardKeys(c.text, keys), "") << c.text;
        EXPECT_EQ(keys.polynomialA, c.a) << c.text;
        EXPECT_EQ(keys.polynomialB, c.b) << c.text;
    }
}

TEST(CardKeyFile, RefusesErrorsAndKeepsWhatWasLoaded)
{
    const char* bad[] = {
        "DECLAREKEY 1 = 1",
        "DECLARE KEY 256 = 1",
        "DECLARE KEY 1 (4) = 1, 2, 3",
        "DECLARE KEY 1 (2, 16) = 1, 2",
        "DECLARE KEY 1 = &H100",
        "DECLARE KEY 1 (0) = 1",
        "DECLARE KEY 1 = 1 2",
        "DECLARE POLYNOMIALS = 1",
        "KEY 1 = 1",
        "DECLARE KEY 1 =",
        "DECLARE KEY 1 = 1,",
        "DECLARE SOMETHING = 1",
    };
    for (const char* text : bad) {
        CardKeys keys;
        // Several bad lines begin with a valid value, such as "1 2" and "1,". The preset 42 shows
        // that a failed parse stores nothing of what it had already read.
        keys.keys[1] = {42};
        EXPECT_NE(parseCardKeys(text, keys), "") << text;
        EXPECT_EQ(keys.keys[1], (std::vector<uint8_t>{42})) << text;
    }
    CardKeys keys;
    // After 250 spaces just "DECLA" fits within the limit, so a valid declaration becomes an
    // error.
    EXPECT_NE(parseCardKeys(std::string(250, ' ') + "DECLARE KEY 1 = 1", keys), "");  // cut at 255
    EXPECT_NE(readCardKeyFile("/nonexistent/keys.txt", keys), "");
}

TEST(CardAtr, BuildsAnswersTheExecutorAccepts)
{
    CardAtrSettings plain;
    CardAtrSettings t1;
    t1.t1 = true;
    t1.ifsc = 0xFE;
    CardAtrSettings offering;
    offering.offerT1 = true;
    offering.ta1 = 0x96;
    offering.ta2 = 0x00;
    offering.tc1 = 2;
    offering.wi = 50;
    offering.historical = "0123456789ABCDEFGH";  // cut to 15
    for (const CardAtrSettings& s : {plain, t1, offering}) {
        const Bytes atr = buildAtr(s);
        std::unique_ptr<Protocol> protocol;
        parseAtr(atr.data(), uint16_t(atr.size()), protocol, 0, true);
        EXPECT_EQ(protocol->protocolNumber, s.t1 ? 1 : 0);
        EXPECT_EQ(protocol->t1Offered, s.t1 || s.offerT1 ? 1 : 0);
        uint16_t length = uint16_t(atr.size());
        const uint8_t* historical = historicalBytes(atr.data(), length);
        // The count of historical bytes has four bits in an answer-to-reset, hence at most 15.
        EXPECT_EQ(std::string(historical, historical + length), s.historical.substr(0, 15));
    }
    const Bytes atr = buildAtr(offering);
    std::unique_ptr<Protocol> protocol;
    parseAtr(atr.data(), uint16_t(atr.size()), protocol, 0, true);
    // TA1 0x96 selects a clock factor of 512 and a divisor of 32: 3571200 * 32 / 512 = 223200
    // baud.
    EXPECT_EQ(protocol->baudRate, 32u * 3571200 / 512);
    EXPECT_EQ(protocol->waitingIntegerT0, 50);
    EXPECT_EQ(protocol->extraGuardTime, 2);
}

// Card-file commands straight to the card's command processor, as under T=1.
class CardFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests running at the same time apart; a folder left under
        // the same name is removed first.
        root = fs::temp_directory_path() / ("qv-card-files-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        card.atrSettings.t1 = true;
        // The card's folder lies one level below root, so a name that climbed out with ".." would
        // leave its trace in root, where the test can look and TearDown cleans up.
        card.setFileRoot(root / "card");
        card.reset();
    }
    void TearDown() override { fs::remove_all(root); }

    // The card's answer data: the file code, then the call's data.
    Bytes call(uint8_t p1, uint8_t p2, Bytes data, std::optional<uint8_t> le = 1)
    {
        Bytes command{0xC0, 0x18, p1, p2};
        // Without data the length byte is left out too: call(138, 1, {}) sends C0 18 8A 01 01, the
        // last byte being the expected length.
        if (!data.empty()) {
            command.push_back(uint8_t(data.size()));
            command.insert(command.end(), data.begin(), data.end());
        }
        if (le) command.push_back(*le);
        Bytes response = card.processCommand(command);
        // A failed file operation still ends with status 90; its error is the first data byte,
        // which callers compare.
        EXPECT_EQ(response[response.size() - 2], 0x90);
        response.resize(response.size() - 2);
        return response;
    }
    static Bytes name(const std::string& text)
    {
        Bytes bytes(text.begin(), text.end());
        bytes.push_back(0);
        return bytes;
    }
    uint8_t open(const std::string& file, uint8_t modeByte, uint16_t recordLength = 0)
    {
        // The record length goes high byte first, before the zero-terminated name.
        Bytes data{uint8_t(recordLength >> 8), uint8_t(recordLength)};
        const Bytes n = name(file);
        data.insert(data.end(), n.begin(), n.end());
        const Bytes answer = call(137, modeByte, data, 3);
        EXPECT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer[0], 0) << file;
        // The answer is the file code and two more bytes, the last of which is taken as the
        // handle.
        return answer.size() == 3 ? answer[2] : 0;
    }
    // Reads through the host's file system, so what the card wrote is checked without the card's
    // own reading code.
    std::string hostFile(const std::string& relative)
    {
        std::ifstream in(root / "card" / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    TessalineCard card;
};

TEST_F(CardFiles, DirectoriesAndNamesStayInsideTheFolder)
{
    EXPECT_EQ(call(128, 0, name("DOCS")), Bytes{0});
    EXPECT_EQ(call(130, 0, name("DOCS")), Bytes{0});
    EXPECT_EQ(call(131, 0, {}, 0), (Bytes{0, '\\', 'D', 'O', 'C', 'S'}));
    EXPECT_EQ(call(130, 0, name("..")), Bytes{0});
    EXPECT_EQ(call(131, 0, {}, 0), (Bytes{0, '\\'}));
    // The current directory is the top again here, so each ".." path climbs out; "DOCS/../../x"
    // goes down one level and up two.
    for (const char* escape : {"..", "../x", "DOCS/../../x", "\\..\\x", "C:x"})
        EXPECT_EQ(call(128, 0, name(escape)), Bytes{4}) << escape;
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(call(128, 0, name("/DOCS/SUB")), Bytes{0});
    EXPECT_TRUE(fs::is_directory(root / "card" / "DOCS" / "SUB"));

    // The name holds no "..", but the link leads to the host's root, so checking the text of the
    // name alone would not stop it.
    fs::create_symlink("/", root / "card" / "LINK");
    EXPECT_EQ(call(128, 0, name("LINK/tmpdir")), Bytes{14});
}

TEST_F(CardFiles, TextFileWrittenAndReadBack)
{
    uint8_t h = open("A.TXT", 0x48);  // output, write access
    EXPECT_EQ(h, 1);
    EXPECT_EQ(call(162, h, {'a', 'b', '\n', 'c'}), Bytes{0});
    EXPECT_EQ(call(165, h, {0, 5}), Bytes{0});  // tab to column 5 from column 2
    EXPECT_EQ(call(165, h, {0, 0}), Bytes{0});  // column 0 counts as 1: a line end
    EXPECT_EQ(call(162, h, {0x05, 0x02, 'h', 'i'}), Bytes{0});
    EXPECT_EQ(call(162, h, {0x02, 0xFF, 0xFF}), Bytes{0});
    EXPECT_EQ(call(138, h, {}), Bytes{0});
    // The explicit length 15 counts 8 bytes of text and line ends, 4 for the "hi" item and 3 for
    // the number.
    EXPECT_EQ(hostFile("A.TXT"), std::string("ab\nc   \n\x05\x02hi\x02\xFF\xFF", 15));
    EXPECT_EQ(call(138, h, {}), Bytes{5});  // no longer open

    h = open("A.TXT", 0x34);  // input, read access
    EXPECT_EQ(call(156, h, {}, 0), (Bytes{0, 'a', 'b'}));
    // Here the length 4 counts characters without the file code. They use up the line except for
    // its end, which is why the next line read is empty.
    EXPECT_EQ(call(151, h, {}, 4), (Bytes{0, 'c', ' ', ' ', ' '}));
    EXPECT_EQ(call(156, h, {}, 0), Bytes{0});  // an empty line
    EXPECT_EQ(call(154, h, {}, 0), (Bytes{0, 'h', 'i'}));
    // The item was written as two bytes, FF FF, and comes back widened to four with its sign kept.
    EXPECT_EQ(call(152, h, {}, 5), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(call(144, h, {}, 3), (Bytes{0, 0xFF, 0xFF}));
    EXPECT_EQ(call(152, h, {}, 5), Bytes{8});  // end of file
    EXPECT_EQ(call(162, h, {'x'}), Bytes{12});  // read-only
    EXPECT_EQ(call(139, 0, {}), Bytes{0});
    EXPECT_EQ(call(144, h, {}, 3), Bytes{5});
}

TEST_F(CardFiles, BinaryAndRandomBlocks)
{
    uint8_t h = open("B.BIN", 0x2C);  // binary, read and write
    EXPECT_EQ(call(147, h, {1, 2, 3, 4, 5}), Bytes{0});
    EXPECT_EQ(call(141, h, {}, 5), (Bytes{0, 0, 0, 0, 5}));
    // Positions count from 1: two bytes from position 2 are 2 and 3, and the position is then 4.
    EXPECT_EQ(call(146, h, {0, 0, 0, 2}, 2), (Bytes{0, 2, 3}));
    EXPECT_EQ(call(142, h, {}, 5), (Bytes{0, 0, 0, 0, 4}));
    // Position 9 in a file of 5 bytes: bytes 6 to 8 become zero and the 9 follows.
    EXPECT_EQ(call(148, h, {0, 0, 0, 9, 9}), Bytes{0});  // beyond the end: extended with zeros
    EXPECT_EQ(hostFile("B.BIN"), std::string("\1\2\3\4\5\0\0\0\x09", 9));
    EXPECT_EQ(call(143, h, {0, 0, 0, 0}), Bytes{7});
    EXPECT_EQ(call(143, h, {0x7F, 0xFF, 0xFF, 0xFF}), Bytes{7});  // more than a card holds
    EXPECT_EQ(call(162, h, {'x'}), Bytes{11});  // text call on a binary file

    h = open("R.DAT", 0x5C, 4);  // random, record length 4
    EXPECT_EQ(call(147, h, {'X', 'Y', 'Z'}), Bytes{0});
    // Five bytes do not fit a record of 4. The refused write uses up no record, so 'Q' becomes
    // record 2.
    EXPECT_EQ(call(147, h, {'1', '2', '3', '4', '5'}), Bytes{9});
    EXPECT_EQ(call(147, h, {'Q'}), Bytes{0});
    EXPECT_EQ(call(143, h, {0, 0, 0, 1}), Bytes{0});
    EXPECT_EQ(call(145, h, {}, 2), (Bytes{0, 'X', 'Y'}));
    EXPECT_EQ(call(145, h, {}, 1), (Bytes{0, 'Q'}));  // each read takes one whole record
    // In a random file the position counts records: after reading records 1 and 2 it is 3.
    EXPECT_EQ(call(142, h, {}, 5), (Bytes{0, 0, 0, 0, 3}));
}

// Under a 64 KB file-size limit (set in a child process, so that it stays there) the card
// answers write error 9 both when the zeros before a far position cannot be stored and when
// a block cannot; a write the disk refused was once answered as done.
TEST_F(CardFiles, WritesTheDiskRefusesAreWriteErrors)
{
    const uint8_t padded = open("P.BIN", 0x2C), written = open("W.BIN", 0x2C);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        int seen = 0;
        if (call(143, padded, {0, 0x10, 0, 1}) == Bytes{9}) seen |= 1;  // 1 MB of zeros
        if (call(143, written, {0, 0, 0xFF, 0x79}) == Bytes{0}) seen |= 2;  // 65,400 fit
        if (call(147, written, Bytes(250, 'y')) == Bytes{9}) seen |= 4;
        _exit(seen);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_LE(fs::file_size(root / "card" / "P.BIN"), 65536u);
}

TEST_F(CardFiles, ListingRenamingDeletingAndInfo)
{
    open("ONE.TXT", 0x48);
    open("TWO.TXT", 0x48);
    open("THREE.DAT", 0x48);
    EXPECT_EQ(call(132, 0, name("*.TXT"), 3), (Bytes{0, 0, 2}));
    // The second match of "T*" is TWO.TXT, as in name order; in the order of creation it would be
    // THREE.DAT.
    EXPECT_EQ(call(133, 0, Bytes{0, 2, 'T', '*', 0}, 0), (Bytes{0, 'T', 'W', 'O', '.', 'T', 'X', 'T'}));
    EXPECT_EQ(call(133, 0, Bytes{0, 3, 'T', '*', 0}, 0), Bytes{3});
    // The first byte is the length of the old name, which ends where the new, zero-terminated one
    // begins.
    EXPECT_EQ(call(135, 0, Bytes{7, 'O', 'N', 'E', '.', 'T', 'X', 'T', 'U', '.', 'T', 'X', 'T', 0}), Bytes{0});
    EXPECT_TRUE(fs::exists(root / "card" / "U.TXT"));
    EXPECT_EQ(call(134, 0, name("U.TXT")), Bytes{0});
    EXPECT_EQ(call(134, 0, name("U.TXT")), Bytes{4});
    EXPECT_EQ(call(169, 0, name("TWO.TXT"), 3), (Bytes{0, 0, 0x20}));
    EXPECT_EQ(call(168, 0, name("TWO.TXT"), 8), (Bytes{0, 0, 0, 0, 0, 0x20, 0, 0}));
    EXPECT_EQ(call(167, 0x10, Bytes{1, 2, 'N', 'E', 'W', 0}), Bytes{0});
    EXPECT_TRUE(fs::exists(root / "card" / "NEW"));
}

// '*' any run, '?' any one character, case ignored. A pattern of many stars that fails
// must fail at once: the matcher once went back to every star in turn (found by fuzzing,
// the listing call hung).
TEST_F(CardFiles, NamePatterns)
{
    open("ONE.TXT", 0x48);
    open("TWO.TXT", 0x48);
    open("THREE.DAT", 0x48);
    // The three names all end in T and none in Q, so the last two patterns try the long run of
    // stars once failing and once matching. "*." finds nothing because the dot has to match a dot
    // at the end.
    const std::pair<std::string, uint8_t> cases[] = {
        {"*.TXT", 2},
        {"t?o.txt", 1},
        {"*E*", 2},
        {"T*T", 2},
        {"**.*T", 3},
        {"*", 3},
        {"?", 0},
        {"ONE.TXT?", 0},
        {"*.", 0},
        {"*.TXT*", 2},
        {std::string(60, '*') + "Q", 0},
        {std::string(60, '*') + "T", 3},
    };
    for (const auto& [pattern, count] : cases)
        EXPECT_EQ(call(132, 0, name(pattern), 3), (Bytes{0, 0, count})) << pattern;
}

TEST_F(CardFiles, OpenErrors)
{
    // Opening for input does not create a missing file.
    EXPECT_EQ(call(137, 0x34, Bytes{0, 0, 'N', 'O', 0}, 3), Bytes{4});
    // The same missing file gives 11 with this mode byte, so the mode is refused ahead of the
    // name.
    EXPECT_EQ(call(137, 0x74, Bytes{0, 0, 'N', 'O', 0}, 3), Bytes{11});
    // The handles are not closed, so these files take all 16 places and the next open fails with
    // 24.
    for (int i = 0; i < 16; ++i)
        open(std::string("F").append(std::to_string(i)), 0x48);  // not "F" + ...: a false -Wrestrict at -O3 (GCC 12)
    EXPECT_EQ(call(137, 0x48, Bytes{0, 0, 'Z', 0}, 3), Bytes{24});
}

TEST(CardWithoutFiles, RefusesTheFileCommand)
{
    TessalineCard card;
    // This asks for the current directory on a card with no file root. The refusal is the status
    // word itself, so the fixture's call, which expects 90, would not do here.
    EXPECT_EQ(card.processCommand({0xC0, 0x18, 131, 0, 0}), (Bytes{0x6D, 0x00}));
}

// The hex framing of the framed reader devices, both ways.
TEST(HexFraming, DigitsBothWays)
{
    Bytes characters;
    appendHexDigits(characters, {0x01, 0xAF, 0x60});
    EXPECT_EQ(std::string(characters.begin(), characters.end()), "01AF60");
    EXPECT_EQ(bytesOfHexDigits(characters, false), (Bytes{0x01, 0xAF, 0x60}));
    EXPECT_EQ(exclusiveOr({0x01, 0xAF, 0x60}), 0x01 ^ 0xAF ^ 0x60);

    const struct {
        const char* text;
        bool lowerCaseToo;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", false, Bytes{}},        {"0a", true, Bytes{0x0A}},  {"0a", false, std::nullopt},
        {"0A1", true, std::nullopt}, {"0G", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytesOfHexDigits(Bytes(c.text, c.text + std::strlen(c.text)), c.lowerCaseToo), c.bytes) << c.text;
}

}  // namespace

}  // namespace tessaline
