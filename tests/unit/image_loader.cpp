// Loading program images: every check of the loader and its messages, seen through a
// real bound executable, plus the loader under random images.
#include <gtest/gtest.h>

#include "image/ImageLoader.h"
#include "support/BoundProgram.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using bound::area;
using bound::image;
using bound::with;
using bound::without;

// Starts from a small valid image, replaces or removes chunks, and checks how loading ends. One
// route binds the chunks into an executable, runs it and compares its exit code and whole output.
// The other hands the container bytes to the loader inside the test process with
// useImageContainer, which has to come before loadImage, and then inspects the machine. The
// one-byte program here ends at once, so an image that loads gives exit code 0 and no output.
const std::vector<uint8_t> endProgram = {0x54};

struct LoaderCase {
    const char* what;
    std::vector<ImageChunk> chunks;
    int exitCode;
    // Starts with its own colon or space, because some messages continue the name as a sentence ("
    // is not a Terminal program image").
    std::string message;  // after the image name; empty for a clean run
};

TEST(ImageLoader, ChecksAndMessagesThroughABoundExecutable)
{
    const auto good = image(endProgram);
    // Each case changes one chunk of the valid image. In VERS the first two bytes are the image's
    // version and the last two the version it needs: 4.14 is too old, while needing 4.22 is too
    // new and 4.21 is not. DATA has a six-byte header whose last two bytes are the record count,
    // low byte first. An area may end at 0xFFFF (0x7FFE + 0x8001), but 0x8000 + 0x8000 wraps to 0
    // and is refused, as is a 3-byte record at 0xFFFE.
    const LoaderCase cases[] = {
        {"plain program", good, 0, ""},
        {"image 4.14 is obsolete", with(good, "VERS", {4, 14, 4, 15}), 1, ": obsolete version (please re-compile)"},
        {"image 4.15 needing 4.21", with(good, "VERS", {4, 15, 4, 21}), 0, ""},
        {"image needing 4.22", with(good, "VERS", {4, 15, 4, 22}), 1, ": unknown version (software update required)"},
        {"image 5.0", with(good, "VERS", {5, 0, 4, 21}), 0, ""},
        {"VERS of 3 bytes", with(good, "VERS", {4, 15, 4}), 1, ": error in file"},
        {"VMTP 00 01", with(good, "VMTP", {0, 1}), 1, " is not a Terminal program image"},
        {"VMTP of 3 bytes", with(good, "VMTP", {0, 0, 0}), 1, ": error in file"},
        {"no CODE", without(good, "CODE"), 1, ": error in file"},
        {"empty CODE chunk", with(good, "CODE", {}), 1, ": error in file"},
        {"CODE of one byte", with(good, "CODE", {0}), 1, ": error in file"},
        {"DATA of 5 bytes", with(good, "DATA", {0, 1, 0, 1, 0}), 1, ": error in file"},
        {"DATA promising a record it lacks", with(good, "DATA", {0, 1, 0, 1, 1, 0}), 1, ": error in file"},
        {"DATA record longer than the chunk", with(good, "DATA", {0, 1, 0, 1, 1, 0, 0, 2, 4, 0, 1, 2}), 1,
         ": error in file"},
        {"DATA with bytes after the last record", with(good, "DATA", {0, 1, 0, 1, 0, 0, 9}), 1, ": error in file"},
        {"DATA area wrapping to 0", with(good, "DATA", area(0x8000, 0x8000)), 1, ": error in file"},
        {"DATA area ending at 0xFFFF", with(good, "DATA", bound::data(0x7FFE, 0x8001)), 0, ""},
        {"DATA record past 0xFFFF", with(good, "DATA", area(0x0100, 0x10, {{0xFFFE, {1, 2, 3}}})), 1,
         ": error in file"},
        {"EEPR area wrapping", with(good, "EEPR", area(0xF000, 0x2000)), 1, ": error in file"},
        {"no EEPR", without(good, "EEPR"), 1, ": error in file"},
    };
    bound::Workspace ws;
    for (const LoaderCase& c : cases) {
        std::string path = ws.bind(c.chunks);
        bound::Result r = ws.run("'" + path + "'");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        if (c.message.empty())
            EXPECT_EQ(r.output, "") << c.what;
        else
            EXPECT_EQ(r.output, "\nFatal error: " + path + c.message + "\n") << c.what;
    }
}

