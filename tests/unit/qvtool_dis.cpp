// The disassembler: its output is assembler input that gives back the same image.
#include <gtest/gtest.h>

#include <random>

#include "tests/unit/qvtool_support.h"

namespace tessaline {

using qvtest::readBytes;
using qvtest::runTool;
using qvtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// One trip through both tools. same becomes true only when dis and asm both succeed and the two
// images match, so checking it alone covers a failed run too; listing then explains the failure.
struct RoundTrip {
    std::string listing;  // the disassembly, or the tool's messages
    bool same = false;
};

// dis IMAGE, then asm of the listing: the second image must equal the first byte for byte.
RoundTrip roundTrip(const std::string& image, const TempDir& dir)
{
    RoundTrip r;
    auto dis = runTool("dis " + image + " -o " + dir.file("listing.qvs"));
    if (dis.exitCode != 0) {
        r.listing = "dis failed: " + dis.output;
        return r;
    }
    // Read before the assembler runs, so that a listing it rejects is still in the failure
    // message, followed by the assembler's own output.
    Bytes listing = readBytes(dir.file("listing.qvs"));
    r.listing.assign(listing.begin(), listing.end());
    auto again = runTool("asm " + dir.file("listing.qvs") + " -o " + dir.file("again.qvi"));
    if (again.exitCode != 0) {
        r.listing += "\nasm failed: " + again.output;
        return r;
    }
    r.same = readBytes(image) == readBytes(dir.file("again.qvi"));
    return r;
}

RoundTrip roundTripChunks(const std::vector<ImageChunk>& chunks, const TempDir& dir)
{
    qvtest::writeBytes(dir.file("image.qvi"), ImageContainer::build(chunks));
    return roundTrip(dir.file("image.qvi"), dir);
}

// The base that the tests alter by index: 0 VERS, 1 VMTP, 2 CODE, 3 DATA, 4 EEPR. Another order
// here would send those changes to the wrong chunks. DATA holds one record, counted by its byte 4.
std::vector<ImageChunk> standardChunks(const Bytes& code)
{
    // The code chunk opens with the entry word, low byte first; 0 starts the program at the first
    // byte of code. With code {0x54} the chunk is 00 00 54.
    Bytes codeChunk{0x00, 0x00};
    codeChunk.insert(codeChunk.end(), code.begin(), code.end());
    return {{"VERS", {4, 21, 4, 15}},
            {"VMTP", {0, 0}},
            {"CODE", codeChunk},
            {"DATA", {0x00, 0x02, 0x00, 0x10, 0x01, 0x00, 0x06, 0x02, 0x02, 0x00, 0x12, 0x34}},
            {"EEPR", {0xFE, 0x7F, 0x01, 0x80, 0x00, 0x00}}};
}

// Every program of the project's tests and the built-in program survives the round trip.
TEST(QvtoolDisassembler, RoundTripsEveryProgram)
{
    namespace fs = std::filesystem;
    TempDir dir;
    int programs = 0;
    for (const char* folder : {"/../programs", "/../../programs"}) {
        fs::path path = fs::path(QV_TEST_DATA + std::string(folder));
        // Either folder may be absent, so a missing one is skipped; the count checked after the
        // loops keeps the test from passing when neither gave a program.
        if (!fs::is_directory(path)) continue;
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.path().extension() != ".qvs") continue;
            auto assembled = runTool("asm " + entry.path().string() + " -o " + dir.file("first.qvi"));
            ASSERT_EQ(assembled.exitCode, 0) << entry.path() << "\n" << assembled.output;
            RoundTrip r = roundTrip(dir.file("first.qvi"), dir);
            EXPECT_TRUE(r.same) << entry.path() << "\n" << r.listing;
            ++programs;
        }
    }
    EXPECT_GT(programs, 0);
}

// Any code bytes at all: every byte decodes to an instruction or stays raw at the end.
TEST(QvtoolDisassembler, RoundTripsRandomCode)
{
    TempDir dir;
    // The fixed seed gives the same programs in each run, so the round number in a failure message
    // is enough to find the bytes again.
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; ++round) {
        Bytes code(size_t(random() % 600), 0);
        for (uint8_t& b : code) b = uint8_t(random());
        RoundTrip r = roundTripChunks(standardChunks(code), dir);
        ASSERT_TRUE(r.same) << "round " << round << "\n" << r.listing;
    }
}

