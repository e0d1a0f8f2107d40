// The binder: a copy of the runner with the image appended, from an image file or a
// folder of raw chunks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/unit/qvtool_support.h"

namespace tessaline {

using qvtest::readBytes;
using qvtest::runTool;
using qvtest::TempDir;
using qvtest::writeBytes;
using Bytes = std::vector<uint8_t>;

namespace {

const std::vector<ImageChunk> endProgram = {{"VERS", {4, 21, 4, 15}},
                                            {"VMTP", {0, 0}},
                                            {"CODE", {0, 0, 0x54}},
                                            {"DATA", {0x00, 0x02, 0x00, 0x10, 0x00, 0x00}},
                                            {"EEPR", {0x00, 0x80, 0x00, 0x10, 0x00, 0x00}}};

TEST(QvtoolBinder, AppendsTheImageToACopyOfTheRunner)
{
    TempDir dir;
    const Bytes runner{'#', '!', 'r', 'u', 'n', '\n', 0, 1, 2};
    writeBytes(dir.file("runner"), runner);
    Bytes image = ImageContainer::build(endProgram);
    Bytes prefixed{'j', 'u', 'n', 'k'};
    prefixed.insert(prefixed.end(), image.begin(), image.end());
    writeBytes(dir.file("image.qvi"), prefixed);

    const mode_t mask = umask(022);
    auto run =
        runTool("bind " + dir.file("image.qvi") + " -o " + dir.file("program") + " --runner " + dir.file("runner"));
    umask(mask);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Bytes expected = runner;
    expected.insert(expected.end(), image.begin(), image.end());  // the container only, not what precedes it
    EXPECT_EQ(readBytes(dir.file("program")), expected);
    auto perms = std::filesystem::status(dir.file("program")).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0755));

