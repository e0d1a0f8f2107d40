#include "image/PeReader.h"

#include <cstdio>
#include <map>
#include <set>

namespace tessaline {

namespace PeReader {
namespace {

constexpr uint16_t pe32Magic = 0x10B;
constexpr uint16_t pe32PlusMagic = 0x20B;
constexpr uint32_t resourceDirectoryIndex = 2;
constexpr uint32_t highBit = 0x80000000u;
// Upper case is required, because readName folds names to upper case before they are compared. The
// order here is also the order of the chunks returned.
constexpr const char* chunkNames[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};

std::string hex(uint64_t value)
{
    // The longest result is 0x and 16 digits plus the terminator, 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// A window on bytes of the file; every read is checked against its end.
class View {
public:
    // The view borrows the bytes and does not own them, so the file's vector must outlive it and
    // every view made from it.
    View(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    uint64_t size() const { return size_; }

    void need(uint64_t offset, uint64_t length, const std::string& what) const
    {
        // Comparing the length with what remains after the offset avoids the sum offset + length,
        // which could wrap. The first test must come first, as it keeps the subtraction from going
        // below zero.
        if (offset > size_ || length > size_ - offset)
            throw PeFormatError(what + " at offset " + hex(offset) + " runs past the end of the " + place());
    }
    uint16_t word(uint64_t offset, const std::string& what) const
    {
        need(offset, 2, what);
        return uint16_t(data_[offset] | data_[offset + 1] << 8);
    }
    uint32_t dword(uint64_t offset, const std::string& what) const
    {
        need(offset, 4, what);
        return uint32_t(data_[offset]) | uint32_t(data_[offset + 1]) << 8 | uint32_t(data_[offset + 2]) << 16 |
               uint32_t(data_[offset + 3]) << 24;
    }
    // Does no check of its own; call need for the range before reading through the pointer.
    const uint8_t* at(uint64_t offset) const { return data_ + offset; }
    // Offsets in the new view count from its own start, and errors name the given place. The range
    // is not checked here, so the caller must have established it.
    View sub(uint64_t offset, uint64_t length, std::string place) const
    {
        View v(data_ + offset, length);
        v.place_ = std::move(place);
        return v;
    }

private:
    std::string place() const { return place_; }

    const uint8_t* data_;
    uint64_t size_;
    std::string place_ = "file";
};

// The parts of a section header needed to turn an RVA into a file offset. The name serves only for
// error messages.
struct Section {
    std::string name;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawPointer;
};

// Names by their offset in the resource section. Many entries may share one name (a
// small file can point 131,070 entries at one name of 65,535 characters): each name is
// read and kept once, so what the walk holds is bounded by the section's size.
using NameCache = std::map<uint32_t, std::string>;

struct Entry {
    bool named;
    const std::string* name;  // in the walk's cache; ASCII upper case, other characters '?' (they match no chunk)
    uint32_t id;
    bool directory;
    uint32_t offset;  // of the subdirectory or the data entry, from the resource section's start
};

// Finds the section whose file data holds the address and returns the file offset;
// the length that follows must lie inside the same data.
uint64_t fileOffset(const std::vector<Section>& sections, uint32_t rva, uint64_t length, const std::string& what)
{
    for (const Section& s : sections) {
        // The raw size decides, not the size in memory, since only raw data has bytes in the file.
        // With virtualAddress 0x4000 and rawPointer 0x1200, RVA 0x4010 becomes offset 0x1210. A
        // section with rawSize 0 never matches.
        if (rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
        uint64_t inside = rva - s.virtualAddress;
        if (length > s.rawSize - inside)
            throw PeFormatError(what + ": " + std::to_string(length) + " bytes at RVA " + hex(rva) +
                                " run past the end of section " + s.name + "'s data");
        return uint64_t(s.rawPointer) + inside;
    }
    throw PeFormatError(what + " at RVA " + hex(rva) + " lies in no section's data");
}

std::vector<Section> readSections(const View& file, uint64_t table, uint16_t count)
{
    // This one check covers the whole table of 40-byte headers, including the unchecked reads
    // through at below.
    file.need(table, uint64_t(count) * 40, "section table");
    std::vector<Section> sections;
    for (uint16_t i = 0; i < count; ++i) {
        uint64_t at = table + uint64_t(i) * 40;
        Section s;
        // A name that fills all 8 bytes has no terminator, hence both conditions.
        for (int k = 0; k < 8 && file.at(at)[k] != 0; ++k) {
            char c = char(file.at(at)[k]);
            s.name += c >= 0x20 && c < 0x7F ? c : '?';
        }
        s.virtualAddress = file.dword(at + 12, "section header");
        s.rawSize = file.dword(at + 16, "section header");
        s.rawPointer = file.dword(at + 20, "section header");
        // A section without file data is let through whatever its pointer says, because it
        // occupies nothing in the file.
        if (s.rawSize != 0 && (s.rawPointer > file.size() || s.rawSize > file.size() - s.rawPointer))
            throw PeFormatError("section " + s.name + " lies outside the file: " + std::to_string(s.rawSize) +
                                " bytes at offset " + hex(s.rawPointer) + ", the file has " +
                                std::to_string(file.size()) + " bytes");
        sections.push_back(std::move(s));
    }
    return sections;
}

const std::string* readName(const View& resources, uint32_t offset, NameCache& names)
{
    if (auto known = names.find(offset); known != names.end()) return &known->second;
    uint16_t length = resources.word(offset, "resource name");
    if (length == 0) throw PeFormatError("resource name of 0 characters at offset " + hex(offset));
    resources.need(uint64_t(offset) + 2, uint64_t(length) * 2,
                   "resource name of " + std::to_string(length) + " characters");
    std::string name;
    for (uint16_t i = 0; i < length; ++i) {
        uint16_t c = resources.word(uint64_t(offset) + 2 + 2u * i, "resource name");
        // Windows compares resource names without regard to case.
        name += c < 0x80 ? char(c >= 'a' && c <= 'z' ? c - 32 : c) : '?';
    }
    return &names.emplace(offset, std::move(name)).first->second;
}

// The entry count was checked against the section above, so the entries fit in the file.
std::vector<Entry> readDirectory(const View& resources, uint32_t offset, NameCache& names)
{
    uint16_t named = resources.word(uint64_t(offset) + 12, "resource directory");
    uint16_t ids = resources.word(uint64_t(offset) + 14, "resource directory");
    uint64_t count = uint64_t(named) + ids;
    resources.need(uint64_t(offset) + 16, count * 8, "resource directory with " + std::to_string(count) + " entries");
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = uint64_t(offset) + 16 + i * 8;
        uint32_t name = resources.dword(at, "resource entry");
        uint32_t target = resources.dword(at + 4, "resource entry");
        Entry e{(name & highBit) != 0, nullptr, name & 0xFFFF, (target & highBit) != 0, target & ~highBit};
        if (e.named) e.name = readName(resources, name & ~highBit, names);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Follows an entry to its subdirectory; a subdirectory already on the way down is a loop.
std::vector<Entry> enter(const View& resources, const Entry& entry, std::set<uint32_t>& path, NameCache& names,
                         const std::string& what)
{
    if (!entry.directory) throw PeFormatError(what + " is a data entry where a directory belongs");
    if (!path.insert(entry.offset).second)
        throw PeFormatError("resource directory loop: " + what + " leads back to the directory at offset " +
                            hex(entry.offset));
    return readDirectory(resources, entry.offset, names);
}

const Entry* findNamed(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.named && *e.name == name) return &e;
    return nullptr;
}

}  // namespace

bool looksLikeExecutable(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

std::vector<ImageChunk> readImage(const std::vector<uint8_t>& bytes)
{
    View file(bytes.data(), bytes.size());
    if (!looksLikeExecutable(bytes)) throw PeFormatError("not a Windows executable (no MZ header)");
    file.need(0, 64, "DOS header");
    uint32_t peOffset = file.dword(0x3C, "DOS header");
    file.need(peOffset, 24, "PE header");
    if (file.dword(peOffset, "PE header") != 0x00004550)
        throw PeFormatError("no PE signature at offset " + hex(peOffset) + " (a DOS or 16-bit program)");
    uint64_t coff = uint64_t(peOffset) + 4;
    uint16_t sectionCount = file.word(coff + 2, "file header");
    uint16_t optionalSize = file.word(coff + 16, "file header");
    uint64_t optional = coff + 20;
    file.need(optional, optionalSize, "optional header of " + std::to_string(optionalSize) + " bytes");
    View header = file.sub(optional, optionalSize, "optional header");

    uint16_t magic = header.word(0, "optional header");
    uint64_t countAt, directoriesAt;
    if (magic == pe32Magic) {
        countAt = 92;
        directoriesAt = 96;
    } else if (magic == pe32PlusMagic) {
        countAt = 108;
        directoriesAt = 112;
    } else {
        throw PeFormatError("optional header of unknown kind " + hex(magic) + " (neither PE32 nor PE32+)");
    }
    uint32_t directoryCount = header.dword(countAt, "optional header");
    uint64_t resourceAt = directoriesAt + resourceDirectoryIndex * 8;
    uint32_t resourceRva = 0;
    if (directoryCount > resourceDirectoryIndex) resourceRva = header.dword(resourceAt, "data directory");

    std::vector<Section> sections = readSections(file, optional + optionalSize, sectionCount);
    if (resourceRva == 0) throw PeFormatError("carries no resources, so no program image");

    // Offsets inside the resource tree count from its start and may reach to the end of
    // the section that holds it.
    uint64_t start = fileOffset(sections, resourceRva, 16, "resource directory");
    uint64_t available = 0;
    for (const Section& s : sections)
        if (resourceRva >= s.virtualAddress && resourceRva - s.virtualAddress < s.rawSize)
            available = s.rawSize - (resourceRva - s.virtualAddress);
    View resources = file.sub(start, available, "resource section");

    NameCache cache;
    std::set<uint32_t> path{0};
    std::vector<Entry> types = readDirectory(resources, 0, cache);
    const Entry* type = findNamed(types, ImageContainer::resourceType);
    if (!type) throw PeFormatError("has no resources of type QVIR, so no program image");
    std::set<uint32_t> typePath = path;
    std::vector<Entry> names = enter(resources, *type, typePath, cache, "resource type QVIR");

    std::vector<ImageChunk> chunks;
    for (const char* chunkName : chunkNames) {
        const Entry* entry = findNamed(names, chunkName);
        if (!entry) continue;
        std::string what = std::string("resource ") + chunkName;
        std::set<uint32_t> namePath = typePath;
        std::vector<Entry> languages = enter(resources, *entry, namePath, cache, what);
        if (languages.empty()) throw PeFormatError(what + " has no language entry");
        // Any language will do: the compiler writes one.
        const Entry& language = languages.front();
        if (language.directory) {
            if (namePath.count(language.offset))
                throw PeFormatError("resource directory loop: " + what + " leads back to the directory at offset " +
                                    hex(language.offset));
            throw PeFormatError(what + " nests deeper than type, name and language");
        }
        uint32_t dataRva = resources.dword(language.offset, what + "'s data entry");
        uint32_t size = resources.dword(uint64_t(language.offset) + 4, what + "'s data entry");
        if (size == 0) continue;  // as a missing resource, which the executor reports
        uint64_t at = fileOffset(sections, dataRva, size, what);
        chunks.push_back({chunkName, std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at),
                                                          bytes.begin() + std::ptrdiff_t(at + size))});
    }
    return chunks;
}

}  // namespace PeReader

}  // namespace tessaline
