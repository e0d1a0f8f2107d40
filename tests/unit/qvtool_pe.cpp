// Windows executables as image sources: qvtool bind, dis and run take the chunks from the
// QVIR resources of PE32 and PE32+ files that the test writes itself, and refuse damaged
// files with a message and exit status 1.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "image/PeReader.h"
#include "tests/unit/qvtool_support.h"

namespace tessaline {

using qvtest::readBytes;
using qvtest::runTool;
using qvtest::TempDir;
using qvtest::writeBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds small Windows executables in memory, writes them to a temporary folder and hands them to
// the tool, or straight to PeReader, to see which chunks or errors come out. PeFile lays out a
// valid file and keeps the offsets of its vulnerable fields; a test then overwrites some of them
// with put16 and put32 before the bytes are written. Good files must give the same result as the
// image container built from these chunks, and damaged ones a message that names the bad place.
// The last test runs an assembled program from both kinds of input.
const std::vector<ImageChunk> endProgram = {{"VERS", {4, 21, 4, 15}},
                                            {"VMTP", {0, 0}},
                                            {"CODE", {0, 0, 0x54}},
                                            {"DATA", {0x00, 0x02, 0x00, 0x10, 0x00, 0x00}},
                                            {"EEPR", {0x00, 0x80, 0x00, 0x10, 0x00, 0x00}}};

// Stores the low 16 bits of v, low byte first, and drops the rest. The buffer is not grown, so at
// + 1 must already lie inside it.
void put16(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Same order and same precondition as put16, for four bytes.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A minimal executable: DOS header, PE header, one .rsrc section holding the resource tree
// type -> name -> language -> data. The root also holds a numeric type (16, version
// information) with an empty directory, as compilers write it. Every place a test
// damages is recorded as a file offset.
struct PeFile {
    // The section has one address in memory and another in the file. An RVA turns into a file
    // offset by subtracting 0x1000 and adding 0x200, so RVA 0x1174 is found at 0x374.
    static constexpr uint32_t sectionRva = 0x1000;
    static constexpr size_t sectionAt = 0x200;

    Bytes bytes;
    // These are offsets into bytes, whereas the offsets stored within the resource tree count from
    // the start of the section. A test that writes a tree offset has to subtract sectionAt first.
    size_t optionalAt = 0, sectionHeaderAt = 0, resourceDirectoryAt = 0;
    size_t typeEntryAt = 0;  // root entry of type QVIR
    size_t namesAt = 0;  // the QVIR directory
    // The three maps are keyed by the name as passed in, including its case; nameAt also holds the
    // type name. Looking up an absent key would insert offset 0, which is the DOS header.
    std::map<std::string, size_t> nameAt;  // name strings
    std::map<std::string, size_t> languageEntryAt;
    std::map<std::string, size_t> dataEntryAt;

    // Plans the offsets of all parts first and writes them afterwards, because directories point
    // forward to strings and data whose places must be known by then. The type name is a parameter
    // so that a file can carry its chunks under another one.
    PeFile(bool plus, const std::vector<ImageChunk>& chunks, const std::string& type = "QVIR")
    {
        const size_t n = chunks.size();
        // The fixed part is 112 or 96 bytes, followed by 16 data directories of 8 bytes each: 112
        // + 128 = 240 and 96 + 128 = 224.
        const uint16_t optionalSize = plus ? 240 : 224;
        // Resource section layout, offsets from its start.
        size_t root = 0, empty = root + 16 + 2 * 8, names = empty + 16, languages = names + 16 + 8 * n;
        // A language directory takes 24 bytes, a header of 16 and one entry of 8, and a data entry
        // takes 16. With five chunks, names is at 48, languages at 104, entries at 224 and strings
        // at 304.
        size_t entries = languages + 24 * n, strings = entries + 16 * n;
        std::vector<std::string> allNames{type};
        for (const ImageChunk& c : chunks) allNames.push_back(c.name);
        std::vector<size_t> stringAt;
        size_t at = strings;
        for (const std::string& s : allNames) {
            stringAt.push_back(at);
            // A string is a 16-bit length followed by two bytes per character, with no terminator;
            // QVIR takes 10 bytes.
            at += 2 + 2 * s.size();
        }
        std::vector<size_t> dataAt;
        for (const ImageChunk& c : chunks) {
            // Rounds up to a multiple of 4. With the five chunks of endProgram, VMTP ends at 370
            // and CODE starts at 372.
            at = (at + 3) & ~size_t(3);
            dataAt.push_back(at);
            at += c.data.size();
        }
        // Rounds the section up to whole blocks of 512 bytes, as its raw size in the header must
        // cover the padding too: 390 bytes of content become 512 and the file 1024.
        size_t sectionSize = (at + 0x1FF) & ~size_t(0x1FF);

        // Starts from zeros, so that header fields which are not set below read as 0.
        bytes.assign(sectionAt + sectionSize, 0);
        bytes[0] = 'M';
        bytes[1] = 'Z';
        // The DOS header's field at 0x3C tells where the PE header starts. From there the
        // signature takes 4 bytes and the file header 20, which puts the optional header at 0x58.
        put32(bytes, 0x3C, 0x40);
        std::memcpy(&bytes[0x40], "PE\0\0", 4);
        put16(bytes, 0x44, plus ? 0x8664 : 0x14C);
        put16(bytes, 0x46, 1);  // sections
        put16(bytes, 0x54, optionalSize);
        optionalAt = 0x58;
        put16(bytes, optionalAt, plus ? 0x20B : 0x10B);
        size_t directories = optionalAt + (plus ? 112 : 96);
        // The count of data directories is the last field before the directories themselves, in
        // both formats.
        put32(bytes, directories - 4, 16);
        // Resources are the third data directory, index 2, with 8 bytes for each one before it.
        resourceDirectoryAt = directories + 2 * 8;
        put32(bytes, resourceDirectoryAt, sectionRva);
        put32(bytes, resourceDirectoryAt + 4, uint32_t(at));
        sectionHeaderAt = optionalAt + optionalSize;
        std::memcpy(&bytes[sectionHeaderAt], ".rsrc", 5);
        // The size in memory is the exact content; the size in the file, two fields further on, is
        // the padded one.
        put32(bytes, sectionHeaderAt + 8, uint32_t(at));
        put32(bytes, sectionHeaderAt + 12, sectionRva);
        put32(bytes, sectionHeaderAt + 16, uint32_t(sectionSize));
        put32(bytes, sectionHeaderAt + 20, sectionAt);

        const size_t s = sectionAt;
        put16(bytes, s + root + 12, 1);  // one named, one numeric entry
        put16(bytes, s + root + 14, 1);
        typeEntryAt = s + root + 16;
        // The top bit has a meaning in each half of an entry: in the first it marks a name offset
        // instead of a number, in the second a subdirectory instead of a data entry. Type 16 below
        // therefore stands without it.
        put32(bytes, typeEntryAt, 0x80000000u | uint32_t(stringAt[0]));
        put32(bytes, typeEntryAt + 4, 0x80000000u | uint32_t(names));
        put32(bytes, typeEntryAt + 8, 16);
        put32(bytes, typeEntryAt + 12, 0x80000000u | uint32_t(empty));
        namesAt = s + names;
        // The count at 12 is for named entries and the one at 14 for numeric ones; chunk names are
        // all of the first kind.
        put16(bytes, namesAt + 12, uint16_t(n));
        for (size_t i = 0; i < allNames.size(); ++i) {
            nameAt[allNames[i]] = s + stringAt[i];
            put16(bytes, s + stringAt[i], uint16_t(allNames[i].size()));
            for (size_t k = 0; k < allNames[i].size(); ++k)
                put16(bytes, s + stringAt[i] + 2 + 2 * k, uint8_t(allNames[i][k]));
        }
        for (size_t i = 0; i < n; ++i) {
            const std::string& name = chunks[i].name;
            // Index 0 of stringAt is the type name, so chunk i has its string at i + 1.
            put32(bytes, namesAt + 16 + 8 * i, 0x80000000u | uint32_t(stringAt[i + 1]));
            put32(bytes, namesAt + 20 + 8 * i, 0x80000000u | uint32_t(languages + 24 * i));
            size_t language = s + languages + 24 * i;
            put16(bytes, language + 14, 1);
            languageEntryAt[name] = language + 16;
            put32(bytes, language + 16, 0x409);
            // No top bit here, as this offset leads to a data entry and ends the descent.
            put32(bytes, language + 20, uint32_t(entries + 16 * i));
            dataEntryAt[name] = s + entries + 16 * i;
            // Unlike the offsets in the tree, a data entry gives its place as an RVA, so the
            // section's address is added.
            put32(bytes, dataEntryAt[name], sectionRva + uint32_t(dataAt[i]));
            put32(bytes, dataEntryAt[name] + 4, uint32_t(chunks[i].data.size()));
            std::copy(chunks[i].data.begin(), chunks[i].data.end(), bytes.begin() + std::ptrdiff_t(s + dataAt[i]));
        }
    }
};

// A file that holds no container gives an empty list, which expectChunks then reports as a wrong
// number of chunks.
std::vector<ImageChunk> chunksOfBound(const std::string& path)
{
    auto chunks = ImageContainer::parse(readBytes(path));
    return chunks ? *chunks : std::vector<ImageChunk>{};
}

// The size check has to come first because the loop indexes got by expected's size. When it fails
// it leaves only this helper, and the calling test goes on.
void expectChunks(const std::vector<ImageChunk>& got, const std::vector<ImageChunk>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(got[k].name, expected[k].name);
        EXPECT_EQ(got[k].data, expected[k].data) << expected[k].name;
    }
}

TEST(QvtoolExecutable, BindAndDisTakeTheChunksOfPe32AndPe32Plus)
{
    TempDir dir;
    writeBytes(dir.file("runner"), {'R'});
    writeBytes(dir.file("image.qvi"), ImageContainer::build(endProgram));
    std::string reference = runTool("dis " + dir.file("image.qvi")).output;
    // Keeps the newline itself; the comparison below cuts the other output at its first newline in
    // the same way, so the two stay aligned.
    reference.erase(0, reference.find('\n'));  // the first line names the input
    // The compiler's order is not the loader's, and names compare without regard to case.
    std::vector<ImageChunk> shuffled = {endProgram[4], endProgram[2], endProgram[0], endProgram[3], endProgram[1]};
    // Index 1 is the CODE chunk after the shuffle. The bound program must still list it as CODE
    // and in third place, so both spelling and order have to be restored on the way.
    shuffled[1].name = "code";
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        writeBytes(dir.file("program.exe"), PeFile(plus, shuffled).bytes);
        auto run = runTool("bind " + dir.file("program.exe") + " -o " + dir.file("program") + " --runner " +
                           dir.file("runner"));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        expectChunks(chunksOfBound(dir.file("program")), endProgram);
        run = runTool("dis " + dir.file("program.exe"));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output.substr(run.output.find('\n')), reference);
    }
}