TEST(ImageLoader, ExecutorWithoutAnImage)
{
    bound::Workspace ws;
    bound::Result r = ws.run(std::string(QV_BIN_DIR) + "/qvrun-bare");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "\nFatal error: " + std::string(QV_BIN_DIR) + "/qvrun-bare: error in file\n");
}

// A container whose trailer is there but whose records do not add up cannot be loaded
// at all ("file read error"), unlike a missing chunk ("error in file").
TEST(ImageLoader, ExecutorWithADamagedContainer)
{
    bound::Workspace ws;
    std::string path = ws.bind(image(endProgram));
    {
        // The inner block closes the stream, so the changed bytes are in the file before the
        // program runs.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-12, std::ios::end);
        uint8_t length[4];
        file.read(reinterpret_cast<char*>(length), 4);
        // The length is stored low byte first. The top byte is widened to unsigned before the
        // shift, since moving a set high bit into an int's sign would be a problem.
        const long records = long(length[0] | length[1] << 8 | length[2] << 16 | uint32_t(length[3]) << 24);
        // The records end where the 16-byte trailer begins, so with a length of 100 the write
        // starts 116 bytes before the end. The trailer itself stays intact. The seek is also what
        // allows the stream to change from reading to writing.
        file.seekp(-16 - records, std::ios::end);
        file.write("QVIX", 4);
    }
    bound::Result r = ws.run("'" + path + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "\nFatal error: " + path + ": file read error\n");
}

// Two bytes are the least a CODE chunk may have, and they hold no code. Loading succeeds and the
// first instruction fetch fails, so the message carries a program counter and no image name.
TEST(ImageLoader, TwoByteCodeChunkGivesEmptyCodeMemory)
{
    bound::Workspace ws;
    std::string path = ws.bind(with(image(endProgram), "CODE", {0, 0}));
    bound::Result r = ws.run("'" + path + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "\nFatal error: P-code outside the program at PC=0000\n");
}

TEST(ImageLoader, StackLimitIsTheDataStart)
{
    // DATA at 0x002F: a 47-byte stack holds 23 words; the 24th push overflows.
    std::vector<uint8_t> code;
    // Each push instruction takes two bytes, so the 24th starts at 23 * 2 = 46 = 0x2E, the PC in
    // the message. Were the limit any higher, the final 0x54 would end the program with exit code
    // 0.
    for (int i = 0; i < 24; ++i) code.insert(code.end(), {0x0D, 0x00});
    code.push_back(0x54);
    bound::Workspace ws;
    std::string path = ws.bind(with(image(code), "DATA", bound::data(0x002F, 0x0100)));
    bound::Result r = ws.run("'" + path + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "\nFatal error: PCode error 1 at PC=002E\n");
}

TEST(ImageLoader, ResultingMachineValues)
{
    auto chunks = image(endProgram);
    // The first three words of the data area, high byte first, become the RAM heap's start and end
    // and the EEPROM heap's start: 0x0400, 0x7000 and 0x8010.
    chunks = with(chunks, "DATA", area(0x0200, 0x7000, {{0x0200, {0x04, 0x00, 0x70, 0x00, 0x80, 0x10}}}));
    chunks = with(chunks, "EEPR", area(0x8000, 0x7FFE, {{0x8000, {0xAB}}}));
    useImageContainer(ImageContainer::build(chunks));
    TerminalMachine m;
    loadImage(m);
    EXPECT_EQ(m.ramStart, 0x0200);
    EXPECT_EQ(m.stackLimit, 0x0200);
    EXPECT_EQ(m.ramHeapStart, 0x0400);
    EXPECT_EQ(m.ramHeapEnd, 0x7000);
    EXPECT_EQ(m.eepromHeapStart, 0x8010);
    EXPECT_EQ(m.eepromStart, 0x8000);
    // Ends are exclusive: 0x8000 + 0x7FFE. Bytes that no record fills read as 0xFF in EEPROM and
    // as 0 in RAM.
    EXPECT_EQ(m.eepromEnd, 0xFFFE);
    EXPECT_EQ(m.readByteAt(0x8000), 0xAB);
    EXPECT_EQ(m.readByteAt(0x8001), 0xFF);
    EXPECT_EQ(m.readByteAt(0x0300), 0x00);
    EXPECT_EQ(m.codeSize, 1u);

    // An EEPR chunk of exactly its header: the whole area reads as erased memory.
    useImageContainer(ImageContainer::build(with(chunks, "EEPR", area(0x9000, 0x100))));
    TerminalMachine erased;
    loadImage(erased);
    EXPECT_EQ(erased.eepromEnd, 0x9100);
    // The four bytes at 0x90FC to 0x90FF are the last of the area, so the erased fill reaches its
    // very end.
    EXPECT_EQ(erased.readLongAt(0x90FC), 0xFFFFFFFFu);
}

