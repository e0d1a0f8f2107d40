// Command-line parameters: response files (comments, quotes, nesting, directories of
// the enclosing file, long lines, self-reference) and what reaches Param and ParamCount.
#include <gtest/gtest.h>

#include "app/CommandLine.h"
#include "platform/Files.h"
#include "files_fixture.h"

namespace tessaline {

namespace {

// The loop ends when the reader has no argument left. An empty string is still an argument, so it
// is collected and does not end the loop.
std::vector<std::string> expand(std::vector<std::string> arguments)
{
    ArgumentReader reader(std::move(arguments));
    std::vector<std::string> out;
    while (std::optional<std::string> a = reader.nextArgument(true)) out.push_back(*a);
    return out;
}

// Gives the message of the fatal error, or an empty string if the expansion succeeds. Other
// exceptions pass through and fail the test.
std::string fatalOf(std::vector<std::string> arguments)
{
    try {
        expand(std::move(arguments));
    } catch (const FatalError& e) {
        return e.what();
    }
    return "";
}

using Args = std::vector<std::string>;

struct ResponseFiles : ::testing::Test {
    ScratchDirectory scratch;
};

TEST_F(ResponseFiles, LinesCommentsAndQuotes)
{
    // Comment lines, empty lines and a lone @ give nothing, and blanks around a quoted text are
    // dropped while those inside stay. Quotes also make \"@z\" plain text and let \"\" stand for
    // an empty argument; a doubled @ stands for one.
    writeFileBytes("list", "x\n' a comment\n\n   \ny\r\n\"@z\"\n  \" spaced \"  \n\"\"\n@@w\n@\n");
    EXPECT_EQ(expand({"a", "@list", "b"}), (Args{"a", "x", "y", "@z", " spaced ", "", "@w", "b"}));
    EXPECT_EQ(expand({"@@z", "@", "@ list"}).front(), "@z");
    EXPECT_EQ(expand({"@", "@  "}), Args{});
    EXPECT_EQ(expand({}), Args{});
}

TEST_F(ResponseFiles, InnerNamesLookBesideTheEnclosingFileFirst)
{
    std::filesystem::create_directory("sub");
    // inner.txt exists in both directories, and the one beside list.txt must win. other.txt exists
    // only outside sub, so it shows the fallback.
    writeFileBytes("sub/list.txt", "@inner.txt\n@other.txt\n");
    writeFileBytes("sub/inner.txt", "beside\n");
    writeFileBytes("inner.txt", "current\n");
    writeFileBytes("other.txt", "fallback\n");
    EXPECT_EQ(expand({"@sub/list.txt"}), (Args{"beside", "fallback"}));
    // Names in the DOS manner reach the same file: backslashes separate directories, and a drive
    // letter is ignored.
    EXPECT_EQ(expand({"@sub\\list.txt"}), (Args{"beside", "fallback"}));
    EXPECT_EQ(expand({"@C:sub\\list.txt"}), (Args{"beside", "fallback"}));
}

// A piece holds 269 characters, so 300 arrive as 269 + 31. A line of exactly 269 gives one piece
// with no empty one after it, which makes four arguments with the c.
TEST_F(ResponseFiles, LongLinesArriveInPieces)
{
    writeFileBytes("long", std::string(300, 'a') + "\n" + std::string(269, 'b') + "\nc\n");
    Args out = expand({"@long"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].size(), 269u);
    EXPECT_EQ(out[1].size(), 31u);
    EXPECT_EQ(out[2].size(), 269u);
    EXPECT_EQ(out[3], "c");
}

TEST_F(ResponseFiles, NestingIsLimited)
{
    // Appended rather than "@r" + text: GCC 12 at -O3 reports a false overlap (-Wrestrict)
    // in the inlined insert of the literal in front of a temporary string.
    auto name = [](const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); };
    // r1 to r15 each name the next file, and r16 ends the chain with a plain word.
    for (int i = 1; i < 16; ++i) writeFileBytes(name("r", i), name("@r", i + 1).append("\n"));
    writeFileBytes("r16", "deep\n");
    EXPECT_EQ(expand({"@r1"}), Args{"deep"});  // 16 files open at once
    writeFileBytes("r16", "@r17\n");
    writeFileBytes("r17", "deeper\n");
    EXPECT_EQ(fatalOf({"@r1"}), "\"@r17\": response files nested too deeply");
    // A file naming itself gets no message of its own; it runs into the same nesting limit.
    writeFileBytes("self", "one\n@self\n");
    EXPECT_EQ(fatalOf({"@self"}), "\"@self\": response files nested too deeply");
}

TEST_F(ResponseFiles, Failures)
{
    EXPECT_EQ(fatalOf({"@missing"}), "\"@missing\": file \"missing\" not found");
    std::filesystem::create_directory("folder");
    EXPECT_EQ(fatalOf({"@folder"}), "\"@folder\": file \"folder\" not found");
    writeFileBytes("quote", "\"open\r\n");
    EXPECT_EQ(fatalOf({"@quote"}), "\"open: matching quote expected at end of line");
    writeFileBytes("lone", "\"\n");
    EXPECT_EQ(fatalOf({"@lone"}), "\": matching quote expected at end of line");
    const std::string longName(261, 'n');
    EXPECT_EQ(fatalOf({"@" + longName}), std::string(40, 'n') + "...: filename too long");
    // Only a regular file is read, and that up to 16 MB; control bytes in a name are
    // shown escaped.
    EXPECT_EQ(fatalOf({"@/dev/zero"}), "\"@/dev/zero\": file \"/dev/zero\" not found");
    writeFileBytes("huge", "");
    std::filesystem::resize_file("huge", textInputLimit + 1);
    EXPECT_EQ(fatalOf({"@huge"}), "\"@huge\": file too large");
    EXPECT_EQ(fatalOf({"@a\x1b[2Jb"}), "\"@a\\x1B[2Jb\": file \"a\\x1B[2Jb\" not found");
}

TEST(Parameters, StoredAsHeapStringsInParam)
{
    FileMachine m;
    ArgumentReader reader({"one", "", std::string(300, 'p')});
    storeParameters(m, reader);
    EXPECT_EQ(m.sysByte(SysVar::ParamCount), 3);
    // The first word of the descriptor locates the array. The words at offsets 4 and 6 hold 1 and
    // 3 for three parameters.
    const uint16_t descriptor = uint16_t(m.ramStart + SysVar::Param);
    EXPECT_EQ(m.readWordAt(uint16_t(descriptor + 4)), 1);
    EXPECT_EQ(m.readWordAt(uint16_t(descriptor + 6)), 3);
    const uint16_t handles = m.readWordAt(descriptor);
    // The array holds one word per parameter, the address of a length byte with the text behind
    // it. Parameter 2 is thus found through the word at handles + 4.
    auto parameter = [&](int i) {
        uint16_t handle = m.readWordAt(uint16_t(handles + 2 * i));
        return std::string(reinterpret_cast<const char*>(m.dataMemory + handle + 1), m.readByteAt(handle));
    };
    EXPECT_EQ(parameter(0), "one");
    EXPECT_EQ(parameter(1), "");
    EXPECT_EQ(parameter(2), std::string(254, 'p'));  // cut to the longest string
}

// With no parameters nothing is allocated: the descriptor's first word stays 0 and must not be
// followed as an address.
TEST(Parameters, NoneLeaveParamUnallocated)
{
    FileMachine m;
    ArgumentReader reader({});
    storeParameters(m, reader);
    EXPECT_EQ(m.sysByte(SysVar::ParamCount), 0);
    EXPECT_EQ(m.readWordAt(uint16_t(m.ramStart + SysVar::Param)), 0);
}

}  // namespace

}  // namespace tessaline