// A chunk the executable lacks, or holds with size 0, is left out: the executor reports
// it with its own load error when the program starts.
TEST(QvtoolExecutable, MissingChunksAreTheExecutorsToReport)
{
    TempDir dir;
    std::vector<ImageChunk> chunks = endProgram;
    chunks.erase(chunks.begin() + 3);
    // Covers both ways of lacking a chunk in one file: DATA, index 3, has no entry at all, while
    // VERS has one with size 0.
    chunks[0].data.clear();
    writeBytes(dir.file("program.exe"), PeFile(false, chunks).bytes);
    auto run =
        runTool("run --runner " + std::string(QV_BIN_DIR) + "/qvrun-bare " + dir.file("program.exe") + " </dev/null");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Fatal error: " + dir.file("program.exe") + ": error in file"), std::string::npos)
        << run.output;
}

TEST(QvtoolExecutable, DamagedExecutablesAreClearErrors)
{
    using Damage = void (*)(PeFile&);
    // The damage is a plain function pointer, so the lambdas capture nothing and reach the places
    // to spoil through PeFile's recorded offsets. The messages are those for PE32 and are matched
    // as a part of the output, which lets some stop early, as "at RVA 0x1" does before the rest of
    // the address.
    struct Case {
        const char* what;
        Damage damage;
        const char* message;
    } cases[] = {
        {"DOS header cut short", [](PeFile& f) { f.bytes.resize(40); },
         "DOS header at offset 0x0 runs past the end of the file"},
        {"PE header past the end", [](PeFile& f) { put32(f.bytes, 0x3C, 0xFFFFFFF0u); },
         "PE header at offset 0xFFFFFFF0 runs past the end of the file"},
        {"no PE signature", [](PeFile& f) { f.bytes[0x41] = 'X'; }, "no PE signature at offset 0x40"},
        {"optional header cut short", [](PeFile& f) { f.bytes.resize(0x80); },
         "optional header of 224 bytes at offset 0x58 runs past the end of the file"},
        {"unknown optional header", [](PeFile& f) { put16(f.bytes, f.optionalAt, 0x107); },
         "optional header of unknown kind 0x107"},
        {"section table past the end", [](PeFile& f) { put16(f.bytes, 0x46, 0xFFFF); },
         "section table at offset 0x138 runs past the end of the file"},
        {"section data outside the file", [](PeFile& f) { put32(f.bytes, f.sectionHeaderAt + 20, 0x7FFFFFFF); },
         "section .rsrc lies outside the file"},
        {"file cut inside the section", [](PeFile& f) { f.bytes.resize(0x300); },
         "section .rsrc lies outside the file"},
        {"resources in no section", [](PeFile& f) { put32(f.bytes, f.resourceDirectoryAt, 0x9000); },
         "resource directory at RVA 0x9000 lies in no section's data"},
        {"no resources at all", [](PeFile& f) { put32(f.bytes, f.resourceDirectoryAt, 0); }, "carries no resources"},
        {"type directory loops to the root", [](PeFile& f) { put32(f.bytes, f.typeEntryAt + 4, 0x80000000u); },
         "resource directory loop: resource type QVIR leads back"},
        {"language entry loops to the names",
         [](PeFile& f) {
             // An entry counts from the start of the section, so the file offset is converted
             // back: with five chunks this stores 48 with the directory bit set.
             put32(f.bytes, f.languageEntryAt["CODE"] + 4, 0x80000000u | uint32_t(f.namesAt - PeFile::sectionAt));
         },
         "resource directory loop: resource CODE leads back"},
        {"language entry one level too deep",
         [](PeFile& f) { put32(f.bytes, f.languageEntryAt["CODE"] + 4, 0x80000000u | (16 + 2 * 8)); },
         "resource CODE nests deeper than type, name and language"},
        {"name entry where a directory belongs", [](PeFile& f) { put32(f.bytes, f.namesAt + 20, 0); },
         "resource VERS is a data entry where a directory belongs"},
        {"directory entries past the end", [](PeFile& f) { put16(f.bytes, f.namesAt + 12, 0xFFFF); },
         "resource directory with 65535 entries"},
        {"name of 0 characters", [](PeFile& f) { put16(f.bytes, f.nameAt["DATA"], 0); },
         "resource name of 0 characters"},
        {"name of 65535 characters", [](PeFile& f) { put16(f.bytes, f.nameAt["QVIR"], 0xFFFF); },
         "resource name of 65535 characters at offset"},
        {"name offset past the end", [](PeFile& f) { put32(f.bytes, f.typeEntryAt, 0xFFFFFFFFu); },
         "resource name at offset 0x7FFFFFFF runs past the end of the resource section"},
        {"data entry past the end", [](PeFile& f) { put32(f.bytes, f.languageEntryAt["EEPR"] + 4, 0x7FFFFFF0); },
         "resource EEPR's data entry at offset 0x7FFFFFF0 runs past the end of the resource section"},
        {"data size past the end", [](PeFile& f) { put32(f.bytes, f.dataEntryAt["CODE"] + 4, 0xFFFFFFFFu); },
         "resource CODE: 4294967295 bytes at RVA 0x1"},
        {"data in no section", [](PeFile& f) { put32(f.bytes, f.dataEntryAt["DATA"], 0x100); },
         "resource DATA at RVA 0x100 lies in no section's data"},
        {"no QVIR type", [](PeFile& f) { f.bytes[f.nameAt["QVIR"] + 2] = 'X'; }, "has no resources of type QVIR"},
    };
    TempDir dir;
    writeBytes(dir.file("runner"), {'R'});
    for (bool plus : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (plus ? " (PE32+)" : " (PE32)"));
            // A new file for each case, so that one kind of damage cannot hide or cause another.
            PeFile file(plus, endProgram);
            c.damage(file);
            std::string path = dir.file("damaged.exe");
            writeBytes(path, file.bytes);
            // The three commands must fail alike with status 1, while a faulty command line gives
            // 2.
            for (std::string command : {"bind " + path + " -o " + dir.file("out") + " --runner " + dir.file("runner"),
                                        "dis " + path, "run --runner " + dir.file("runner") + " " + path}) {
                auto run = runTool(command);
                EXPECT_EQ(run.exitCode, 1) << command << "\n" << run.output;
                std::string message = c.message;
                if (plus) {
                    // The PE32+ optional header is 16 bytes longer.
                    for (auto [from, to] : {std::pair{"224 bytes", "240 bytes"}, std::pair{"0x138", "0x148"}}) {
                        // Only messages that contain these numbers change. The section table
                        // follows the optional header, so it moves from 0x58 + 224 = 0x138 to 0x58
                        // + 240 = 0x148.
                        size_t at = message.find(from);
                        if (at != std::string::npos) message.replace(at, std::strlen(from), to);
                    }
                }
                EXPECT_NE(run.output.find("qvtool: " + path + ": " + message), std::string::npos) << command << "\n"
                                                                                                  << run.output;
            }
        }
    }
    // One check after all rounds is enough, as bind had the same output path in each of them and
    // nothing removes that file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// 1.18 MB that point 131,070 root entries (65,535 counted as named, 65,535 as numeric, all
