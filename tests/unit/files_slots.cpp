// File slots: mode bytes, opening and closing, free slots, length, position, seeking,
// share modes, and the local file that outlives a program's end.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "services/FileServices.h"

namespace tessaline {

namespace {

// The scratch directory is entered before the machine exists and removed after it, so files that a
// test leaves open are still in a valid place when the machine goes. The helpers wrap calls that
// leave a result on the stack and pop it on failure too, which keeps the stack level for the next
// call.
struct Slots : ::testing::Test {
    ScratchDirectory scratch;
    FileMachine m;

    // Call 137 takes a record length and a name but no file number; the number it chose is left on
    // the stack, or -1 if the open failed.
    uint8_t openFree(const std::string& name, uint8_t modeByte, int16_t& number)
    {
        m.pushWord(0);
        m.pushText(name);
        uint8_t error = m.sys(137, modeByte);
        number = int16_t(m.popWord());
        return error;
    }
    // The file error is dropped; a failed call can be told by its -1, which the signed cast
    // preserves.
    int32_t longResult(uint8_t call, int number)
    {
        m.pushWord(uint16_t(number));
        m.sys(call);
        return int32_t(m.popLong());
    }
    // Positions count from 1. The parameter is signed so that tests can pass values below that.
    uint8_t seek(int number, int32_t position)
    {
        m.pushWord(uint16_t(number));
        m.pushLong(uint32_t(position));
        return m.sys(143);
    }
};

// Each row is a mode byte, a record length and the error expected. 0x34, for example, splits into
// mode 3, access 1 and lock 0. A random file takes record lengths from 1 to 254, so 254 passes,
// 255 is too large and 0 and -1 are refused.
TEST_F(Slots, ModeBytesAndRecordLengths)
{
    writeFileBytes("data.txt", "x");
    struct Case {
        uint8_t modeByte;
        int recordLength;
        uint8_t error;
    } cases[] = {
        {0x34, 0, 0},  // input, read, shared
        {0x38, 0, FileError::accessConflict},  // input with write access
        {0x14, 0, FileError::badMode},  // mode 1
        {0x74, 0, FileError::badMode},  // mode 7
        {0x20, 0, FileError::accessConflict},  // access 0
        {0x44, 0, FileError::accessConflict},  // output with read access
        {0x64, 0, FileError::accessConflict},  // append with read access
        {modeByte(modeRandom, accessRead), 255, FileError::tooLarge},
        {modeByte(modeRandom, accessRead), 0, FileError::badRecordLength},
        {modeByte(modeRandom, accessRead), -1, FileError::badRecordLength},
        {modeByte(modeRandom, accessRead), 254, 0},
        {modeByte(modeBinary, accessRead), 0, 0},  // record length only matters for random files
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.modeByte));
        // FileError keeps the first error it is given, so without this reset a later row would see
        // the error of an earlier one.
        m.clearFileError();
        EXPECT_EQ(m.open(5, "data.txt", c.modeByte, c.recordLength), c.error);
        EXPECT_EQ(m.fileError(), c.error);
        // The instruction is three bytes and execution starts at offset 2, on the mode byte. The
        // counter must end at 3 on failure too, or the mode byte would be run as code.
        EXPECT_EQ(m.nextPc, 3);  // the mode byte is part of the instruction
        // The result is ignored, since in the failing rows nothing is open. In the others this
        // frees slot 5 for the next row.
        m.close(5);
    }
}

// File numbers run from 1 to 32, so the numbers just outside, 0 and 33, are refused and 32 works.
// A number in use is refused even for a different file.
TEST_F(Slots, NumbersAndOpenSlotsAreChecked)
{
    const uint8_t output = modeByte(modeOutput, accessWrite);
    EXPECT_EQ(m.open(0, "a.txt", output), FileError::badFileNumber);
    EXPECT_EQ(m.open(33, "a.txt", output), FileError::badFileNumber);
    EXPECT_EQ(m.open(32, "a.txt", output), 0);
    EXPECT_EQ(m.open(32, "b.txt", output), FileError::alreadyOpen);
    EXPECT_EQ(m.close(31), FileError::notOpen);
    EXPECT_EQ(m.close(32), 0);
    EXPECT_EQ(m.close(32), FileError::notOpen);
    EXPECT_EQ(m.open(1, "missing.txt", modeByte(modeInput, accessRead)), FileError::notFound);
    // A failed open for writing is reported as cannotWrite, where a failed open for reading gives
    // notFound.
    EXPECT_EQ(m.open(1, "no/such/dir.txt", output), FileError::cannotWrite);
    std::filesystem::create_directory("folder");
    EXPECT_EQ(m.open(1, "folder", modeByte(modeInput, accessRead)), FileError::notFound);
}