// Code 0 means success and returns without throwing. A code with no text of its own gets the
// general message, where it is shown as a signed byte: 200 - 256 = -56.
TEST(ImageLoader, LoadErrorMessageTable)
{
    const std::pair<uint8_t, const char*> rows[] = {
        {4, "img: file not found"},
        {8, "img: file read error"},
        {32, "Insufficient memory"},
        {101, "img: unknown version (software update required)"},
        {102, "img: obsolete version (please re-compile)"},
        {103, "img is not a Terminal program image"},
        {104, "img is not a Quorvantine Image File"},
        {105, "img: error in file"},
        {107, "img contains an unrecognised library"},
        {108, "img: unsupported library version (software update required)"},
        {109, "img: library data missing - use Quorvantine .DEF files to include libraries"},
        {110, "img: bad library data"},
        {7, "img: error 7 loading file"},
        {200, "img: error -56 loading file"},
    };
    EXPECT_NO_THROW(loadErrorMessage(0, "img", "Terminal"));
    for (const auto& [code, text] : rows) {
        try {
            loadErrorMessage(code, "img", "Terminal");
            // Without this line a code that threw nothing would pass unnoticed, since the text is
            // compared only in the catch block.
            ADD_FAILURE() << "code " << int(code) << " threw nothing";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // A name is shown as it is, even when it looks like a format.
    try {
        loadErrorMessage(103, "50%s.img", "T%d");
        ADD_FAILURE() << "code 103 threw nothing";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "50%s.img is not a T%d program image");
    }
}

TEST(ImageLoader, RandomImagesNeverCrashTheLoader)
{
    // The fixed seed makes every run produce the same images, so a failing round can be repeated.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(seed >> 24);
    };
    const char* names[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};
    for (int round = 0; round < 3000; ++round) {
        std::vector<ImageChunk> chunks = image(endProgram);
        // Mutate one or more chunks with random sizes and bytes, sometimes keeping a
        // plausible header.
        for (const char* name : names) {
            if (next() % 3 != 0) continue;
            std::vector<uint8_t> bytes(next() % 24);
            for (auto& b : bytes) b = next();
            // Bytes 4 and 5 are an area's record count. A count of 0 to 2 lets more images get
            // past the header to the record checks.
            if (bytes.size() >= 6 && next() % 2) bytes[4] = uint8_t(next() % 3), bytes[5] = 0;
            chunks = with(chunks, name, bytes);
        }
        std::vector<uint8_t> container = ImageContainer::build(chunks);
        // The mask is 1 to 255, never 0, so the chosen byte really changes.
        if (next() % 8 == 0) container[next() % container.size()] ^= uint8_t(1 + next() % 255);
        useImageContainer(container);
        TerminalMachine m;
        // There is nothing to compare: a round passes if it ends normally or with one of the two
        // expected exception types. Running the program as well means that random CODE bytes are
        // also executed.
        try {
            loadImage(m);
            m.reset();
            m.run();
        } catch (const FileException&) {
        } catch (const FatalError&) {
        }
    }
}

}  // namespace

}  // namespace tessaline