// with the name bit) at one name of 65,535 characters: each name is read once, so the walk
// needs no more memory than the file holds and ends with the message for a missing type.
TEST(QvtoolExecutable, NamesSharedByManyEntriesAreReadOnce)
{
    PeFile file(false, endProgram);
    // The name comes directly behind the entries: 16 + 8 * 131070 = 0x100000. With its length word
    // and 131070 bytes of text the section ends at 0x120000, already a multiple of 512.
    const uint32_t entries = 2 * 0xFFFF, nameOffset = 16 + 8 * entries;
    const uint32_t sectionSize = (nameOffset + 2 + 2 * 0xFFFF + 0x1FF) & ~0x1FFu;
    // Cut back to the headers first, because growing alone would fill only the new part with zeros
    // and leave the old tree in place.
    file.bytes.resize(PeFile::sectionAt);
    file.bytes.resize(PeFile::sectionAt + sectionSize, 0);
    // The size in memory, the size in the file and the size of the resource directory have to
    // agree with the new section, or the file could be refused before its names are read.
    put32(file.bytes, file.sectionHeaderAt + 8, sectionSize);
    put32(file.bytes, file.sectionHeaderAt + 16, sectionSize);
    put32(file.bytes, file.resourceDirectoryAt + 4, sectionSize);
    const size_t root = PeFile::sectionAt;
    put16(file.bytes, root + 12, 0xFFFF);
    put16(file.bytes, root + 14, 0xFFFF);
    for (uint32_t i = 0; i < entries; ++i) {
        put32(file.bytes, root + 16 + 8 * i, 0x80000000u | nameOffset);
        // Offset 0 with the directory bit leads back to the root. The expected message is still
        // the one for a missing type, since no entry is named QVIR and none is to be followed.
        put32(file.bytes, root + 20 + 8 * i, 0x80000000u);
    }
    put16(file.bytes, root + nameOffset, 0xFFFF);
    for (uint32_t k = 0; k < 0xFFFF; ++k) put16(file.bytes, root + nameOffset + 2 + 2 * k, 'N');

    TempDir dir;
    const std::string path = dir.file("names.exe");
    writeBytes(path, file.bytes);
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit;  // the sanitizer's shadow memory alone needs more address space
#else
    const std::string limit = "ulimit -v 1000000; ";  // 1 GB; a name read per entry needs 8.6 GB
#endif
    auto run = runTool("dis " + path, limit);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("qvtool: " + path + ": has no resources of type QVIR"), std::string::npos) << run.output;
}

