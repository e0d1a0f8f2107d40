// The assembler seen from outside: sources in, image chunks or file:line messages out.
#include <gtest/gtest.h>

#include "tests/unit/qvtool_support.h"
#include "vm/OpcodeTable.h"

namespace tessaline {

using qvtest::assembleSource;
using qvtest::codeOf;
using qvtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds small source texts to the assembler through assembleSource and compares exit codes, chunks
// and messages with expected values written out by hand. Two tables drive the broad tests, one of
// operand encodings and one of mistakes, while other tests take whole images apart field by field.
// Byte order decides which reader a check needs: chunk headers, record headers and the entry word
// are little-endian, while code operands and values in the machine's memory are big-endian. Both
// readers index without a bound check, so the buffer must hold at least at + 2 bytes.
uint16_t littleWord(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint16_t bigWord(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// The bytes are compared in full, so a surplus byte fails a case just as a wrong one does. Some
// instructions carry the number inside the opcode and have no operand byte: cldw -19 is 0x80 and
// cldw -8 is 0x8B, eleven higher for an offset eleven higher.
struct EncodingCase {
    const char* source;
    // Short jumps count from the end of their own two bytes. A jump to itself therefore holds -2
    // (0xFE), $+129 holds 127 (0x7F) and $-126 holds -128 (0x80), the two ends of a signed byte.
    // jmpa holds the target address itself, high byte first.
    Bytes code;
};

// Each operand form of the language, with the bytes it must give. Code starts at 0.
const EncodingCase encodingCases[] = {
    {"nop", {0x00}},
    {"adjsp -2", {0x01, 0xFE}},
    {"adjsp 3", {0x01, 0x03}},
    {"pushb 'A'", {0x0B, 0x41}},
    {"pushb '\\n'", {0x0B, 0x0A}},
    {"pushsb -1", {0x0C, 0xFF}},
    {"pushub 255", {0x0D, 0xFF}},
    {"pushw 0x1234", {0x0E, 0x12, 0x34}},
    {"pushw -2", {0x0E, 0xFF, 0xFE}},
    {"pushw 10 + 3 * 2 - (4 - 1)", {0x0E, 0x00, 0x0D}},
    {"ldwf -8", {0x18, 0xF8}},
    {"error 255", {0x05, 0xFF}},
    {"cldw -8", {0x8B}},
    {"cldw -19", {0x80}},
    {"cldw 15", {0x9F}},
    {"cldl -21", {0xA0}},
    {"cstw -4", {0xCF}},
    {"cstl 3", {0xF3}},
    {"call 0x1234", {0x45, 0x12, 0x34}},
    {"x: jmp x", {0x49, 0xFE}},
    {"jz y\ny: end", {0x4B, 0x00, 0x54}},
    {"jmp $+129", {0x49, 0x7F}},
    {"jmp $-126", {0x49, 0x80}},
    {"jmpa z\nz: end", {0x4A, 0x00, 0x03, 0x54}},
    {"sys clearScreen", {0x06, 0x42}},
    {"sys setResponseTimeout", {0x06, 0x00}},
    {"sys 85", {0x06, 0x55}},
    {"sys openFile, 0x34", {0x06, 0x88, 0x34}},
    {"sys openFreeFile, 0x20", {0x06, 0x89, 0x20}},
    {"sys cardFileControl, 7", {0x06, 0xA7, 0x07}},
    {"sys 192, 5", {0x06, 0xC0, 0x05}},
    {"lib 192, 100", {0x06, 0xC0, 0x64}},
    {"lib miscLibrary, 100", {0x06, 0xC0, 0x64}},
    {"lib sha1Library, 1", {0x06, 0xC2, 0x01}},
    {"card 0x12, 5", {0x7F, 0x12, 0x05}},
    {"inita 0x7000, \"AB\", 0, -1", {0x6F, 0x70, 0x00, 0x04, 0x41, 0x42, 0x00, 0xFF}},
    {"inita 0x7000", {0x6F, 0x70, 0x00, 0x00}},
    {"initf -3, 1, 2", {0x70, 0xFD, 0x02, 0x01, 0x02}},
    {".equ k, 40\npushb k + 2", {0x0B, 0x2A}},
    // A chain of .equ pointing forward resolves, whatever the order of use.
    {"pushw a\n.equ a, b + 1\n.equ b, c * 2\n.equ c, 0x100", {0x0E, 0x02, 0x01}},
    {".byte 1, \"x\"\n.word 0x0203\n.long -1\n.hex 0aFF 10",
     {0x01, 0x78, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0xFF, 0x10}},
    {".space 2\n.space 1, 7", {0x00, 0x00, 0x07}},
    {"pushstr \"\"", {0x0B, 0x00, 0x0E, 0x00, 0x00}},
    {"pushstr \"Hi\"\npushstr \"Hi\"", {0x0B, 0x02, 0x0E, 0x70, 0x00, 0x0B, 0x02, 0x0E, 0x70, 0x00}},
    {".string s, \"abc\"\npushstr s\npushb s.len", {0x0B, 0x03, 0x0E, 0x70, 0x00, 0x0B, 0x03}},
    {"stwa ErrorHandler", {0x25, 0x02, 0x06}},
    {"ldba SW1", {0x13, 0x02, 0x0C}},
    {"ldla PolynomialA + 4", {0x15, 0x02, 0x1B}},
    // The executor's status words are predefined; a program's own symbol comes first.
    {"pushw swCardPulled\npushw swDebuggerPidTaken", {0x0E, 0x67, 0x93, 0x0E, 0x67, 0xC5}},
    {".equ swCardPulled, 5\npushb swCardPulled", {0x0B, 0x05}},
    {"PUSHB 1 ; comment with \"quotes\" and ';'", {0x0B, 0x01}},
};

TEST(QvtoolAssembler, EncodesEveryOperandForm)
{
    TempDir dir;
    for (const EncodingCase& c : encodingCases) {
        // Each case is a run of its own, so names such as x or s can be reused and string
        // constants start at 0x7000 again.
        auto a = assembleSource(c.source, dir);
        // A source that does not assemble ends the whole loop here, so the cases after it go
        // untested until it is mended; a mere difference in bytes lets the loop go on.
        ASSERT_TRUE(a.ok()) << c.source << "\n" << a.run.output;
        EXPECT_EQ(codeOf(a), c.code) << c.source;
    }
}

// Every mnemonic of the opcode table assembles to its own opcode with the table's length.
TEST(QvtoolAssembler, KnowsEveryOpcodeOfTheTable)
{
    TempDir dir;
    std::string source;
    Bytes opcodes;
    // Stops below 0x80 because the opcodes from there on hold their operand in themselves, as cldw
    // -19 does with 0x80, and cannot be spelled with one fixed operand per kind.
    for (int op = 0; op < 0x80; ++op) {
        const OpcodeInfo& info = opcodeInfo[op];
        std::string line = info.mnemonic;
        switch (info.kind) {
        case OperandKind::None: break;
        // Call 66 (clearScreen) takes no mode byte, so the instruction stays at two bytes; a call
        // such as 136 would demand a third.
        case OperandKind::Sys: line += " 66"; break;
        case OperandKind::Card: line += " 1, 2"; break;
        // An address with no data after it gives a count byte of 0, so the instruction has no
        // variable part and the walk below can step by the table's length.
        case OperandKind::InlineAbs: line += " 0x100"; break;
        case OperandKind::InlineFrm: line += " -1"; break;
        // A jump to its own address is in reach wherever the instruction lands in the growing
        // source.
        case OperandKind::Rel: line += " $"; break;
        // 1 fits signed bytes, unsigned bytes and words alike, so one text serves the remaining
        // kinds.
        default: line += " 1";
        }
        source += line + "\n";
        opcodes.push_back(uint8_t(op));
    }
    auto a = assembleSource(source, dir);
    ASSERT_TRUE(a.ok()) << a.run.output;
    Bytes code = codeOf(a);
    size_t at = 0;
    for (uint8_t op : opcodes) {
        // Guards the index below: a table length that is too large would carry the walk past the
        // end of the code.
        ASSERT_LT(at, code.size());
        EXPECT_EQ(code[at], op) << opcodeInfo[op].mnemonic;
        // A wrong length shows up one step later, when the next opcode is not where the walk looks
        // for it.
        at += opcodeLength[op];
    }
    // Catches a wrong length of the last instruction, which has no successor to expose it.
    EXPECT_EQ(at, code.size());
}

TEST(QvtoolAssembler, DefaultImageHasVersionsLayoutAndHeaps)
{
    TempDir dir;
    auto a = assembleSource("start: nop\nmain: end\n.entry main\n", dir);
    ASSERT_TRUE(a.ok()) << a.run.output;
    ASSERT_EQ(a.chunks.size(), 5u);
    const char* names[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(a.chunks[k].name, names[k]);
    EXPECT_EQ(*a.chunk("VERS"), (Bytes{0x04, 0x15, 0x04, 0x0F}));
    EXPECT_EQ(*a.chunk("VMTP"), (Bytes{0x00, 0x00}));
    // The entry word comes first, low byte first: main is at 1 because nop takes address 0. The
    // two code bytes, nop and end, follow it.
    EXPECT_EQ(*a.chunk("CODE"), (Bytes{0x01, 0x00, 0x00, 0x54}));

    const Bytes& data = *a.chunk("DATA");
    EXPECT_EQ(littleWord(data, 0), 0x0200);
    // The size of the area, not its end: 0x7000 - 0x0200 = 0x6E00.
    EXPECT_EQ(littleWord(data, 2), 0x6E00);
    ASSERT_EQ(littleWord(data, 4), 2);
    // Record 1: the system-variable block.
    EXPECT_EQ(littleWord(data, 6), 0x0200);
    ASSERT_EQ(littleWord(data, 8), 55);
    // The header takes 6 bytes (start, size, record count) and each record opens with 4 more
    // (address, length), so the first record's bytes begin at 10.
    const uint8_t* block = data.data() + 10;
    Bytes sys(block, block + 55);
    // The key table starts at 0x0240 and takes 0x200 bytes, which puts the heap at 0x0440.
    EXPECT_EQ(bigWord(sys, 0), 0x0440);  // RamHeapStart: after the key table
    EXPECT_EQ(bigWord(sys, 2), 0x7000);  // RamHeapEnd
    EXPECT_EQ(bigWord(sys, 4), 0x7FFE);  // EepromHeapStart
    EXPECT_EQ(bigWord(sys, 6), 0);  // ErrorHandler
    for (int i = 23; i < 31; ++i) EXPECT_EQ(sys[i], 0xFF) << "polynomial byte " << i;
    EXPECT_EQ((Bytes{sys.begin() + 31, sys.begin() + 39}), (Bytes{0, 0, 2, 0x81, 0, 1, 0, 0}));  // Param
    EXPECT_EQ(bigWord(sys, 39), 0x0240);  // KeyTable
    // Record 2: the RAM heap as one free block up to RamHeapEnd.
    size_t second = 10 + 55;
    EXPECT_EQ(littleWord(data, second), 0x0440);
    ASSERT_EQ(littleWord(data, second + 2), 2);
    // A heap header is one word with the top bit set for a free block and the length below it, not
    // counting the header's own 2 bytes: 0x7000 - 0x0440 - 2 = 0x6BBE, stored as 0xEBBE.
    EXPECT_EQ(bigWord(data, second + 4), 0x8000 | (0x7000 - 0x0440 - 2));
    // Nothing may follow the second record: 65 bytes up to its start, 4 of record header and 2 of
    // heap header make 71.
    EXPECT_EQ(data.size(), second + 6);

    // The erased EEPROM reads as one free block of 32767 bytes ending at 0xFFFF.
    EXPECT_EQ(*a.chunk("EEPR"), (Bytes{0xFE, 0x7F, 0x01, 0x80, 0x00, 0x00}));
}

TEST(QvtoolAssembler, PlacesDataAndHeapsOfAChosenLayout)
{
    TempDir dir;
    auto a = assembleSource(
        ".layout ramstart=0x100, heapend=0x1000, eepromstart=0x2000, eepromend=0x3000, keytable=0\n"
        ".data\nv: .word v\nw: .space 3\n.const\nc: .byte 9\n.eeprom\ne: .long 1\n"
        ".at ErrorHandler\n.word 0x0102\n.code\npushw w\npushw c\npushw e\n",
        dir);
    ASSERT_TRUE(a.ok()) << a.run.output;
    // The three addresses show where each section begins: w at 0x0142 behind the two bytes of v,
    // the constant at heapend and the EEPROM variable at eepromstart.
    EXPECT_EQ(codeOf(a), (Bytes{0x0E, 0x01, 0x42, 0x0E, 0x10, 0x00, 0x0E, 0x20, 0x00}));
    const Bytes& data = *a.chunk("DATA");
    EXPECT_EQ(littleWord(data, 0), 0x0100);
    EXPECT_EQ(littleWord(data, 2), 0x0F00);
    // w gets no record, since .space without a fill value only reserves room; its three bytes
    // still push the heap start up to 0x0145.
    ASSERT_EQ(littleWord(data, 4), 4);  // system block, v, heap header, constant
    Bytes sys(data.begin() + 10, data.begin() + 65);
    EXPECT_EQ(bigWord(sys, 0), 0x0145);  // statics 0x140-0x144, then the heap
    EXPECT_EQ(bigWord(sys, 4), 0x2004);  // after the EEPROM variable
    EXPECT_EQ(bigWord(sys, 6), 0x0102);  // the program's ErrorHandler wins over the layout's 0
    EXPECT_EQ(bigWord(sys, 39), 0);  // no key table
    // In the one record, 4 bytes of variable are followed by the heap header 0x8FFA, the free bit
    // plus 0x3000 - 0x2004 - 2 = 0x0FFA. Neighbouring pieces share a record, hence the length of
    // 6.
    const Bytes& eepr = *a.chunk("EEPR");
    // The EEPROM variable and the heap header written as one record.
    EXPECT_EQ(eepr, (Bytes{0x00, 0x20, 0x00, 0x10, 0x01, 0x00, 0x00, 0x20, 0x06, 0x00, 0, 0, 0, 1, 0x8F, 0xFA}));
}

TEST(QvtoolAssembler, WritesExplicitAndVerbatimChunks)
{
    TempDir dir;
    auto a = assembleSource(
        ".vers 5.0, 4.22\n.vmtp 0x0100\n.omit EEPR\n"
        ".area DATA, 0x0030, 0x10, 3\n.record 0x0040\n.hex 01 02\n.record 0x50\n"
        ".chunk XTRA\n.hex DEAD\n.code\nstwa ErrorHandler\n",
        dir);
    ASSERT_TRUE(a.ok()) << a.run.output;
    // VERS, VMTP, CODE, DATA and XTRA: the omitted EEPR and the added chunk cancel out in the
    // count.
    ASSERT_EQ(a.chunks.size(), 5u);
    EXPECT_EQ(*a.chunk("VERS"), (Bytes{5, 0, 4, 22}));
    EXPECT_EQ(*a.chunk("VMTP"), (Bytes{0x00, 0x01}));
    EXPECT_EQ(codeOf(a), (Bytes{0x25, 0x00, 0x36}));  // ErrorHandler follows the explicit DATA start
    // The header promises 3 records and holds 2: such images test the loader.
    EXPECT_EQ(*a.chunk("DATA"), (Bytes{0x30, 0, 0x10, 0, 3, 0, 0x40, 0, 2, 0, 1, 2, 0x50, 0, 0, 0}));
    EXPECT_EQ(a.chunk("EEPR"), nullptr);
    EXPECT_EQ(a.chunks.back().name, "XTRA");
    EXPECT_EQ(a.chunks.back().data, (Bytes{0xDE, 0xAD}));

    // A verbatim CODE chunk gets no entry word in front, and a chunk without bytes is still
    // present: chunk() gives an empty vector for it, but a null pointer for an omitted one such as
    // EEPR above.
    auto v = assembleSource(".chunk CODE\n.hex 01\n.chunk VERS\n", dir);
    ASSERT_TRUE(v.ok()) << v.run.output;
    EXPECT_EQ(*v.chunk("CODE"), (Bytes{0x01}));
    EXPECT_EQ(*v.chunk("VERS"), Bytes{});
}

struct ErrorCase {
    // A std::string rather than a literal, because some sources are built at start-up, such as a
    // name of 5000 letters or 70 nested brackets.
    std::string source;
    std::string message;  // the first line of the tool's output after "test.qvs:"
};

// Several cases sit right at a limit. After .space 0x6BBF the statics end at 0x0440 + 0x6BBF =
// 0x6FFF, one byte short of 0x7000 and too little for a heap header of 2 bytes. The jump to far
// starts at 0 and aims at 2 + 200 = 0x00CA, an offset of 200 where 127 is the most.
const ErrorCase errorCases[] = {
    {"nop\nfoo 1", "2: unknown mnemonic 'foo'"},
    {"pushb 256", "1: operand 256 is out of range 0..255"},
    {"pushsb 128", "1: operand 128 is out of range -128..127"},
    {"cldw -3", "1: cldw cannot reach frame offset -3"},
    {"jmp far\n.space 200\nfar: end", "1: jump target 0x00CA is out of reach (offset 200); use jmpa or a closer label"},
    {"call nowhere", "1: undefined symbol 'nowhere'"},
    {".equ a, b\n.equ b, a", "1: undefined symbol 'b'"},
    {"call " + std::string(5000, 'w'), "1: undefined symbol '" + std::string(40, 'w') + "...'"},
    {"a: nop\na: nop", "2: 'a' is already defined on line 1"},
    {"SW1: nop", "1: 'SW1' is a system variable and cannot be redefined"},
    {"sys fooBar", "1: unknown system call 'fooBar'"},
    {"sys openFile", "1: system call 136 needs a mode byte"},
    {"sys clearScreen, 1", "1: system call 66 takes no second operand"},
    {"lib 66, 1", "1: 66 is not a library number (192..200)"},
    {"nop 1", "1: nop takes 0 operands, not 1"},
    {"card 1", "1: card (mode, size) takes 2 operands, not 1"},
    {"pushstr \"abc", "1: unterminated string"},
    {"pushb '\\q'", "1: unknown escape sequence '\\q'"},
    {".hex 1", "1: .hex needs pairs of hex digits"},
    {".vers 4.21", "1: .vers takes two versions: .vers 4.21, 4.15"},
    {".frob", "1: unknown directive '.frob'"},
    {".data\n.layout ramstart=0x100", "2: .layout must come before data sections and string constants"},
    {".layout stack=1", "1: .layout has no setting 'stack'"},
    {".data\n.space 0x7000", "2: the .data area is full (it ends at 0x7000)"},
    {".data\n.space 0x6BBF", "the static variables end at 0x6FFF and leave no room for the RAM heap before 0x7000"},
    {".area DATA, 0x100, 0x100\n.code\npushstr \"x\"",
     "3: initialised data at 0x7000 needs a generated DATA chunk, but this program gives it with .area, .chunk or "
     ".omit"},
    {".chunk CODE\n.code\nnop", "the CODE chunk is given with .chunk, so .code bytes and .entry have no place"},
    {".omit DATA\n.area DATA, 0, 6", "2: the DATA chunk is given twice"},
    {".chunk \"", "1: a chunk name holds no quote, ';' or NUL"},
    {".record 5", "1: .record must follow .area"},
    {".space x\nx: nop", "1: 'x' must be defined before this line"},
    {"pushw 1 +", "1: expression ends too early"},
    {"pushw (1", "1: missing ')'"},
    {"pushw 1 / 0", "1: division by zero in expression"},
    {"pushw 99999999 * 99999999", "1: expression value out of range"},
    {"pushw \"a\"", "1: a string cannot stand in an expression"},
    {".string s, \"" + std::string(255, 'x') + "\"", "1: a string constant holds at most 254 characters"},
    {".data\npushb 1", "2: instruction 'pushb' outside the code (use .code)"},
    {"pushw " + std::string(70, '(') + "1" + std::string(70, ')'), "1: expression nested too deeply"},
};

TEST(QvtoolAssembler, ReportsMistakesWithFileAndLine)
{
    TempDir dir;
    for (const ErrorCase& c : errorCases) {
        auto a = assembleSource(c.source, dir);
        EXPECT_EQ(a.run.exitCode, 2) << c.source;
        // Messages tied to a line begin with its number directly after the colon, those about the
        // whole program with a blank, so both spellings are built and either may match.
        std::string expected = dir.file("test.qvs") + ":" + c.message + "\n";
        std::string expectedWithoutLine = dir.file("test.qvs") + ": " + c.message + "\n";
        // Without a newline in the output find gives npos, the + 1 wraps to 0 and first is empty,
        // so the comparison fails instead of passing by chance.
        std::string first = a.run.output.substr(0, a.run.output.find('\n') + 1);
        EXPECT_TRUE(first == expected || first == expectedWithoutLine) << c.source << "\ngot: " << a.run.output;
    }
}

TEST(QvtoolAssembler, SurvivesGarbageAndReportsEveryBadLine)
{
    TempDir dir;
    std::string garbage;
    // 7919 is odd, so the 4096 steps run through all 256 byte values 16 times, NUL and newline
    // included, and the text is the same in each run.
    for (int i = 0; i < 4096; ++i) garbage.push_back(char((i * 7919 + 13) % 256));
    auto a = assembleSource(garbage, dir);
    EXPECT_EQ(a.run.exitCode, 2);
    EXPECT_NE(a.run.output.find("test.qvs:1:"), std::string::npos) << a.run.output;

    // The valid line between the two bad ones shows that the assembler goes on after a mistake and
    // keeps counting lines correctly.
    auto b = assembleSource("foo\nnop\nbar\n", dir);
    EXPECT_EQ(b.run.exitCode, 2);
    EXPECT_NE(b.run.output.find("test.qvs:1: unknown mnemonic 'foo'"), std::string::npos);
    EXPECT_NE(b.run.output.find("test.qvs:3: unknown mnemonic 'bar'"), std::string::npos);

    auto missing = qvtest::runTool("asm " + dir.file("absent.qvs") + " -o " + dir.file("x.qvi"));
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.output.find("cannot read"), std::string::npos);
}

}  // namespace

}  // namespace tessaline