TEST_F(Slots, OpenFreeFileTakesTheLowestFreeSlot)
{
    const uint8_t output = modeByte(modeOutput, accessWrite);
    ASSERT_EQ(m.open(1, "1.txt", output), 0);
    ASSERT_EQ(m.open(2, "2.txt", output), 0);
    int16_t number;
    EXPECT_EQ(openFree("3.txt", output, number), 0);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(m.services->files->currentFile, 3);
    EXPECT_EQ(m.nextPc, 3);
    // Fills every remaining slot, so that the next open finds none free.
    for (int i = 4; i <= 32; ++i) ASSERT_EQ(m.open(i, std::to_string(i) + ".txt", output), 0);

    EXPECT_EQ(openFree("33.txt", output, number), FileError::noFreeSlot);
    EXPECT_EQ(number, -1);
    EXPECT_EQ(m.fileError(), FileError::noFreeSlot);
    // Call 140 only looks for a free slot and opens nothing; with all 32 taken it answers -1.
    m.sys(140);
    EXPECT_EQ(int16_t(m.popWord()), -1);

    // With one gap among the open files, the lowest free slot can only be 7.
    ASSERT_EQ(m.close(7), 0);
    m.sys(140);
    EXPECT_EQ(m.popWord(), 7);
    EXPECT_EQ(openFree("missing.txt", modeByte(modeInput, accessRead), number), FileError::notFound);
    EXPECT_EQ(number, -1);  // a failed open leaves the placeholder
}

TEST_F(Slots, SeekPositionLengthAndEnd)
{
    ASSERT_EQ(m.open(1, "bin.dat", modeByte(modeBinary, accessWrite)), 0);
    EXPECT_EQ(seek(1, 0), FileError::badPosition);
    EXPECT_EQ(seek(1, -3), FileError::badPosition);
    // In an empty file position 1 is both the start and the end, and going there is allowed.
    EXPECT_EQ(seek(1, 1), 0);
    EXPECT_EQ(longResult(142, 1), 1);
    EXPECT_EQ(seek(1, 11), 0);  // beyond the end of a file open for writing: zeros up to offset 10
    // Position 11 is offset 10, so ten zero bytes were written and the length is 10, not 11.
    EXPECT_EQ(longResult(141, 1), 10);
    EXPECT_EQ(longResult(142, 1), 11);
    m.pushWord(1);
    m.sys(144);
    EXPECT_EQ(int16_t(m.popWord()), -1);
    EXPECT_EQ(seek(1, 3), 0);
    m.pushWord(1);
    m.sys(144);
    // Position 3 lies inside the ten bytes, so the end-of-file answer is 0.
    EXPECT_EQ(m.popWord(), 0);
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("bin.dat"), std::string(10, '\0'));

    ASSERT_EQ(m.open(2, "bin.dat", modeByte(modeBinary, accessRead)), 0);
    // The file has ten bytes, so position 11 is its end and 12 is the first one that would need it
    // to grow.
    EXPECT_EQ(seek(2, 12), FileError::badPosition);  // read-only files do not grow
    ASSERT_EQ(m.open(3, "text.txt", modeByte(modeOutput, accessWrite)), 0);
    EXPECT_EQ(seek(3, 2), FileError::badPosition);  // nor do text files
    m.pushWord(9);
    m.sys(141);
    EXPECT_EQ(int32_t(m.popLong()), -1);  // the placeholder of a failed call
    // The current file follows the number that was asked for, even though slot 9 is not open.
    EXPECT_EQ(m.services->files->currentFile, 9);
}