// Random damage anywhere in the headers and the resource tree: the reader either reads
// chunks or throws its error, never anything else (and, under the sanitizers, never reads
// outside the file).
TEST(QvtoolExecutable, RandomDamageIsAnErrorOrAnImage)
{
    // A fixed start value makes each run damage the same bytes, so a failure can be repeated. The
    // arithmetic is unsigned and wraps by definition; the shift drops the low bits, which repeat
    // after few steps in such a generator.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (bool plus : {false, true}) {
        const Bytes good = PeFile(plus, endProgram).bytes;
        // Ends 0x140 = 320 bytes into the section. The directories and data entries fill the first
        // 304, so the damage also reaches the type name and the start of the first chunk name, but
        // not the chunk data.
        const size_t treeEnd = PeFile::sectionAt + 0x140;
        int errors = 0;
        for (int round = 0; round < 3000; ++round) {
            Bytes damaged = good;
            int changes = 1 + int(next() % 6);
            for (int k = 0; k < changes; ++k) {
                size_t at = next() % treeEnd;
                // About a third of the changes write 0xFF, which readily turns counts and offsets
                // into very large values; the others write an arbitrary byte.
                damaged[at] = uint8_t(next() % 3 == 0 ? 0xFF : next());
            }
            // About one round in eight also cuts the file, to a length between 0 and one byte less
            // than it had.
            if (next() % 8 == 0) damaged.resize(next() % damaged.size());
            try {
                // The result is dropped on purpose, since damage may leave a readable image. An
                // exception of another type is not caught below and fails the test.
                PeReader::readImage(damaged);
            } catch (const PeFormatError&) {
                ++errors;
            }
        }
        // Shows that the damage does reach the reader's checks; without it, a loop in which
        // nothing was ever refused would pass too.
        EXPECT_GT(errors, 0);
    }
}