    // A runner that already carries an image loses it: binding again changes nothing.
    run = runTool("bind " + dir.file("image.qvi") + " -o " + dir.file("again") + " --runner " + dir.file("program"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(readBytes(dir.file("again")), expected);
}

TEST(QvtoolBinder, TakesRawChunksFromAFolderAndLeavesOutMissingOnes)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("chunks"));
    for (const ImageChunk& c : endProgram)
        if (c.name != "DATA") writeBytes(dir.file("chunks/" + c.name), c.data);
    writeBytes(dir.file("runner"), {'R'});
    auto run = runTool("bind " + dir.file("chunks") + " -o " + dir.file("program") + " --runner " + dir.file("runner"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Bytes bound = readBytes(dir.file("program"));
    ASSERT_FALSE(bound.empty());
    EXPECT_EQ(bound[0], 'R');
    auto chunks = ImageContainer::parse(bound);
    ASSERT_TRUE(chunks);
    std::vector<ImageChunk> expected = endProgram;
    expected.erase(expected.begin() + 3);
    ASSERT_EQ(chunks->size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ((*chunks)[k].name, expected[k].name);
        EXPECT_EQ((*chunks)[k].data, expected[k].data);
    }
}

TEST(QvtoolBinder, RefusesWhatItCannotCopy)
{
    TempDir dir;
    writeBytes(dir.file("runner"), {'R'});
    qvtest::writeText(dir.file("text"), "not an image");
    writeBytes(dir.file("image.qvi"), ImageContainer::build(endProgram));
    std::filesystem::create_directory(dir.file("empty"));
    // The records of endProgram take 16, 14, 15, 18 and 18 bytes, the trailer 16: 97 in all.
    const std::vector<uint8_t> image = ImageContainer::build(endProgram);
    writeBytes(dir.file("cut-in-record"), {image.begin(), image.begin() + 43});
    writeBytes(dir.file("cut-in-header"), {image.begin(), image.begin() + 20});
    writeBytes(dir.file("cut-in-trailer"), {image.begin(), image.end() - 5});
    writeBytes(dir.file("huge"), {});
    std::filesystem::resize_file(dir.file("huge"), 16 * 1024 * 1024 + 1);
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"bind " + dir.file("text") + " -o " + dir.file("out") + " --runner " + dir.file("runner"),
         "is not an image file"},
        {"bind " + dir.file("absent") + " -o " + dir.file("out") + " --runner " + dir.file("runner"),
         "cannot read " + dir.file("absent") + ": No such file or directory"},
        // A file cut short says so, with how far it got and how long it should at least be.
        {"dis " + dir.file("cut-in-record"),
         dir.file("cut-in-record") + ": image file cut short at byte 43 of at least 61"},
        {"dis " + dir.file("cut-in-header"),
         dir.file("cut-in-header") + ": image file cut short at byte 20 of at least 44"},
        {"run " + dir.file("cut-in-trailer"),
         dir.file("cut-in-trailer") + ": image file cut short at byte 92 of at least 97"},
        {"bind " + dir.file("image.qvi") + " -o " + dir.file("out") + " --runner " + dir.file("absent"),
         "cannot read the runner"},
        {"bind " + dir.file("runner") + " --runner " + dir.file("runner"), "bind needs -o OUTPUT"},
        {"frob x", "unknown command 'frob'"},
        // A folder without chunks would make a program that cannot start.
        {"bind " + dir.file("empty") + " -o " + dir.file("out") + " --runner " + dir.file("runner"),
         "holds none of the chunk files VERS, VMTP, CODE, DATA, EEPR"},
        // Only a regular file is read, and that up to 16 MB.
        {"bind /dev/zero -o " + dir.file("out") + " --runner " + dir.file("runner"), "/dev/zero is not a regular file"},
        {"dis /dev/zero", "/dev/zero is not a regular file"},
        {"asm /dev/zero -o " + dir.file("out"), "/dev/zero is not a regular file"},
        {"bind " + dir.file("huge") + " -o " + dir.file("out") + " --runner " + dir.file("runner"),
         dir.file("huge") + " is too large"},
        {"asm " + dir.file("huge") + " -o " + dir.file("out"), dir.file("huge") + " is too large"},
        // Words from outside reach the terminal cut and with their control bytes escaped.
        {"'fr\x1b[2Job" + std::string(5000, 'x') + "'", "unknown command 'fr\\x1B[2Job" + std::string(30, 'x')},
    };
    for (const Case& c : cases) {
        auto run = runTool(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// Output files: a fresh temporary name beside the output (a link planted at a name the
// tool might use leads nowhere), the mode from the umask, renamed over a regular file
// only; standard output, devices and pipes are written where they are.
TEST(QvtoolBinder, WritesOutputFilesSafely)
{
    TempDir dir;
    writeBytes(dir.file("runner"), {'R'});
    writeBytes(dir.file("image.qvi"), ImageContainer::build(endProgram));
    qvtest::writeText(dir.file("victim"), "keep me");
    std::filesystem::create_symlink(dir.file("victim"), dir.file("program.tmp"));
    qvtest::writeText(dir.file("program"), "old program");
    const mode_t mask = umask(027);
    auto bound =
        runTool("bind " + dir.file("image.qvi") + " -o " + dir.file("program") + " --runner " + dir.file("runner"));
    auto image = runTool("asm " + std::string(QV_TEST_DATA) + "/../programs/asm_end.qvs -o " + dir.file("end.qvi"));
    umask(mask);
    ASSERT_EQ(bound.exitCode, 0) << bound.output;
    ASSERT_EQ(image.exitCode, 0) << image.output;
    const Bytes victim = readBytes(dir.file("victim"));
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
    EXPECT_EQ(readBytes(dir.file("program"))[0], 'R');
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(dir.file("program")).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(fs::status(dir.file("end.qvi")).permissions() & fs::perms::all, fs::perms(0640));
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.exists() || entry.is_symlink();
    EXPECT_EQ(entries, 6)
        << "a temporary file was left behind (runner, image.qvi, victim, program.tmp, program, end.qvi)";

    // Standard output as "-" or /dev/stdout, and a device, stay what they are.
    const bool stdoutWasLink = fs::is_symlink("/dev/stdout");
    for (const char* output : {"-", "/dev/stdout"}) {
        auto run = runTool("dis " + dir.file("image.qvi") + " -o " + output);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(".vers 4.21, 4.15"), std::string::npos) << output << "\n" << run.output;
    }
    EXPECT_EQ(fs::is_symlink("/dev/stdout"), stdoutWasLink);
    ASSERT_EQ(runTool("dis " + dir.file("image.qvi") + " -o /dev/null").exitCode, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A directory is not replaced.
    fs::create_directory(dir.file("folder"));
    EXPECT_EQ(runTool("dis " + dir.file("image.qvi") + " -o " + dir.file("folder")).exitCode, 2);
    EXPECT_TRUE(fs::is_directory(dir.file("folder")));
}

// With the real executor: a bound folder runs, and a missing chunk is the executor's
// own load error, not the binder's.
TEST(QvtoolBinder, BoundProgramsRunOnTheExecutor)
{
    TempDir dir;
    std::string runner = std::string(QV_BIN_DIR) + "/qvrun-bare";
    std::filesystem::create_directory(dir.file("chunks"));
    for (const ImageChunk& c : endProgram) writeBytes(dir.file("chunks/" + c.name), c.data);
    ASSERT_EQ(runTool("bind " + dir.file("chunks") + " -o " + dir.file("good") + " --runner " + runner).exitCode, 0);
    EXPECT_EQ(std::system((dir.file("good") + " </dev/null >/dev/null 2>&1").c_str()), 0);

    std::filesystem::remove(dir.file("chunks/DATA"));
    ASSERT_EQ(runTool("bind " + dir.file("chunks") + " -o " + dir.file("bad") + " --runner " + runner).exitCode, 0);
    FILE* pipe = popen((dir.file("bad") + " </dev/null 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    std::string output(buffer, fread(buffer, 1, sizeof buffer - 1, pipe));
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find(": error in file"), std::string::npos) << output;
}

}  // namespace

}  // namespace tessaline