// Five bytes have been written but not flushed. The length call writes them out before it
// measures, which is also why it can fail with a write error in FlushFailureIsAWriteError.
TEST_F(Slots, LengthCountsWhatIsStillBuffered)
{
    ASSERT_EQ(m.open(1, "bin.dat", modeByte(modeBinary, accessWrite)), 0);
    m.pushWord(1);
    m.pushText("12345");
    ASSERT_EQ(m.sys(147), 0);
    EXPECT_EQ(longResult(141, 1), 5);
}

TEST_F(Slots, RandomSeekMultipliesByTheRecordLength)
{
    ASSERT_EQ(m.open(1, "rec.dat", modeByte(modeRandom, accessReadWrite), 4), 0);
    // Record 3 starts at (3 - 1) * 4 = 8, so the empty file is filled up to that offset.
    EXPECT_EQ(seek(1, 3), 0);  // grows to 8 bytes
    EXPECT_EQ(longResult(141, 1), 8);
    // For a random file the position comes back as a record number, not as a byte position.
    EXPECT_EQ(longResult(142, 1), 3);
    // The offset would be 0x7FFFFFFE * 4 = 8589934584, so the product must not be worked out in 32
    // bits, where it would wrap.
    EXPECT_EQ(seek(1, 0x7FFFFFFF), FileError::badPosition);  // beyond 32 bits
}

TEST_F(Slots, AppendFilesKeepWhatIsThere)
{
    writeFileBytes("log.txt", "old\r\n");
    ASSERT_EQ(m.open(1, "log.txt", modeByte(modeAppend, accessWrite)), 0);
    m.pushWord(1);
    m.pushText("new");
    // Call 162 adds no line end of its own, so the file ends right after "new".
    ASSERT_EQ(m.sys(162), 0);
    m.popWord();
    m.clearFileError();
    ASSERT_EQ(m.close(1), 0);
    EXPECT_EQ(fileBytes("log.txt"), "old\r\nnew");

    ASSERT_EQ(m.open(1, "log.txt", modeByte(modeAppend, accessReadWrite)), 0);
    uint16_t line = m.newVariable();
    m.pushWord(1);
    m.pushVariable(line);
    ASSERT_EQ(m.sys(156), 0);  // reading starts at the beginning
    // The line end, CR and LF, is consumed but not handed to the program.
    EXPECT_EQ(m.textOf(line), "old");
}

// Opening for both reading and writing must not empty a file that exists, and must create one that
// does not.
TEST_F(Slots, ReadWriteOpensAnExistingFileOrMakesANewOne)
{
    writeFileBytes("keep.dat", "abc");
    ASSERT_EQ(m.open(1, "keep.dat", modeByte(modeBinary, accessReadWrite)), 0);
    ASSERT_EQ(m.open(2, "new.dat", modeByte(modeBinary, accessReadWrite)), 0);
    m.sys(139);
    EXPECT_EQ(fileBytes("keep.dat"), "abc");
    EXPECT_TRUE(std::filesystem::exists("new.dat"));
    m.sys(140);
    EXPECT_EQ(m.popWord(), 1);  // close-all freed every slot
}

// The lock is checked in both directions: the lock of the first open against the access of the
// second, and the lock of the second against the access of the first. A refused reader gets
// notFound and a refused writer cannotWrite, the same errors as for any other failed open.
TEST_F(Slots, ShareModesHoldBetweenSlots)
{
    const uint8_t readOnly = modeByte(modeBinary, accessRead);
    const uint8_t writeOnly = modeByte(modeBinary, accessWrite);
    struct Case {
        uint8_t first, second;
        uint8_t error;
    } cases[] = {
        {readOnly, readOnly, 0},
        {modeByte(modeBinary, accessRead, 3), readOnly, FileError::notFound},
        {modeByte(modeBinary, accessRead, 2), readOnly, 0},  // deny write, then a reader
        {modeByte(modeBinary, accessRead, 2), writeOnly, FileError::cannotWrite},
        {writeOnly, modeByte(modeBinary, accessRead, 2), FileError::notFound},  // a writer is there already
        {modeByte(modeBinary, accessRead, 1), writeOnly, 0},  // deny read, then a writer
    };
    // The file is written once for all rows. The row with the refused writer compares its
    // contents, so it has to stay ahead of the rows in which a writer is let in.
    writeFileBytes("shared.dat", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.first) << " " << int(c.second));
        ASSERT_EQ(m.open(1, "shared.dat", c.first), 0);
        EXPECT_EQ(m.open(2, "shared.dat", c.second), c.error);
        // Closing everything releases the locks, so each row starts without any.
        m.sys(139);
        if (c.second == writeOnly && c.error) {
            EXPECT_EQ(fileBytes("shared.dat"), "x");  // a refused writer empties nothing
        }
    }
}