// qvtool run: the arguments reach the program, its exit code is the tool's, and nothing is
// left behind in the temporary folder.
TEST(QvtoolExecutable, RunExecutesWithoutABindStep)
{
    TempDir dir;
    auto assembled = qvtest::assembleSource(
        "        .code\n"
        "        .entry main\n"
        "main:   enter 0\n"
        "        pushw 0\n"
        "        pushstr \"count\"\n"
        "        sys printString\n"
        "        ldba ParamCount\n"
        "        b2w\n"
        "        w2l\n"
        "        sys printLong\n"
        "        pushb 255\n"
        "        pushw 2\n"
        "        pushw Param\n"
        "        elem\n"
        "        sys printString\n"
        "        sys printNewLine\n"
        "        adjsp -2\n"
        "        ret\n",
        dir);
    ASSERT_TRUE(assembled.ok()) << assembled.run.output;
    std::filesystem::create_directory(dir.file("tmp"));
    // The same program is tried in two wrappings: this executable, and test.qvi as the assembler
    // wrote it.
    writeBytes(dir.file("program.exe"), PeFile(true, assembled.chunks).bytes);
    std::string runner = std::string(QV_BIN_DIR) + "/qvrun-bare";
    for (std::string input : {dir.file("program.exe"), dir.file("test.qvi")}) {
        // The quoted words must arrive as one argument, which makes the count 3 and not 4. The
        // program asks elem for item 2 and prints -x, so items count from 1.
        auto run = runTool("run --runner " + runner + " " + input + " first -x 'two words' </dev/null");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("count 3 -x"), std::string::npos) << run.output;
    }
    // Where the kernel offers no memory file the tool uses the temporary folder; either
    // way it is empty afterwards.
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    auto run = runTool("run --runner " + runner + " " + dir.file("test.qvi") + " 1 2 </dev/null");
    unsetenv("TMPDIR");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The folder was made empty for this test and used only for the one run above, so any entry
    // would be a leftover of that run.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));

    // A program that cannot load ends with the executor's status 1 and names its input.
    writeBytes(dir.file("broken.qvi"), ImageContainer::build({endProgram[1]}));
    // The image holds nothing but VMTP. The message has to carry the path given on the command
    // line, not that of any temporary copy.
    run = runTool("run --runner " + runner + " " + dir.file("broken.qvi") + " </dev/null");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(dir.file("broken.qvi") + ": error in file"), std::string::npos) << run.output;

    // With no program named, nothing is started, and the status is the tool's own 2 instead of the
    // executor's 1.
    run = runTool("run");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("run needs a program"), std::string::npos) << run.output;
}

}  // namespace

}  // namespace tessaline
