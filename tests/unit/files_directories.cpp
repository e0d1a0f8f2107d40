// Drives, directories, the directory list and its staleness, renaming, deleting and
// attributes of local files; the name rule that sends names to the card.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/StatusWords.h"
#include "files_fixture.h"
#include "platform/Files.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// The scratch directory is declared before the machine, so it is entered first and removed last,
// after the machine is gone. The plain relative names in the tests therefore resolve inside it.
// The helpers push the arguments in the order the calls expect and pop whatever the call leaves.
struct Directories : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    uint8_t nameCall(uint8_t call, const std::string& name)
    {
        m.pushText(name);
        return m.sys(call);
    }
    // The file error is dropped, so a test sees only the count. The cast lets a negative result
    // show as one.
    int dirCount(const std::string& pattern)
    {
        m.pushText(pattern);
        m.sys(132);
        return int16_t(m.popWord());
    }
    // Each lookup gets a fresh variable, so text from an earlier entry cannot pass for the result
    // of a failed call.
    std::string dirEntry(int n, const std::string& pattern, uint8_t* error = nullptr)
    {
        uint16_t target = m.newVariable();
        m.pushWord(uint16_t(n));
        m.pushText(pattern);
        m.pushVariable(target);
        uint8_t e = m.sys(133);
        if (error) *error = e;
        return m.textOf(target);
    }
    uint8_t rename(const std::string& from, const std::string& to)
    {
        m.pushText(from);
        m.pushText(to);
        return m.sys(135);
    }
    // The word is popped whether or not the call succeeds; left on the stack, it would disturb the
    // calls that follow.
    int attributes(const std::string& name, uint8_t* error = nullptr)
    {
        m.pushText(name);
        uint8_t e = m.sys(169);
        if (error) *error = e;
        return m.popWord();
    }
};

TEST_F(Directories, MakeChangeRemoveWithBothSeparators)
{
    EXPECT_EQ(nameCall(128, "one"), 0);
    EXPECT_EQ(nameCall(128, "one\\two"), 0);
    EXPECT_EQ(nameCall(128, "one"), FileError::otherFailure);  // exists already
    EXPECT_EQ(nameCall(128, "none/two"), FileError::notFound);
    // The drive letter is accepted and has no counterpart in the host path, as the check of the
    // current directory below shows.
    EXPECT_EQ(nameCall(130, "C:one\\two"), 0);
    uint16_t target = m.newVariable();
    // Here the target variable is pushed before the text, the reverse of dirEntry's order.
    m.pushVariable(target);
    m.pushText("");
    ASSERT_EQ(m.sys(131), 0);
    EXPECT_EQ(m.textOf(target), (scratch.path / "one" / "two").string());
    // Two levels up from one/two is the scratch directory again, which the relative names below
    // depend on.
    EXPECT_EQ(nameCall(130, "../.."), 0);
    EXPECT_EQ(nameCall(129, "one"), FileError::otherFailure);  // not empty
    EXPECT_EQ(nameCall(129, "one/two"), 0);
    EXPECT_EQ(nameCall(129, "one/two"), FileError::notFound);
    EXPECT_EQ(nameCall(134, "one"), FileError::accessDenied);  // a directory is not a file
    EXPECT_EQ(nameCall(134, "gone.txt"), FileError::notFound);
}

TEST_F(Directories, DrivesAreLettersOrTheCard)
{
    uint16_t target = m.newVariable();
    auto current = [&] {
        m.pushVariable(target);
        m.sys(80);
        return m.textOf(target);
    };
    EXPECT_EQ(current(), "C");
    // The letter is stored in upper case and without its colon.
    EXPECT_EQ(nameCall(79, "d:"), 0);
    EXPECT_EQ(current(), "D");
    EXPECT_EQ(nameCall(79, "@"), 0);
    EXPECT_EQ(current(), "@");
    EXPECT_EQ(nameCall(79, ""), FileError::badDrive);
    EXPECT_EQ(nameCall(79, "1"), FileError::badDrive);
    // The two refused names have left the earlier selection alone.
    EXPECT_EQ(current(), "@");
    EXPECT_EQ(nameCall(79, "A"), 0);
    EXPECT_EQ(current(), "A");

    m.pushVariable(target);
    m.pushText("9");
    EXPECT_EQ(m.sys(131), FileError::badDrive);
    // The variable held "A" from the last lookup, so the failing call must have emptied it.
    EXPECT_EQ(m.textOf(target), "");
}

TEST_F(Directories, ListIsBuiltOnceUntilSomethingChanges)
{
    // The files are made out of alphabetical order, so the entries checked below show that the
    // list is sorted by name.
    for (const char* name : {"b.dat", "a.dat", "c.txt", ".hidden.dat"}) writeFileBytes(name, "");
    // Names with a leading dot count too; only c.txt is left out.
    EXPECT_EQ(dirCount("*.dat"), 3);
    EXPECT_EQ(dirEntry(1, "*.dat"), ".hidden.dat");
    EXPECT_EQ(dirEntry(3, "*.dat"), "b.dat");

    // A file made behind the list's back stays unseen while the list is fresh.
    writeFileBytes("d.dat", "");
    uint8_t error;
    // Entry 4 would be d.dat if the directory were searched again, so the error proves that the
    // old list of three is still in use.
    dirEntry(4, "*.dat", &error);
    EXPECT_EQ(error, FileError::badFileNumber);
    EXPECT_EQ(nameCall(134, "a.dat"), 0);  // deleting makes it stale
    // The new list is .hidden.dat, b.dat, d.dat: a.dat is gone and the file that went unseen
    // before is now third.
    EXPECT_EQ(dirEntry(3, "*.dat"), "d.dat");
    EXPECT_EQ(dirEntry(1, "*.DAT"), ".hidden.dat");  // another pattern is searched anew

    // Entries are numbered from 1, so 0 is refused like a number past the end.
    dirEntry(0, "*.dat", &error);
    EXPECT_EQ(error, FileError::badFileNumber);
    EXPECT_EQ(dirCount("nowhere/*"), 0);
}

