#include "tools/qvtool/Assembler.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "platform/StatusWords.h"
#include "tools/qvtool/Areas.h"
#include "tools/qvtool/Disassembler.h"
#include "tools/qvtool/Expression.h"
#include "tools/qvtool/Names.h"

namespace tessaline {

namespace qvtool {
namespace {

// Later messages are dropped without notice, but the run still counts as failed.
constexpr size_t maxReportedErrors = 50;

// Used for mnemonics, directives and .layout settings; labels and chunk names keep their case. The
// cast is needed because tolower is undefined for negative char values.
std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Four digits are the minimum, not the maximum: 0x10000 prints as 0x10000.
std::string hex4(uint32_t v)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04X", v);
    return buffer;
}

// Where the bytes of the next statement go.
enum class Section { Code, Data, Const, Eeprom, At, Record, Chunk, None };

// How the assembler produces the DATA or EEPR chunk.
enum class AreaMode { Generated, Explicit, Verbatim, Omitted };

// pass is the latest pass that defined the symbol, which is how define tells a duplicate from the
// repeat in pass 2. line stays that of the first definition.
struct Symbol {
    int64_t value;
    int pass;
    int line;
};

// What pass 1 settles for pass 2.
struct Plan {
    Layout layout;
    // First address after the .data variables, where the header of the RAM heap goes.
    uint32_t staticsEnd = 0;
    // First address after the .eeprom variables, where the header of the EEPROM heap goes.
    uint32_t eepromVariablesEnd = 0;
    AreaMode data = AreaMode::Generated;
    AreaMode eepr = AreaMode::Generated;
    // Base of the system variables when the program writes DATA itself with .area; lookup uses it
    // in pass 2.
    uint16_t explicitDataStart = 0;
};

class Assembler {
public:
    Assembler(std::string fileName, const std::string& source) : fileName(std::move(fileName))
    {
        size_t start = 0;
        // The test is <= so that the text after the last newline counts as a line even when empty:
        // "a\n" gives "a" and "", and an empty source gives one empty line. A carriage return at
        // the end of a line is removed.
        while (start <= source.size()) {
            size_t end = source.find('\n', start);
            if (end == std::string::npos) end = source.size();
            std::string line = source.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
    }

    AssemblyResult run()
    {
        for (pass = 1; pass <= 2; ++pass) {
            beginPass();
            for (size_t i = 0; i < lines.size(); ++i) {
                lineNumber = int(i + 1);
                try {
                    // An error drops the rest of its line only, so one run can report mistakes on
                    // many lines.
                    statement(lines[i]);
                } catch (const SourceError& e) {
                    error(e.what());
                }
            }
            // Must run while pass is still 1: the symbols it defines are then marked as pass 1
            // symbols, and their .equ lines can define them again in pass 2 without counting as
            // duplicates.
            if (pass == 1) resolveForwardEquates();
            // Zero makes error leave out the line number, since the checks in endPass concern the
            // whole program.
            lineNumber = 0;
            try {
                endPass();
            } catch (const SourceError& e) {
                error(e.what());
            }
            // Pass 2 relies on complete results from pass 1, so it starts only when that pass had
            // no errors.
            if (!errors.empty()) break;
        }
        AssemblyResult result;
        result.errors = errors;
        if (errors.empty()) result.chunks = buildChunks();
        return result;
    }

private:
    std::string fileName;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    int pass = 0;
    int lineNumber = 0;

    std::map<std::string, Symbol> symbols;
    Plan plan;  // final after pass 1

    // State of the current pass.
    Layout layout;
    bool layoutGiven = false;
    bool dataPlaced = false;
    Section section = Section::Code;
    uint32_t here = 0;  // address of the statement being assembled ('$')
    // .equ statements of pass 1 whose value names a later .equ (a = b, b = c, c = 1).
    struct PendingEquate {
        std::string symbol;
        Operand operand;
        uint32_t here;
        int line;
    };
    std::vector<PendingEquate> pendingEquates;
    std::vector<uint8_t> code;
    // Next free address of each data section. They advance independently, so a program can leave a
    // section and later resume it where it stopped.
    uint32_t dataLoc = 0, constLoc = 0, eepromLoc = 0, atLoc = 0;
    std::vector<int> memory;  // initialised data bytes; -1 = not initialised
    AreaMode dataMode = AreaMode::Generated, eeprMode = AreaMode::Generated;
    ExplicitArea explicitData, explicitEepr;
    ExplicitArea* currentArea = nullptr;
    // Points into the records of currentArea. Adding a record may move them, so .record sets this
    // again each time and .area clears it.
    Record* currentRecord = nullptr;
    std::vector<ImageChunk> verbatim;
    // An index rather than a pointer, because verbatim may move its elements when a chunk is
    // added.
    size_t currentChunk = 0;
    std::set<std::string> omitted;
    bool versGiven = false, vmtpGiven = false;
    // The version bytes used without a .vers line; 0x15 is 21 and 0x0F is 15, so they equal ".vers
    // 4.21, 4.15".
    uint8_t vers[4] = {0x04, 0x15, 0x04, 0x0F};
    uint16_t vmtp = 0;
    bool entryGiven = false;
    uint16_t entryPoint = 0;
    // Set by any emit in the code section; endPass uses it to find a clash with a CODE chunk given
    // by .chunk.
    bool codeInstructions = false;
    // Address of each text already placed by pushstr, so that equal texts share one constant.
    // Strings made with .string are not entered here.
    std::map<std::string, uint32_t> stringPool;

    void error(const std::string& message)
    {
        if (errors.size() < maxReportedErrors) {
            std::string where = fileName + ":" + (lineNumber > 0 ? std::to_string(lineNumber) + ":" : "");
            errors.push_back(where + " " + message);
        }
    }

    void beginPass()
    {
        // Pass 1 starts with the default layout and may replace it at .layout. Pass 2 has the
        // final one from its first line.
        layout = pass == 1 ? Layout{} : plan.layout;
        layoutGiven = dataPlaced = false;
        section = Section::Code;
        code.clear();
        // Comes after the layout is set, because the start addresses are taken from it.
        resetLocations();
        memory.clear();  // made at the first initialised byte: most programs have none
        dataMode = eeprMode = AreaMode::Generated;
        explicitData = explicitEepr = ExplicitArea{};
        currentArea = nullptr;
        currentRecord = nullptr;
        verbatim.clear();
        omitted.clear();
        versGiven = vmtpGiven = entryGiven = codeInstructions = false;
        stringPool.clear();
        // Comes last because it writes into memory, which has just been cleared.
        if (pass == 2) placeLayoutBytes();
    }

    void resetLocations()
    {
        // Variables follow the system variables at the start of RAM, and constants fill the space
        // between the heap's end and the EEPROM.
        dataLoc = layout.staticsStart();
        constLoc = layout.heapEnd;
        eepromLoc = layout.eepromStart;
        atLoc = 0;
    }

    void endPass()
    {
        // Checked at the end because .chunk may stand before or after the code it conflicts with.
        if (givenVerbatim("CODE") && (codeInstructions || entryGiven))
            throw SourceError("the CODE chunk is given with .chunk, so .code bytes and .entry have no place");
        // The rest settles the plan, which must not change once pass 2 has used it.
        if (pass != 1) return;
        plan.layout = layout;
        plan.staticsEnd = dataLoc;
        plan.eepromVariablesEnd = eepromLoc;
        plan.data = dataMode;
        plan.eepr = eeprMode;
        plan.explicitDataStart = explicitData.start;
        if (dataMode == AreaMode::Generated) {
            // The 2 bytes are the heap's header. An exact fit is allowed and gives a heap whose
            // one free block has 0 bytes.
            if (layout.heapEnd < dataLoc + 2)
                throw SourceError("the static variables end at " + hex4(dataLoc) +
                                  " and leave no room for the RAM heap before " + hex4(layout.heapEnd));
            // The header keeps the block size in 15 bits below a flag bit. A distance of 0x8001
            // from dataLoc to heapEnd gives 0x7FFF, the largest size that fits.
            if (layout.heapEnd - dataLoc - 2 > 0x7FFF)
                throw SourceError("the RAM heap is larger than 32767 bytes; lower heapend");
        }
        if (eeprMode == AreaMode::Generated) {
            // No room at all is accepted and means no EEPROM heap. Otherwise 2 to 0x8001 bytes are
            // needed: the header and at most 0x7FFF bytes.
            uint32_t room = layout.eepromEnd - eepromLoc;
            if (room == 1) throw SourceError("the EEPROM variables leave 1 byte, no room for the EEPROM heap");
            if (room > 0x8001) throw SourceError("the EEPROM heap is larger than 32767 bytes; raise eepromstart");
        }
    }

    // --- symbols ---

    std::optional<int64_t> lookup(const std::string& name) const
    {
        if (name == "$") return here;
        auto it = symbols.find(name);
        if (it != symbols.end() && (pass == 2 || it->second.pass == 1)) return it->second.value;
        if (auto offset = systemVariableOffset(name)) {
            uint32_t ramStart = pass == 2
                                    ? (plan.data == AreaMode::Explicit ? plan.explicitDataStart : plan.layout.ramStart)
                                    : (dataMode == AreaMode::Explicit ? explicitData.start : layout.ramStart);
            return (ramStart + *offset) & 0xFFFF;
        }
        // The executor's status words by their constants' names, so a program compares
        // SW1 SW2 with swCardPulled rather than with 0x6793; its own symbols come first.
        if (const int statusWord = statusWordValue(name); statusWord >= 0) return statusWord;
        return std::nullopt;
    }

    // After pass 1 every label and every .equ of a known value is defined: chains of
    // .equ that point forward are resolved as far as they go, so that pass 2 finds their
    // values wherever they are used. What stays unknown is reported in pass 2.
    void resolveForwardEquates()
    {
        // For a = b, b = c, c = 1 the pass itself defines c. The first round here finds b, the
        // second finds a, and the third finds nothing to do and ends the loop. Names that depend
        // on each other in a circle make no progress and so end it too.
        for (bool progress = true; progress;) {
            progress = false;
            for (auto it = pendingEquates.begin(); it != pendingEquates.end();) {
                // Restores the place of the .equ, so that '$' and any error refer to its line and
                // not to the end of the source.
                here = it->here;
                lineNumber = it->line;
                Evaluation e = evaluate(it->operand, [this](const std::string& n) { return lookup(n); });
                if (!e.value) {
                    ++it;
                    continue;
                }
                try {
                    define(it->symbol, *e.value);
                } catch (const SourceError& error) {
                    this->error(error.what());
                }
                // Removed even when define failed, so that the error is reported once.
                it = pendingEquates.erase(it);
                progress = true;
            }
        }
        pendingEquates.clear();
    }

    // Each pass may define a name once, and pass 2 must arrive at the value of pass 1, because
    // addresses and sizes were built on it.
    void define(const std::string& name, int64_t value)
    {
        if (systemVariableOffset(name))
            throw SourceError(quoted(name) + " is a system variable and cannot be redefined");
        auto it = symbols.find(name);
        if (it == symbols.end()) {
            symbols[name] = {value, pass, lineNumber};
            return;
        }
        Symbol& s = it->second;
        if (s.pass == pass) throw SourceError(quoted(name) + " is already defined on line " + std::to_string(s.line));
        // An example is an .equ that uses RamHeapStart before an .area DATA with another start
        // address: pass 1 counts from the layout's RAM start, pass 2 from the area's.
        if (s.value != value)
            throw SourceError("the value of " + quoted(name) + " changed from " + std::to_string(s.value) + " to " +
                              std::to_string(value) + " between passes (it depends on something defined later)");
        // The line and the value stay; only the pass moves on.
        s.pass = pass;
    }

    // A value that may refer to later definitions: 0 while unknown in pass 1.
    int64_t value(const Operand& operand, int64_t min, int64_t max, const char* what)
    {
        Evaluation e = evaluate(operand, [this](const std::string& n) { return lookup(n); });
        if (!e.value) {
            // The 0 is returned without a range check. Callers may put it into a field of fixed
            // width, but must not let a size or an address depend on it.
            if (pass == 1) return 0;
            throw SourceError("undefined symbol " + quoted(e.undefined));
        }
        // Known values are checked in pass 1 as well, so most range errors appear before pass 2.
        if (*e.value < min || *e.value > max)
            throw SourceError(std::string(what) + " " + std::to_string(*e.value) + " is out of range " +
                              std::to_string(min) + ".." + std::to_string(max));
        return *e.value;
    }

    // A value that decides sizes or addresses: it must be known at this line.
    int64_t constant(const Operand& operand, int64_t min, int64_t max, const char* what)
    {
        // Unlike value, this refuses an unknown name even in pass 1. Sizes and section addresses
        // taken from it are therefore the same in both passes.
        Evaluation e = evaluate(operand, [this](const std::string& n) { return lookup(n); });
        if (!e.value) throw SourceError(quoted(e.undefined) + " must be defined before this line");
        return value(operand, min, max, what);
    }

    // --- emitting ---

    uint32_t location() const
    {
        switch (section) {
        // Code addresses count from 0 at the first code byte; the entry point that buildChunks
        // puts in front is not included.
        case Section::Code: return uint32_t(code.size());
        case Section::Data: return dataLoc;
        case Section::Const: return constLoc;
        case Section::Eeprom: return eepromLoc;
        case Section::At: return atLoc;
        // The section becomes Record only in .record, which sets currentRecord at the same time.
        // Labels in a record thus get the address the bytes are meant for, not their position in
        // the chunk.
        case Section::Record: return currentRecord->address + uint32_t(currentRecord->bytes.size());
        case Section::Chunk: return uint32_t(verbatim[currentChunk].data.size());
        case Section::None: break;
        }
        throw SourceError("no section here: '.record' must follow '.area'");
    }

    uint32_t* dataLocation()
    {
        // Returns null for the sections that append to a byte buffer and have no location counter;
        // reserve uses this to tell the two kinds apart.
        switch (section) {
        case Section::Data: return &dataLoc;
        case Section::Const: return &constLoc;
        case Section::Eeprom: return &eepromLoc;
        case Section::At: return &atLoc;
        default: return nullptr;
        }
    }

    // The end of a data section, for the overflow check.
    uint32_t sectionLimit(Section s) const
    {
        // Limits are exclusive, and a section may be filled exactly up to its limit. .at is bound
        // only by the 64 KB address space.
        switch (s) {
        case Section::Data: return layout.heapEnd;
        case Section::Const: return layout.eepromStart;
        case Section::Eeprom: return layout.eepromEnd;
        default: return 0x10000;
        }
    }

    static const char* sectionName(Section s)
    {
        switch (s) {
        case Section::Data: return ".data";
        case Section::Const: return ".const";
        case Section::Eeprom: return ".eeprom";
        default: return ".at";
        }
    }

    void advance(Section s, uint32_t& loc, size_t n)
    {
        // Tested before the location moves, so a failed statement leaves it unchanged.
        if (loc + n > sectionLimit(s))
            throw SourceError(std::string("the ") + sectionName(s) + " area is full (it ends at " +
                              hex4(sectionLimit(s)) + ")");
        loc += uint32_t(n);
    }

    // Initialised data memory; it becomes DATA or EEPR records.
    void place(uint32_t address, const std::vector<uint8_t>& bytes)
    {
        if (address + bytes.size() > 0x10000) throw SourceError("data runs past address 0xFFFF");
        // Pass 1 gets the bounds check only; bytes are stored when all values are known.
        if (bytes.empty() || pass != 2) return;
        bool eeprom = address >= layout.eepromStart && address < layout.eepromEnd;
        AreaMode mode = eeprom ? plan.eepr : plan.data;
        // An area that the program writes itself is not built from memory, so bytes placed here
        // would be lost without this error.
        if (mode != AreaMode::Generated)
            throw SourceError("initialised data at " + hex4(address) + " needs a generated " +
                              (eeprom ? "EEPR" : "DATA") +
                              " chunk, but this program gives it with .area, .chunk or .omit");
        // One entry for each 16-bit address, so the indexing below stays inside after the bounds
        // check.
        if (memory.empty()) memory.assign(0x10000, -1);
        // Later bytes replace earlier ones at the same address.
        for (size_t i = 0; i < bytes.size(); ++i) memory[address + i] = bytes[i];
    }

    void emit(const std::vector<uint8_t>& bytes)
    {
        switch (section) {
        case Section::Code:
            // Keeps every code address, and the end of the code, within a 16-bit word.
            if (code.size() + bytes.size() > 0xFFFF) throw SourceError("the code is larger than 65535 bytes");
            codeInstructions = true;
            code.insert(code.end(), bytes.begin(), bytes.end());
            return;
        case Section::Record:
            currentRecord->bytes.insert(currentRecord->bytes.end(), bytes.begin(), bytes.end());
            return;
        case Section::Chunk:
            verbatim[currentChunk].data.insert(verbatim[currentChunk].data.end(), bytes.begin(), bytes.end());
            return;
        case Section::None: throw SourceError("no section here: '.record' must follow '.area'");
        default: break;
        }
        // Not null here: the sections without a location have returned or thrown in the switch
        // above.
        uint32_t* loc = dataLocation();
        // Taken before advance moves the location, since the bytes belong at the old address.
        uint32_t start = *loc;
        advance(section, *loc, bytes.size());
        place(start, bytes);
    }

    // In a data section, space without a fill byte only moves the location, so it adds no record
    // to the image. ".space 4, 0" does store four zero bytes. Sections without a location have
    // nothing to skip over, so there the space is written as zeros.
    void reserve(uint32_t n, std::optional<uint8_t> fill)
    {
        uint32_t* loc = dataLocation();
        if (loc == nullptr || fill) {
            emit(std::vector<uint8_t>(n, fill.value_or(0)));
            return;
        }
        advance(section, *loc, n);
    }

    // Places a string constant in the constants area and returns its address.
    uint32_t placeConstant(const std::vector<uint8_t>& bytes)
    {
        // Constants start at the layout's heapEnd, so from here on .layout must be refused.
        dataPlaced = true;
        uint32_t address = constLoc;
        advance(Section::Const, constLoc, bytes.size());
        place(address, bytes);
        return address;
    }

    // The system variables and heap headers of a generated layout, written before the
    // program's own data so that the program may override them.
    void placeLayoutBytes()
    {
        const Layout& l = plan.layout;
        if (plan.data == AreaMode::Generated) {
            // Starts as zeros, so system variables not set below are 0 in the image.
            std::vector<uint8_t> block(55, 0);
            auto word = [&block](uint16_t offset, uint32_t v) {
                // Words in the card's memory have the high byte first, unlike the words of the
                // area headers and the entry point.
                block[offset] = uint8_t(v >> 8);
                block[offset + 1] = uint8_t(v);
            };
            word(*systemVariableOffset("RamHeapStart"), plan.staticsEnd);
            word(*systemVariableOffset("RamHeapEnd"), l.heapEnd);
            word(*systemVariableOffset("EepromHeapStart"), plan.eepromVariablesEnd);
            word(*systemVariableOffset("KeyTable"), l.keyTableAddress());
            for (const char* name : {"PolynomialA", "PolynomialB"})
                for (int i = 0; i < 4; ++i) block[*systemVariableOffset(name) + i] = 0xFF;
            // Param: a dynamic array of string handles, one dimension, bounds 1 to 0
            // until the executor stores the command-line parameters.
            uint16_t param = *systemVariableOffset("Param");
            block[param + 2] = 2;
            block[param + 3] = 0x81;
            word(param + 4, 1);
            place(l.ramStart, block);
            // The top bit is the flag and the rest the size without the header. With staticsEnd
            // 0x0100 and heapEnd 0x0400 the size is 0x02FE and the header 0x82FE, stored as 82 FE.
            // endPass has made sure that the size stays below the flag bit.
            uint32_t header = 0x8000 | (l.heapEnd - plan.staticsEnd - 2);
            place(plan.staticsEnd, {uint8_t(header >> 8), uint8_t(header)});
        }
        // An erased header (0xFFFF) already reads as the one free block of 32767 bytes.
        if (plan.eepr == AreaMode::Generated && l.eepromEnd - plan.eepromVariablesEnd >= 2) {
            // A room of 0x8001 bytes gives size 0x7FFF and header 0xFFFF, the one value that is
            // not written.
            uint32_t header = 0x8000 | (l.eepromEnd - plan.eepromVariablesEnd - 2);
            if (header != 0xFFFF) place(plan.eepromVariablesEnd, {uint8_t(header >> 8), uint8_t(header)});
        }
    }

    // --- statements ---

    void statement(const std::string& raw)
    {
        // Takes any number of labels and then at most one directive or instruction, so "a: b: nop"
        // is one line. A line may also hold labels alone, or nothing.
        std::string_view text = stripComment(raw);
        size_t i = 0;
        auto skipSpace = [&] {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        };
        for (;;) {
            skipSpace();
            if (i == text.size()) return;
            size_t start = i;
            while (i < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.'))
                ++i;
            if (i == start) throw SourceError("expected a label, mnemonic or directive");
            std::string word(text.substr(start, i - start));
            skipSpace();
            // The colon makes the word a label, and blanks may stand before it.
            if (i < text.size() && text[i] == ':') {
                ++i;
                if (std::isdigit(static_cast<unsigned char>(word[0])))
                    throw SourceError("label " + quoted(word) + " must not start with a digit");
                // location throws between .area and .record, so a label there is an error and not
                // a wrong address.
                here = location();
                define(word, here);
                continue;
            }
            std::string_view rest = text.substr(i);
            // Uses 0 where there is no section, because location would throw and the .record line
            // that opens one could never be read.
            here = section == Section::None ? 0 : location();
            // Directives get the raw text, since some of them don't use the tokenizer; instruction
            // operands are split here.
            if (word[0] == '.')
                directive(lowerCase(word), rest);
            else
                instruction(lowerCase(word), splitOperands(tokenize(rest), 0));
            return;
        }
    }

    static void expectOperands(const std::vector<Operand>& ops, size_t min, size_t max, const std::string& what)
    {
        if (ops.size() < min || ops.size() > max) {
            std::string count = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
            throw SourceError(what + " takes " + count + " operand" + (max == 1 ? "" : "s") + ", not " +
                              std::to_string(ops.size()));
        }
    }

    // Byte items: strings and byte values (-128..255).
    std::vector<uint8_t> byteItems(const std::vector<Operand>& ops, size_t first)
    {
        std::vector<uint8_t> bytes;
        for (size_t k = first; k < ops.size(); ++k) {
            const Operand& op = ops[k];
            // A string gives one byte for each character, and any other item exactly one byte,
            // even while its value is unknown, so the size is the same in both passes. Negative
            // values are stored in two's complement: -1 gives FF.
            if (op.size() == 1 && op[0].kind == TokenKind::String)
                bytes.insert(bytes.end(), op[0].text.begin(), op[0].text.end());
            else
                bytes.push_back(uint8_t(value(op, -128, 255, "byte")));
        }
        return bytes;
    }

    static std::string identifierOperand(const Operand& op, const char* what)
    {
        if (op.size() != 1 || op[0].kind != TokenKind::Identifier)
            throw SourceError(std::string(what) + " must be a name");
        return op[0].text;
    }

    void instruction(const std::string& mnemonic, const std::vector<Operand>& ops)
    {
        // Chunks and records are allowed too, so that a program can write instructions into areas
        // it lays out itself. Data sections are not.
        if (section != Section::Code && section != Section::Chunk && section != Section::Record)
            throw SourceError("instruction " + quoted(mnemonic) + " outside the code (use .code)");
        // lib and pushstr are shorthand for other instructions and have no opcode of their own, so
        // they must be handled before the table is searched.
        if (mnemonic == "lib") return libraryCall(ops);
        if (mnemonic == "pushstr") return pushString(ops);
        // These mnemonics carry the frame offset in the opcode itself and take one byte.
        if (isCompactMnemonic(mnemonic)) {
            expectOperands(ops, 1, 1, mnemonic);
            int offset = int(value(ops[0], -128, 127, "frame offset"));
            auto opcode = compactOpcode(mnemonic, offset);
            // In pass 1 the offset may be the 0 that stands for a later name, so a missing opcode
            // is an error only in pass 2. Until then a 0 byte holds the place.
            if (!opcode && pass == 2)
                throw SourceError(mnemonic + " cannot reach frame offset " + std::to_string(offset));
            emit({opcode.value_or(0)});
            return;
        }
        auto opcode = opcodeOf(mnemonic);
        if (!opcode) throw SourceError("unknown mnemonic " + quoted(mnemonic));
        const OpcodeInfo& info = opcodeInfo[*opcode];
        std::vector<uint8_t> bytes{*opcode};
        // Operands are stored high byte first: 0x1234 gives 12 34, and -1 gives FF FF.
        auto word = [&bytes](int64_t v) {
            bytes.push_back(uint8_t(v >> 8));
            bytes.push_back(uint8_t(v));
        };
        switch (info.kind) {
        case OperandKind::None: expectOperands(ops, 0, 0, mnemonic); break;
        case OperandKind::U8:
            expectOperands(ops, 1, 1, mnemonic);
            bytes.push_back(uint8_t(value(ops[0], 0, 255, "operand")));
            break;
        case OperandKind::S8:
        case OperandKind::Frame:
            expectOperands(ops, 1, 1, mnemonic);
            bytes.push_back(uint8_t(value(ops[0], -128, 127, "operand")));
            break;
        case OperandKind::Word:
            expectOperands(ops, 1, 1, mnemonic);
            word(value(ops[0], -32768, 65535, "operand"));
            break;
        case OperandKind::Code:
            expectOperands(ops, 1, 1, mnemonic);
            word(value(ops[0], 0, 65535, "code address"));
            break;
        case OperandKind::Rel: {
            expectOperands(ops, 1, 1, mnemonic);
            int64_t target = value(ops[0], -0x10000, 0x1FFFF, "jump target");
            // The offset counts from the end of the two-byte jump. At 0x10 a jump to 0x20 gives
            // 0x20 - 0x12 = 0x0E, and a jump to itself gives -2.
            int64_t offset = target - (int64_t(here) + 2);
            // Pass 1 can't judge the distance, because a label further down still reads as 0.
            if (pass == 2 && (offset < -128 || offset > 127))
                throw SourceError("jump target " + hex4(uint32_t(target)) + " is out of reach (offset " +
                                  std::to_string(offset) + "); use jmpa or a closer label");
            bytes.push_back(uint8_t(offset));
            break;
        }
        // systemCall emits its own bytes, as their number depends on the call, so the emit at the
        // end must be skipped.
        case OperandKind::Sys: return systemCall(ops);
        case OperandKind::InlineAbs:
        case OperandKind::InlineFrm: {
            if (ops.empty()) throw SourceError(mnemonic + " needs an address and its bytes");
            if (info.kind == OperandKind::InlineAbs)
                word(value(ops[0], -32768, 65535, "address"));
            else
                bytes.push_back(uint8_t(value(ops[0], -128, 127, "frame offset")));
            std::vector<uint8_t> inline_ = byteItems(ops, 1);
            // The count is stored in one byte in front of the data. No data at all is accepted and
            // gives a count of 0.
            if (inline_.size() > 255) throw SourceError(mnemonic + " carries at most 255 bytes");
            bytes.push_back(uint8_t(inline_.size()));
            bytes.insert(bytes.end(), inline_.begin(), inline_.end());
            break;
        }
        case OperandKind::Card:
            expectOperands(ops, 2, 2, mnemonic + " (mode, size)");
            bytes.push_back(uint8_t(value(ops[0], 0, 255, "card mode")));
            bytes.push_back(uint8_t(value(ops[1], 0, 255, "card size")));
            break;
        }
        emit(bytes);
    }

    uint8_t callNumber(const Operand& op)
    {
        // A single name that is no symbol is looked up as a system call, so a program's own symbol
        // takes precedence over a call of the same name.
        if (op.size() == 1 && op[0].kind == TokenKind::Identifier && symbols.count(op[0].text) == 0) {
            if (auto n = systemCallNumber(op[0].text)) return *n;
            throw SourceError("unknown system call " + quoted(op[0].text));
        }
        // The number decides whether the call has two or three bytes, so it must be known at this
        // line.
        return uint8_t(constant(op, 0, 255, "system call number"));
    }

    void systemCall(const std::vector<Operand>& ops)
    {
        if (ops.empty()) throw SourceError("sys needs a call number or handler name");
        uint8_t number = callNumber(ops[0]);
        std::vector<uint8_t> bytes{requiredOpcode("sys"), number};
        // Three-byte calls need a second operand and the others refuse one; the kind of call only
        // changes its name in the messages.
        if (systemCallLength(number) == 3) {
            const char* what = isLibraryCall(number) ? "function number" : "mode byte";
            if (ops.size() != 2) throw SourceError("system call " + std::to_string(number) + " needs a " + what);
            bytes.push_back(uint8_t(value(ops[1], 0, 255, what)));
        } else if (ops.size() != 1) {
            throw SourceError("system call " + std::to_string(number) + " takes no second operand");
        }
        emit(bytes);
    }

    void libraryCall(const std::vector<Operand>& ops)
    {
        expectOperands(ops, 2, 2, "lib (library, function)");
        uint8_t number = callNumber(ops[0]);
        if (!isLibraryCall(number)) throw SourceError(std::to_string(number) + " is not a library number (192..200)");
        // The same three bytes that sys gives for a library number; lib adds the check that the
        // number is one.
        emit({requiredOpcode("sys"), number, uint8_t(value(ops[1], 0, 255, "function number"))});
    }

    // pushstr NAME or pushstr "text": push the string's descriptor (length, address).
    void pushString(const std::vector<Operand>& ops)
    {
        expectOperands(ops, 1, 1, "pushstr");
        int64_t length, address;
        if (ops[0].size() == 1 && ops[0][0].kind == TokenKind::String) {
            const std::string& text = ops[0][0].text;
            if (text.size() > 254) throw SourceError("a string constant holds at most 254 characters");
            length = int64_t(text.size());
            // An empty text needs no constant and is pushed with length 0 and address 0.
            address = 0;
            if (!text.empty()) {
                // The pool is cleared for each pass, so both passes place the same texts in the
                // same order and get the same addresses.
                auto it = stringPool.find(text);
                address =
                    it != stringPool.end() ? it->second : stringPool[text] = placeConstant({text.begin(), text.end()});
            }
        } else {
            std::string name = identifierOperand(ops[0], "pushstr's operand");
            // .string defines NAME.len beside NAME. Both may come later in the source, as the
            // instruction has the same size for any value.
            length = value({{TokenKind::Identifier, name + ".len"}}, 0, 255, "string length");
            address = value(ops[0], 0, 65535, "string address");
        }
        // Five bytes in every case. For 5 characters at 0x1234 the operands are 05 for pushb and
        // 12 34 for pushw.
        emit({requiredOpcode("pushb"), uint8_t(length), requiredOpcode("pushw"), uint8_t(address >> 8),
              uint8_t(address)});
    }

    // --- directives ---

    void directive(const std::string& name, std::string_view rest)
    {
        // These directives read their text themselves and must be handled before the line is split
        // into operands.
        if (name == ".hex") return emit(hexBytes(rest));
        if (name == ".vers") return versions(rest);
        if (name == ".chunk" || name == ".omit") return chunkDirective(name, chunkName(rest));
        std::vector<Operand> ops = splitOperands(tokenize(rest), 0);
        if (name == ".code") {
            expectOperands(ops, 0, 0, name);
            section = Section::Code;
        } else if (name == ".data" || name == ".const" || name == ".eeprom") {
            expectOperands(ops, 0, 0, name);
            dataPlaced = true;
            section = name == ".data" ? Section::Data : name == ".const" ? Section::Const : Section::Eeprom;
        } else if (name == ".at") {
            expectOperands(ops, 1, 1, name);
            dataPlaced = true;
            // Must be known here, since every label and byte that follows is placed from it.
            atLoc = uint32_t(constant(ops[0], 0, 65535, "address"));
            section = Section::At;
        } else if (name == ".byte" || name == ".ascii") {
            emit(byteItems(ops, 0));
        } else if (name == ".word" || name == ".long") {
            std::vector<uint8_t> bytes;
            bool isLong = name == ".long";
            for (const Operand& op : ops) {
                // The ranges take signed and unsigned values alike, so -1 and 65535 give the same
                // word.
                int64_t v = isLong ? value(op, -2147483648LL, 4294967295LL, "long") : value(op, -32768, 65535, "word");
                // The shift runs from the top byte down: .word 0x1234 gives 12 34, and .long 1
                // gives 00 00 00 01.
                for (int shift = isLong ? 24 : 8; shift >= 0; shift -= 8) bytes.push_back(uint8_t(v >> shift));
            }
            emit(bytes);
        } else if (name == ".space") {
            expectOperands(ops, 1, 2, name);
            uint32_t n = uint32_t(constant(ops[0], 0, 65535, "size"));
            std::optional<uint8_t> fill;
            if (ops.size() == 2) fill = uint8_t(value(ops[1], -128, 255, "fill byte"));
            reserve(n, fill);
        } else if (name == ".string") {
            stringConstant(ops);
        } else if (name == ".equ") {
            expectOperands(ops, 2, 2, name);
            std::string symbol = identifierOperand(ops[0], ".equ's first operand");
            // A known value is defined at once. An unknown one waits for resolveForwardEquates in
            // pass 1, and in pass 2 it is an error, because everything that could be resolved has
            // been.
            Evaluation e = evaluate(ops[1], [this](const std::string& n) { return lookup(n); });
            if (e.value)
                define(symbol, *e.value);
            else if (pass == 1)
                pendingEquates.push_back({symbol, ops[1], here, lineNumber});
            else
                throw SourceError("undefined symbol " + quoted(e.undefined));
        } else if (name == ".entry") {
            expectOperands(ops, 1, 1, name);
            if (entryGiven) throw SourceError(".entry is given twice");
            entryGiven = true;
            // May name a later label: pass 1 stores 0, and pass 2 runs the line again with the
            // real address.
            entryPoint = uint16_t(value(ops[0], 0, 65535, "entry point"));
        } else if (name == ".vmtp") {
            expectOperands(ops, 1, 1, name);
            // claimChunk makes the matching test for .chunk and .omit, so the clash is found
            // whichever line comes first.
            if (vmtpGiven || givenVerbatim("VMTP") || omitted.count("VMTP"))
                throw SourceError("the VMTP chunk is given twice");
            vmtpGiven = true;
            vmtp = uint16_t(value(ops[0], 0, 65535, "machine type"));
        } else if (name == ".layout") {
            layoutDirective(ops);
        } else if (name == ".area") {
            areaDirective(ops);
        } else if (name == ".record") {
            expectOperands(ops, 1, 1, name);
            // The area stays current when other sections follow, so a later .record continues the
            // last .area.
            if (currentArea == nullptr) throw SourceError(".record must follow .area");
            // The address is only written into the record and need not be known in pass 1.
            currentArea->records.push_back({uint32_t(value(ops[0], 0, 65535, "record address")), {}});
            currentRecord = &currentArea->records.back();
            section = Section::Record;
        } else {
            throw SourceError("unknown directive " + quoted(name));
        }
    }

    static std::vector<uint8_t> hexBytes(std::string_view text)
    {
        std::vector<uint8_t> bytes;
        // The first digit of an unfinished pair, or -1 between pairs. Blanks are allowed between
        // pairs only: "3B 00" is accepted and "3 B0" is not.
        int pending = -1;
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (pending >= 0) throw SourceError(".hex needs pairs of hex digits");
                continue;
            }
            // Setting bit 0x20 turns a capital letter into a small one, so 'B' and 'b' both give
            // 11.
            int digit = std::isxdigit(static_cast<unsigned char>(c))
                            ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                            : -1;
            if (digit < 0) throw SourceError(".hex: " + quoted(std::string(1, c)) + " is not a hex digit");
            if (pending < 0) {
                pending = digit;
            } else {
                bytes.push_back(uint8_t(pending * 16 + digit));
                pending = -1;
            }
        }
        if (pending >= 0) throw SourceError(".hex needs pairs of hex digits");
        return bytes;
    }

