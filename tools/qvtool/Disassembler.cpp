/*
 * Turns the chunks of a program image into assembly source, with the raw bytes and sizes repeated
 * in comments. disassemble() sorts the chunks into standard and extra ones, then writes each
 * through its own function; a chunk whose layout does not parse falls back to plain .hex lines.
 * DATA is handled before CODE because its start address lets the code writer name system
 * variables. CodeWriter walks the code twice, first to find the jump targets that deserve labels
 * and then to print.
 */
#include "tools/qvtool/Disassembler.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <optional>
#include <set>

#include "tools/qvtool/Names.h"

namespace tessaline {

namespace qvtool {
namespace {

// The position in this table is also the index into found[] in disassemble(), which uses the
// literal numbers 0 to 4, so the order here must not change alone.
const char* const standardChunks[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};

// The attribute lets the compiler check the arguments against the format string. The result is cut
// at 255 characters, so text of unbounded length, such as a byte list, is joined with + outside
// this function.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Low byte first: the bytes 34 12 give 0x1234. The caller must make sure that at + 1 is inside the
// vector.
uint16_t littleWord(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Raw bytes as .hex lines of 16, each with its address and the printable characters.
void hexLines(std::string& out, const uint8_t* bytes, size_t size, uint32_t address)
{
    for (size_t at = 0; at < size; at += 16) {
        size_t n = size - at < 16 ? size - at : 16;
        std::string line = "    .hex";
        std::string text;
        for (size_t k = 0; k < n; ++k) {
            uint8_t b = bytes[at + k];
            line += format(" %02X", b);
            text += b >= 0x20 && b < 0x7F ? char(b) : '.';
        }
        // The directive takes 8 characters and each byte 3, so a full line is exactly 56 wide; a
        // shorter last line is padded to keep the address column straight.
        line.resize(8 + 16 * 3, ' ');
        out += line + format("  ; %04X  ", unsigned(address + at)) + text + "\n";
    }
}

void verbatimChunk(std::string& out, const ImageChunk& chunk)
{
    out += ".chunk " + chunk.name + "\n";
    hexLines(out, chunk.data.data(), chunk.data.size(), 0);
}

struct Record {
    uint16_t address;
    size_t offset;  // of the bytes in the chunk
    uint16_t length;
};

// The records of a DATA or EEPR chunk, walked as the loader does; none if the chunk
// is malformed (then it is written verbatim).
std::optional<std::vector<Record>> parseArea(const std::vector<uint8_t>& chunk)
{
    // The header is three words: start, size and the number of records. The records follow from
    // offset 6.
    if (chunk.size() < 6) return std::nullopt;
    std::vector<Record> records;
    size_t at = 6;
    for (uint32_t n = littleWord(chunk, 4); n > 0; --n) {
        // at never passes the end of the chunk, so these unsigned subtractions cannot wrap. Adding
        // to at first and comparing afterwards would lose that.
        if (chunk.size() - at < 4) return std::nullopt;
        Record r{littleWord(chunk, at), at + 4, littleWord(chunk, at + 2)};
        if (chunk.size() - at - 4 < r.length) return std::nullopt;
        records.push_back(r);
        // Each record is an address word, a length word and its bytes. One record of 3 bytes
        // therefore ends at 6 + 4 + 3 = 13.
        at += 4 + r.length;
    }
    // Bytes after the last record have no place in .area and .record lines, so such a chunk counts
    // as malformed instead of losing them silently.
    if (at != chunk.size()) return std::nullopt;
    return records;
}

class CodeWriter {
public:
    // The chunk needs at least 2 bytes, which disassemble() checks. The entry word is split off,
    // so every code offset in this class counts from the byte after it.
    CodeWriter(const std::vector<uint8_t>& chunk, std::optional<uint16_t> ramStart) : ramStart(ramStart)
    {
        entry = littleWord(chunk, 0);
        code.assign(chunk.begin() + 2, chunk.end());
    }

    void write(std::string& out)
    {
        // Labels must be complete before any text is written: the .entry line uses one, and jumps
        // may lead forward.
        collectLabels();
        out += format("; CODE: %zu bytes of P-code, entry point 0x%04X\n", code.size(), entry);
        out += ".entry " + codeAddress(entry) + "\n.code\n";
        size_t p = 0;
        while (p < code.size()) {
            size_t length = instructionLength(p);
            if (labels.count(p)) out += format("L%04zX:\n", p);
            if (length == 0) {
                out += "    ; the last bytes do not form a whole instruction\n";
                hexLines(out, code.data() + p, code.size() - p, uint32_t(p));
                break;
            }
            std::string text = "    " + instruction(p);
            // The address and bytes start at column 40; longer instructions push them to the
            // right. At most 8 bytes are shown, because inline data can make an instruction long.
            if (text.size() < 40) text.resize(40, ' ');
            text += format(" ; %04zX ", p);
            for (size_t k = 0; k < length && k < 8; ++k) text += format(" %02X", code[p + k]);
            if (length > 8) text += " ...";
            out += text + "\n";
            p += length;
        }
    }

private:
    std::vector<uint8_t> code;
    uint16_t entry = 0;
    // Has no value when the DATA chunk is absent or malformed; data addresses are then written as
    // numbers.
    std::optional<uint16_t> ramStart;
    // starts holds the offset of each whole instruction the walk reached; labels is the part of it
    // that something refers to.
    std::set<size_t> starts;
    std::set<size_t> labels;

    // Length of the instruction at p, or 0 if it does not fit in the code.
    size_t instructionLength(size_t p) const
    {
        uint8_t op = code[p];
        size_t length = opcodeLength[op];
        if (op < 0x80) {
            const OpcodeInfo& info = opcodeInfo[op];
            // The fixed part must fit before the operand bytes that determine the final length are
            // read.
            if (p + length > code.size()) return 0;
            if (info.kind == OperandKind::Sys) length = size_t(systemCallLength(code[p + 1]));
            if (info.kind == OperandKind::InlineAbs) length += code[p + 3];
            if (info.kind == OperandKind::InlineFrm) length += code[p + 2];
        }
        // Checked again because the system call number or the inline byte count may have changed
        // the length.
        return p + length > code.size() ? 0 : length;
    }

    // The code offset an instruction refers to, or no value if its operand is not a code address.
    std::optional<size_t> target(size_t p) const
    {
        uint8_t op = code[p];
        if (op >= 0x80) return std::nullopt;
        OperandKind kind = opcodeInfo[op].kind;
        // The signed distance counts from the end of the 2-byte instruction, and the sum wraps at
        // 16 bits. At 0x0010 a byte of 0xFB (-5) leads to 0x10 + 2 - 5 = 0x000D.
        if (kind == OperandKind::Rel) return uint16_t(p + 2 + int8_t(code[p + 1]));
        // Operands inside the code have the high byte first, unlike the words of the chunk
        // headers.
        if (kind == OperandKind::Code) return size_t(code[p + 1] << 8 | code[p + 2]);
        return std::nullopt;
    }

    void collectLabels()
    {
        // The entry point gets a label even if no instruction refers to it.
        std::vector<size_t> targets{entry};
        for (size_t p = 0; p < code.size();) {
            size_t length = instructionLength(p);
            if (length == 0) break;
            starts.insert(p);
            if (auto t = target(p)) targets.push_back(*t);
            p += length;
        }
        // Only after the walk is it known which targets begin an instruction. One that points into
        // the middle of an instruction or outside the code gets no label, since no line would
        // define it.
        for (size_t t : targets)
            if (starts.count(t)) labels.insert(t);
    }

    std::string codeAddress(size_t address) const
    {
        return labels.count(address) ? format("L%04zX", address) : format("0x%04zX", address);
    }

    std::string dataAddress(uint16_t address) const
    {
        // The 16-bit subtraction also rejects addresses below the start: with a start of 0x0100,
        // 0x0105 gives offset 5, but 0x00FF wraps to 0xFFFF. An offset without a name falls
        // through to the number.
        if (ramStart && uint16_t(address - *ramStart) < 0x40)
            if (const char* name = systemVariableName(uint16_t(address - *ramStart))) return name;
        return format("0x%04X", address);
    }

    // The result begins with a comma because it follows another operand; no bytes give an empty
    // string. A single unprintable byte turns the whole list into hex numbers.
    static std::string byteList(const uint8_t* bytes, size_t n)
    {
        bool printable = n > 0;
        for (size_t k = 0; k < n; ++k) printable = printable && bytes[k] >= 0x20 && bytes[k] < 0x7F;
        std::string out;
        if (printable) {
            out = ", \"";
            for (size_t k = 0; k < n; ++k) {
                // A quote or backslash would otherwise end the string or change its meaning, so it
                // gets a backslash in front.
                if (bytes[k] == '"' || bytes[k] == '\\') out += '\\';
                out += char(bytes[k]);
            }
            return out + "\"";
        }
        for (size_t k = 0; k < n; ++k) out += format(", 0x%02X", bytes[k]);
        return out;
    }

    // Call it only where instructionLength() is not 0, because the operand bytes are mostly read
    // without a check of their own.
    std::string instruction(size_t p) const
    {
        uint8_t op = code[p];
        if (op >= 0x80) {
            auto [mnemonic, offset] = compactDecode(op);
            return format("%s %d", mnemonic, offset);
        }
        const OpcodeInfo& info = opcodeInfo[op];
        std::string m = info.mnemonic;
        // A one-byte instruction may end the code. These fallbacks only keep the reads in bounds;
        // the value is not used for an instruction without operands.
        uint8_t b = code[p + 1 < code.size() ? p + 1 : p];
        uint16_t word = p + 2 < code.size() ? uint16_t(code[p + 1] << 8 | code[p + 2]) : 0;
        switch (info.kind) {
        case OperandKind::None: return m;
        case OperandKind::U8: return format("%s %u", m.c_str(), b);
        case OperandKind::S8:
        case OperandKind::Frame: return format("%s %d", m.c_str(), int8_t(b));
        case OperandKind::Word:
            // Every word operand but an immediate value is a data address.
            if (op == requiredOpcode("pushw")) return format("%s 0x%04X", m.c_str(), word);
            return m + " " + dataAddress(word);
        case OperandKind::Code: return m + " " + codeAddress(word);
        case OperandKind::Rel: {
            // Must be computed exactly as in target(), or the label would not be found.
            size_t t = uint16_t(p + 2 + int8_t(b));
            if (labels.count(t)) return m + " " + codeAddress(t);
            // Without a label the jump is written relative to its own first byte, hence the added
            // 2: a distance byte of 3 becomes $+5, and 0xFB becomes $-3.
            int distance = 2 + int8_t(b);
            return format("%s $%+d", m.c_str(), distance);
        }
        case OperandKind::Sys: {
            const char* name = systemCallName(b);
            // A call without a name is written by its number.
            std::string call = name ? name : std::to_string(b);
            if (isLibraryCall(b)) return format("lib %s, %u", call.c_str(), code[p + 2]);
            if (takesModeByte(b)) return format("sys %s, 0x%02X", call.c_str(), code[p + 2]);
            return "sys " + call;
        }
        // The count byte follows the 2-byte address here but the 1-byte frame offset in the next
        // case, so the inline bytes begin at p + 4 and p + 3.
        case OperandKind::InlineAbs: return m + " " + dataAddress(word) + byteList(&code[p + 4], code[p + 3]);
        case OperandKind::InlineFrm: return format("%s %d", m.c_str(), int8_t(b)) + byteList(&code[p + 3], code[p + 2]);
        case OperandKind::Card: return format("%s %u, %u", m.c_str(), b, code[p + 2]);
        }
        return m;
    }
};

void writeVersions(std::string& out, const ImageChunk& chunk)
{
    if (chunk.data.size() != 4) {
        out += format("; VERS: %zu bytes (a version chunk has 4)\n", chunk.data.size());
        return verbatimChunk(out, chunk);
    }
    const auto& v = chunk.data;
    out += format("; VERS %02X %02X %02X %02X: image version %u.%u, needs executor %u.%u\n", v[0], v[1], v[2], v[3],
                  v[0], v[1], v[2], v[3]);
    out += format(".vers %u.%u, %u.%u\n", v[0], v[1], v[2], v[3]);
}

void writeMachineType(std::string& out, const ImageChunk& chunk)
{
    if (chunk.data.size() != 2) {
        out += format("; VMTP: %zu bytes (a machine type has 2)\n", chunk.data.size());
        return verbatimChunk(out, chunk);
    }
    uint16_t type = littleWord(chunk.data, 0);
    out += format("; VMTP %02X %02X: machine type %u%s\n", chunk.data[0], chunk.data[1], type,
                  type == 0 ? " (terminal program)" : "");
    out += format(".vmtp %u\n", type);
}

// Returns the area's start when it is written as .area and .record lines.
std::optional<uint16_t> writeArea(std::string& out, const ImageChunk& chunk)
{
    auto records = parseArea(chunk.data);
    if (!records) {
        out += format("; %s: %zu bytes that do not form an area header and its records\n", chunk.name.c_str(),
                      chunk.data.size());
        verbatimChunk(out, chunk);
        return std::nullopt;
    }
    uint16_t start = littleWord(chunk.data, 0), size = littleWord(chunk.data, 2);
    // The end is not cut to 16 bits: start 0xF000 with size 0x1000 shows 0x10000, not 0.
    out += format("; %s: start 0x%04X, size 0x%04X (up to 0x%04X), %zu record%s\n", chunk.name.c_str(), start, size,
                  unsigned(start + size), records->size(), records->size() == 1 ? "" : "s");
    out += format(".area %s, 0x%04X, 0x%04X\n", chunk.name.c_str(), start, size);
    for (const Record& r : *records) {
        out += format(".record 0x%04X                           ; %u bytes\n", r.address, r.length);
        hexLines(out, chunk.data.data() + r.offset, r.length, r.address);
    }
    return start;
}

}  // namespace

bool chunkNameWritable(const std::string& name)
{
    // Refuses names that would not read back as one word, such as those with spaces or a comment
    // sign. The cast matters because isspace is undefined for negative char values.
    return !name.empty() && name.size() <= 4 && name[0] != ':' && std::none_of(name.begin(), name.end(), [](char ch) {
        return std::isspace(static_cast<unsigned char>(ch)) || ch == ';' || ch == '"' || ch == 0;
    });
}

std::string disassemble(const std::vector<ImageChunk>& chunks)
{
    std::string out;
    const ImageChunk* found[5] = {};
    std::vector<const ImageChunk*> extra;
    size_t lastStandard = 0;
    bool ordered = true;
    for (const ImageChunk& c : chunks) {
        bool standard = false;
        for (size_t k = 0; k < 5; ++k) {
            if (c.name != standardChunks[k]) continue;
            standard = true;
            if (found[k]) {
                out += format("; a second %s chunk (%zu bytes) is left out: the loader reads the first\n",
                              c.name.c_str(), c.data.size());
            } else {
                found[k] = &c;
                // The order is broken when a standard chunk comes after one with a higher index,
                // such as VMTP (1) after CODE (2), or after an extra chunk. Missing chunks and
                // later duplicates do not count.
                if (k < lastStandard || !extra.empty()) ordered = false;
                lastStandard = k;
            }
        }
        if (!standard) extra.push_back(&c);
    }
    if (!ordered)
        out += "; the chunks were not in the order VERS VMTP CODE DATA EEPR; this source writes them in that order\n";

    // A missing chunk is stated with .omit, so that its absence is explicit in the source.
    for (size_t k = 0; k < 5; ++k)
        if (!found[k]) out += format("; no %s chunk\n.omit %s\n", standardChunks[k], standardChunks[k]);
    if (found[0]) writeVersions(out, *found[0]);
    if (found[1]) writeMachineType(out, *found[1]);
    std::optional<uint16_t> ramStart;
    // Only the DATA area supplies the start used for variable names; the result for EEPR is
    // ignored.
    if (found[3]) ramStart = writeArea(out, *found[3]);
    if (found[4]) writeArea(out, *found[4]);
    std::vector<std::string> written;
    for (const ImageChunk* c : extra) {
        if (!chunkNameWritable(c->name)) {
            out += format("; an extra chunk of %zu bytes is left out: its name cannot be written in a source\n",
                          c->data.size());
            continue;
        }
        // A source gives each chunk once.
        if (std::find(written.begin(), written.end(), c->name) != written.end()) {
            out += format("; a second %s chunk (%zu bytes) is left out: a source gives each chunk once\n",
                          c->name.c_str(), c->data.size());
            continue;
        }
        written.push_back(c->name);
        out += format("; an extra chunk %s of %zu bytes\n", c->name.c_str(), c->data.size());
        verbatimChunk(out, *c);
    }
    if (found[2]) {
        // CodeWriter reads the entry word unconditionally, so a shorter chunk must not reach it.
        if (found[2]->data.size() < 2) {
            out += format("; CODE: %zu bytes, too short for the entry point\n", found[2]->data.size());
            verbatimChunk(out, *found[2]);
        } else {
            CodeWriter(found[2]->data, ramStart).write(out);
        }
    }
    return out;
}

}  // namespace qvtool

}  // namespace tessaline