TEST(QvtoolDisassembler, RoundTripsUnusualImages)
{
    TempDir dir;
    auto base = standardChunks({0x54});
    std::vector<std::pair<const char*, std::vector<ImageChunk>>> images;
    // Each case starts from a fresh copy of base and changes that copy, so the cases don't add up.
    // The auto parameter is needed because each lambda has a type of its own.
    auto with = [&](const char* what, auto change) {
        auto chunks = base;
        change(chunks);
        images.push_back({what, chunks});
    };
    // Byte 4 is the low byte of the record count; it goes from 1 to 2 while the chunk still ends
    // after the first record.
    with("data header promises two records, holds one", [](auto& c) { c[3].data[4] = 2; });
    with("bytes after the last record", [](auto& c) { c[3].data.push_back(0); });
    // Six bytes come before the first record, so a chunk of five ends in the middle of the count.
    with("data chunk of 5 bytes", [](auto& c) { c[3].data.resize(5); });
    with("empty eeprom chunk", [](auto& c) { c[4].data.clear(); });
    with("version chunk of 3 bytes", [](auto& c) { c[0].data.resize(3); });
    with("unusual versions", [](auto& c) { c[0].data = {5, 0, 4, 22}; });
    with("machine type 00 01", [](auto& c) { c[1].data = {0, 1}; });
    with("machine type of 3 bytes", [](auto& c) { c[1].data = {0, 0, 0}; });
    with("code chunk of one byte", [](auto& c) { c[2].data = {7}; });
    with("code chunk with only the entry word", [](auto& c) { c[2].data = {0x34, 0x12}; });
    // The entry word is 1, the second byte of code, behind 0x0E, so an entry label would fall
    // between two lines of the listing.
    with("entry point inside an instruction", [](auto& c) { c[2].data = {0x01, 0x00, 0x0E, 0x54, 0x54}; });
    with("no code chunk", [](auto& c) { c.erase(c.begin() + 2); });
    with("no version and no eeprom chunk", [](auto& c) {
        c.pop_back();
        c.erase(c.begin());
    });
    with("extra chunks", [](auto& c) {
        c.push_back({"XTRA", {1, 2, 3}});
        c.push_back({"a-b", {}});
    });
    with("truncated system call", [](auto& c) { c[2].data = {0, 0, 0x06, 0xC0}; });
    with("truncated inline data", [](auto& c) { c[2].data = {0, 0, 0x6F, 0x70, 0x00, 0x05, 0x41}; });
    with("inline text with quote and backslash", [](auto& c) { c[2].data = {0, 0, 0x70, 0x02, 0x03, '"', '\\', 'x'}; });
    with("jump before the start of code", [](auto& c) { c[2].data = {0, 0, 0x49, 0x80}; });
    for (const auto& [what, chunks] : images) {
        RoundTrip r = roundTripChunks(chunks, dir);
        EXPECT_TRUE(r.same) << what << "\n" << r.listing;
    }
}

// Found by fuzzing: an extra chunk named "C;DE" came out as ".chunk C;DE", which the
// assembler reads as ".chunk C" and a comment. Such a chunk is left out, with a note.
TEST(QvtoolDisassembler, LeavesOutAnExtraChunkASourceCannotHold)
{
    // A ';' starts a comment; a leading ':' makes ".chunk" a label; a source gives each
    // chunk once, so the second of two extra chunks of one name goes.
    const struct {
        std::vector<ImageChunk> extra;
        std::vector<ImageChunk> kept;
        const char* note;
    } cases[] = {
        {{{"C;DE", {1, 2}}}, {}, "; an extra chunk of 2 bytes is left out: its name cannot be written in a source"},
        {{{":ERS", {1, 2}}}, {}, "; an extra chunk of 2 bytes is left out: its name cannot be written in a source"},
        {{{"C_DE", {1, 2}}, {"C_DE", {3, 4, 5}}},
         {{"C_DE", {1, 2}}},
         "; a second C_DE chunk (3 bytes) is left out: a source gives each chunk once"},
    };
    for (const auto& c : cases) {
        // A folder for each case: again.qvi is read below without a look at same, and a file left
        // by an earlier case could hide a failed run.
        TempDir dir;
        auto chunks = standardChunks({0x54});
        auto given = chunks;
        given.insert(given.end(), c.extra.begin(), c.extra.end());
        RoundTrip r = roundTripChunks(given, dir);
        EXPECT_NE(r.listing.find(c.note), std::string::npos) << c.extra[0].name << "\n" << r.listing;
        // Both sides are truth values: a .chunk line must appear exactly when some extra chunk is
        // kept. The notes say chunk without the dot, so they don't match.
        EXPECT_EQ(r.listing.find(".chunk ") == std::string::npos, c.kept.empty()) << r.listing;
        auto want = chunks;
        want.insert(want.end(), c.kept.begin(), c.kept.end());
        // The result is held against the standard chunks plus the kept ones; same is no use here,
        // since the image given holds chunks that must go.
        EXPECT_EQ(readBytes(dir.file("again.qvi")), ImageContainer::build(want)) << c.extra[0].name << "\n"
                                                                                 << r.listing;
    }
}

TEST(QvtoolDisassembler, ListsHeaderLabelsAndSystemNames)
{
    TempDir dir;
    // The source names its labels, but the listing names them by code offset: proc at 0 becomes
    // L0000, and main, behind the three bytes of enter 2 and ret, becomes L0003.
    qvtest::writeText(dir.file("p.qvs"),
                      ".entry main\nproc: enter 2\nret\nmain: call proc\nstwa ErrorHandler\n"
                      "sys openFile, 0x34\nlib md5Library, 2\nsys 85\nloop: jnz loop\n");
    ASSERT_EQ(runTool("asm " + dir.file("p.qvs") + " -o " + dir.file("p.qvi")).exitCode, 0);
    auto dis = runTool("dis " + dir.file("p.qvi"));
    ASSERT_EQ(dis.exitCode, 0) << dis.output;
    // The version and area lines have no counterpart in the source above; they show values the
    // assembler filled in.
    for (const char* expected : {"image version 4.21, needs executor 4.15", ".area DATA, 0x0200, 0x6E00",
                                 ".entry L0003", "L0000:\n    enter 2", "call L0000", "stwa ErrorHandler",
                                 "sys openFile, 0x34", "lib md5Library, 2", "sys 85", "L0011:\n    jnz L0011"})
        EXPECT_NE(dis.output.find(expected), std::string::npos) << expected << "\n" << dis.output;

    qvtest::writeText(dir.file("plain.txt"), "no image here");
    auto notImage = runTool("dis " + dir.file("plain.txt"));
    EXPECT_EQ(notImage.exitCode, 2);
    EXPECT_NE(notImage.output.find("is not an image file"), std::string::npos) << notImage.output;
}

}  // namespace

}  // namespace tessaline