    // .vers 4.21, 4.15: the image version and the lowest executor version it needs.
    void versions(std::string_view text)
    {
        if (versGiven || givenVerbatim("VERS") || omitted.count("VERS"))
            throw SourceError("the VERS chunk is given twice");
        std::vector<int> parts;
        int current = -1;
        // Alternates between '.' and ',', which forces the shape a.b, c.d.
        int expectedSeparator = '.';
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) continue;
            if (std::isdigit(static_cast<unsigned char>(c))) {
                // Builds the number digit by digit: "21" is first 2 and then 21. The check after
                // each digit also keeps a long row of digits from overflowing.
                current = (current < 0 ? 0 : current) * 10 + (c - '0');
                if (current > 255) throw SourceError(".vers: version parts are bytes (0..255)");
            } else if (c == expectedSeparator && current >= 0) {
                parts.push_back(current);
                current = -1;
                expectedSeparator = expectedSeparator == '.' ? ',' : '.';
            } else {
                throw SourceError(".vers takes two versions: .vers 4.21, 4.15");
            }
        }
        // The last part has no separator after it and is added here.
        if (current >= 0) parts.push_back(current);
        if (parts.size() != 4) throw SourceError(".vers takes two versions: .vers 4.21, 4.15");
        versGiven = true;
        // Copied only after all checks, so a bad line leaves the default bytes in place.
        for (int k = 0; k < 4; ++k) vers[k] = uint8_t(parts[k]);
    }