TEST_F(Slots, CloseFailureFreesTheSlot)
{
    // On Linux /dev/full opens normally but fails every write for lack of space, so the error
    // appears only when buffered bytes are flushed.
    ASSERT_EQ(m.open(1, "/dev/full", modeByte(modeBinary, accessWrite)), 0);
    m.pushWord(1);
    m.pushText("lost");
    // This succeeds because the four bytes only reach the buffer.
    ASSERT_EQ(m.sys(147), 0);
    EXPECT_EQ(m.close(1), FileError::closeFailed);
    // The failed close has still given up the slot, so a program cannot get stuck with a file it
    // can neither write nor close.
    EXPECT_EQ(m.close(1), FileError::notOpen);
}

TEST_F(Slots, FlushFailureIsAWriteError)
{
    ASSERT_EQ(m.open(1, "/dev/full", modeByte(modeBinary, accessWrite)), 0);
    m.pushWord(1);
    m.pushText("lost");
    ASSERT_EQ(m.sys(147), 0);
    m.pushWord(1);
    // Asking for the length forces the flush, and its failure is reported by a call that seems
    // only to read.
    EXPECT_EQ(m.sys(141), FileError::writeFailed);
}

// Output that cannot be written is reported wherever the program can hear of it: at the
// end of a file (error 9 like every flush), by closing all files (10, with every slot freed)
// and, when the services shut down with nobody to tell, to the driver by the file's name.
TEST_F(Slots, LostOutputIsNeverSilent)
{
    // Leaves the given slot open with four bytes that can never be written. Each use below has a
    // different call run into them.
    auto writeLost = [&](int number) {
        ASSERT_EQ(m.open(number, "/dev/full", modeByte(modeBinary, accessWrite)), 0);
        m.pushWord(uint16_t(number));
        m.pushText("lost");
        ASSERT_EQ(m.sys(147), 0);
    };
    writeLost(1);
    m.pushWord(1);
    EXPECT_EQ(m.sys(144), FileError::writeFailed);
    // The failed end-of-file call still leaves its word on the stack.
    m.popWord();
    m.clearFileError();
    // The loss has been reported once already, so the close has nothing left to fail on.
    ASSERT_EQ(m.close(1), 0);

    writeLost(2);
    ASSERT_EQ(m.open(3, "kept.txt", modeByte(modeBinary, accessWrite)), 0);
    // The file in slot 3 is sound, but one failing file is enough to make the whole call report an
    // error.
    EXPECT_EQ(m.sys(139), FileError::closeFailed);
    m.clearFileError();
    m.sys(140);
    EXPECT_EQ(m.popWord(), 1);

    // Losses the program has heard of are not kept for the driver, so nothing is waiting here
    // despite the two failures above.
    EXPECT_EQ(takeLostWrite(m), "");
    writeLost(5);
    m.shutdownServices();
    EXPECT_EQ(takeLostWrite(m), "/dev/full");
    // Taking the name also clears it, so a loss is reported once.
    EXPECT_EQ(takeLostWrite(m), "");
}

TEST_F(Slots, ShuttingDownWritesEveryFileOut)
{
    ASSERT_EQ(m.open(4, "kept.txt", modeByte(modeOutput, accessWrite)), 0);
    m.pushWord(4);
    m.pushText("all of it");
    ASSERT_EQ(m.sys(162), 0);
    // The file exists but is empty: its nine characters are still in the buffer, which makes the
    // next check prove that shutting down wrote them.
    EXPECT_EQ(fileBytes("kept.txt"), "");
    m.shutdownServices();
    EXPECT_EQ(fileBytes("kept.txt"), "all of it");
    m.sys(140);
    EXPECT_EQ(m.popWord(), 1);
}

}  // namespace

}  // namespace tessaline