// matchesPattern is called directly, so no files are needed. The rows pin down the odd cases:
// "*.*" also takes names without a dot, "*." takes only those, "?" needs exactly one character,
// and letter case does not count.
TEST_F(Directories, PatternsMatchAsTheFindServiceDoes)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.*", "README", true},  {"*.*", "a.b.c", true},     {"*.", "README", true},   {"*.", "a.txt", false},
        {"?.txt", "a.txt", true}, {"?.txt", "ab.txt", false}, {"*.TXT", "a.txt", true}, {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},  {"data", "DATA", true},     {"*", ".profile", true},  {"x?", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST_F(Directories, RenameMovesIntoADirectoryAndNeverReplaces)
{
    writeFileBytes("old.txt", "1");
    writeFileBytes("other.txt", "2");
    std::filesystem::create_directory("sub");
    // The failed attempts must leave old.txt where it is, because the successful move further down
    // still needs it.
    EXPECT_EQ(rename("old.txt", "other.txt"), FileError::renameDenied);
    EXPECT_EQ(rename("old.txt", ""), FileError::emptyName);
    EXPECT_EQ(rename("old.txt", "@:old.txt"), FileError::crossDevice);
    EXPECT_EQ(rename("gone.txt", "new.txt"), FileError::notFound);
    // A target that ends in a separator names a directory, and the file keeps its own name inside
    // it.
    EXPECT_EQ(rename("old.txt", "sub\\"), 0);
    EXPECT_EQ(fileBytes("sub/old.txt"), "1");
    EXPECT_EQ(rename("C:sub\\old.txt", "./"), 0);
    EXPECT_EQ(fileBytes("old.txt"), "1");
    // The text pushed is 251 characters, which a descriptor can hold; with old.txt placed in that
    // directory the path would be 250 + 1 + 7 = 258.
    EXPECT_EQ(rename("old.txt", std::string(250, 'n') + "/"), FileError::pathTooLong);
}

TEST_F(Directories, AttributesFollowTheFileMode)
{
    writeFileBytes("plain.txt", "");
    writeFileBytes(".hidden", "");
    std::filesystem::create_directory("dir");
    EXPECT_EQ(attributes("plain.txt"), 0x20);
    // 0x22 is the 0x20 of a plain file plus 0x02 for the leading dot.
    EXPECT_EQ(attributes(".hidden"), 0x22);
    EXPECT_EQ(attributes("dir"), 0x10);
    uint8_t error;
    attributes("gone", &error);
    EXPECT_EQ(error, FileError::notFound);

    m.pushText("plain.txt");
    m.pushWord(0x01);
    ASSERT_EQ(m.sys(170), 0);
    // Only 0x01 was set, yet 0x21 is read back: 0x20 is reported for a plain file in any case.
    EXPECT_EQ(attributes("plain.txt"), 0x21);
    struct stat info;
    ASSERT_EQ(stat("plain.txt", &info), 0);
    // Read-only is kept in the file mode, with the write bits of owner, group and others all
    // cleared.
    EXPECT_EQ(info.st_mode & 0222, 0u);
    m.pushText("plain.txt");
    // A value without bit 0x01 makes the file writable again.
    m.pushWord(0x20);
    ASSERT_EQ(m.sys(170), 0);
    EXPECT_EQ(attributes("plain.txt"), 0x20);
    m.pushText("gone");
    m.pushWord(0);
    EXPECT_EQ(m.sys(170), FileError::notFound);
}

TEST_F(Directories, CardNamesGoToTheCard)
{
    // ComPort 0 names no reader: the card forms fail with the manager's status.
    EXPECT_EQ(nameCall(128, "@:DATA"), FileError::cardCommandFailed);
    EXPECT_EQ(m.sysWord(SysVar::SW1), swInvalidComPort);
    EXPECT_FALSE(std::filesystem::exists("@:DATA"));
    EXPECT_FALSE(std::filesystem::exists("DATA"));

    // With the card drive selected, a name without a prefix goes to the card as well.
    EXPECT_EQ(nameCall(79, "@"), 0);
    m.clearFileError();
    EXPECT_EQ(nameCall(128, "DATA"), FileError::cardCommandFailed);
    EXPECT_EQ(nameCall(128, "C:DATA"), 0);  // a drive letter is local whatever is selected
    EXPECT_TRUE(std::filesystem::is_directory("DATA"));

    m.pushText("C:DATA");
    m.pushWord(0);
    EXPECT_EQ(m.sys(170), 0);
    m.pushText("@:DATA");
    m.pushWord(0);
    // The two attribute calls are split by where the file lives: 170 refuses card names, and 168
    // below refuses local ones.
    EXPECT_EQ(m.sys(170), FileError::notForCardFiles);
    m.pushText("C:DATA");
    m.pushWord(0x1800);
    EXPECT_EQ(m.sys(168), FileError::cardFilesOnly);
}

}  // namespace

}  // namespace tessaline