    void stringConstant(const std::vector<Operand>& ops)
    {
        if (ops.size() < 2) throw SourceError(".string takes a name and the string's bytes");
        std::string symbol = identifierOperand(ops[0], ".string's first operand");
        std::vector<uint8_t> bytes = byteItems(ops, 1);
        if (bytes.size() > 254) throw SourceError("a string constant holds at most 254 characters");
        // Goes to the constants whatever the current section is, so .string may stand between
        // instructions. It shares constLoc with .const, and the two follow each other without
        // overlap.
        uint32_t address = placeConstant(bytes);
        define(symbol, address);
        define(symbol + ".len", int64_t(bytes.size()));
    }

    void layoutDirective(const std::vector<Operand>& ops)
    {
        if (pass == 2) return;  // pass 2 starts with the final layout
        if (layoutGiven) throw SourceError(".layout is given twice");
        // Addresses given out earlier came from the old layout and would no longer match.
        if (dataPlaced) throw SourceError(".layout must come before data sections and string constants");
        layoutGiven = true;
        // Settings not named keep their defaults. Working on a local copy means that a bad line
        // leaves the current layout untouched.
        Layout l;
        for (const Operand& op : ops) {
            // An operand is a name, '=' and at least one token of an expression.
            if (op.size() < 3 || op[0].kind != TokenKind::Identifier || op[1].text != "=")
                throw SourceError(
                    ".layout takes settings NAME=VALUE (ramstart, heapend, eepromstart, eepromend, keytable)");
            std::string key = lowerCase(op[0].text);
            Operand expr(op.begin() + 2, op.end());
            uint32_t v = uint32_t(constant(expr, 0, 65535, key.c_str()));
            if (key == "ramstart")
                l.ramStart = v;
            else if (key == "heapend")
                l.heapEnd = v;
            else if (key == "eepromstart")
                l.eepromStart = v;
            else if (key == "eepromend")
                l.eepromEnd = v;
            else if (key == "keytable")
                l.keyTable = v != 0;
            else
                throw SourceError(".layout has no setting " + quoted(key));
        }
        // These checks keep RAM, constants and EEPROM in ascending order, so that the size
        // calculations in endPass and generatedArea don't go below zero. Equal bounds are allowed
        // and give an empty constants or EEPROM area.
        if (l.staticsStart() + 2 > l.heapEnd) throw SourceError(".layout: heapend leaves no room for the RAM heap");
        if (l.heapEnd > l.eepromStart) throw SourceError(".layout: heapend lies above eepromstart");
        if (l.eepromStart > l.eepromEnd) throw SourceError(".layout: eepromstart lies above eepromend");
        layout = l;
        // The locations still come from the default layout and must be set again.
        resetLocations();
    }

    // Any 1 to 4 characters but blanks, as the container stores them.
    static std::string chunkName(std::string_view text)
    {
        // Blanks around the name are cut off; blanks inside it are refused below. The case is
        // kept, so "data" is not the DATA chunk.
        size_t first = 0, last = text.size();
        while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
        std::string name(text.substr(first, last - first));
        bool blank =
            std::any_of(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        if (name.empty() || name.size() > 4 || blank)
            throw SourceError("a chunk name has 1 to 4 characters and no blanks");
        // What a listing could not write back is refused here too, so that every image
        // made from a source lists as a source again.
        if (!chunkNameWritable(name)) throw SourceError("a chunk name holds no quote, ';' or NUL");
        return name;
    }

    void chunkDirective(const std::string& directive, const std::string& chunk)
    {
        if (directive == ".omit") {
            // Before the insert, because claimChunk would otherwise find the name it is about to
            // claim. The same order is kept for .chunk below.
            claimChunk(chunk, AreaMode::Omitted);
            omitted.insert(chunk);
            return;
        }
        claimChunk(chunk, AreaMode::Verbatim);
        verbatim.push_back({chunk, {}});
        currentChunk = verbatim.size() - 1;
        section = Section::Chunk;
    }

    // DATA and EEPR are the two chunks with a mode; for all others the result is null.
    AreaMode* areaMode(const std::string& chunk)
    {
        if (chunk == "DATA") return &dataMode;
        if (chunk == "EEPR") return &eeprMode;
        return nullptr;
    }

    bool givenVerbatim(const std::string& chunk) const
    {
        return std::any_of(verbatim.begin(), verbatim.end(), [&](const ImageChunk& c) { return c.name == chunk; });
    }

    // Each chunk is given one way only.
    void claimChunk(const std::string& chunk, AreaMode mode)
    {
        bool taken = omitted.count(chunk) != 0 || givenVerbatim(chunk);
        if (AreaMode* m = areaMode(chunk)) taken = taken || *m != AreaMode::Generated;
        // VERS and VMTP also have directives of their own, whose use is kept in flags.
        if (chunk == "VERS") taken = taken || versGiven;
        if (chunk == "VMTP") taken = taken || vmtpGiven;
        if (taken) throw SourceError("the " + chunk + " chunk is given twice");
        // Set only after the check, so a refused claim leaves the mode as it was.
        if (AreaMode* m = areaMode(chunk)) *m = mode;
    }

    void areaDirective(const std::vector<Operand>& ops)
    {
        expectOperands(ops, 3, 4, ".area (DATA or EEPR, start, size[, record count])");
        std::string chunk = identifierOperand(ops[0], ".area's first operand");
        if (chunk != "DATA" && chunk != "EEPR") throw SourceError(".area names DATA or EEPR");
        claimChunk(chunk, AreaMode::Explicit);
        ExplicitArea& area = chunk == "DATA" ? explicitData : explicitEepr;
        // Must be known here because lookup uses the start of DATA as the base of the system
        // variables. The size and the count are only written into the header and may name later
        // symbols.
        area.start = uint16_t(constant(ops[1], 0, 65535, "area start"));
        area.size = uint16_t(value(ops[2], 0, 65535, "area size"));
        if (ops.size() == 4) area.count = int(value(ops[3], 0, 65535, "record count"));
        currentArea = &area;
        currentRecord = nullptr;
        // Bytes are refused until a .record line opens a place for them.
        section = Section::None;
    }

    // --- the chunks ---

    std::vector<ImageChunk> buildChunks() const
    {
        // The five standard chunks come first in a fixed order, wherever the source gives them.
        // Other chunks follow in the order of the source.
        std::vector<ImageChunk> chunks;
        auto add = [&](const std::string& name, std::vector<uint8_t> generated) {
            if (omitted.count(name)) return;
            for (const ImageChunk& c : verbatim)
                if (c.name == name) return chunks.push_back(c);
            chunks.push_back({name, std::move(generated)});
        };
        add("VERS", {vers, vers + 4});
        add("VMTP", {uint8_t(vmtp), uint8_t(vmtp >> 8)});
        // The entry point stands in front of the code with its low byte first: 0x0123 gives 23 01.
        std::vector<uint8_t> codeChunk{uint8_t(entryPoint), uint8_t(entryPoint >> 8)};
        codeChunk.insert(codeChunk.end(), code.begin(), code.end());
        add("CODE", codeChunk);
        // Explicit areas are written as given, others are collected from memory. When the chunk is
        // omitted or verbatim, add drops this result.
        add("DATA",
            dataMode == AreaMode::Explicit ? encodeArea(explicitData) : generatedArea(memory, plan.layout, false));
        add("EEPR",
            eeprMode == AreaMode::Explicit ? encodeArea(explicitEepr) : generatedArea(memory, plan.layout, true));
        for (const ImageChunk& c : verbatim)
            if (c.name != "VERS" && c.name != "VMTP" && c.name != "CODE" && c.name != "DATA" && c.name != "EEPR")
                chunks.push_back(c);
        return chunks;
    }
};

}  // namespace

// Each call uses a new Assembler, so no symbols or layout carry over from one source to the next.
AssemblyResult assemble(const std::string& fileName, const std::string& source)
{
    return Assembler(fileName, source).run();
}

}  // namespace qvtool

}  // namespace tessaline
