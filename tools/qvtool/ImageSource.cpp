#include "tools/qvtool/ImageSource.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "image/PeReader.h"
#include "tools/qvtool/Files.h"

namespace tessaline {

namespace qvtool {
namespace {

constexpr int damagedExecutable = 1;
constexpr int failure = 2;

std::vector<ImageChunk> chunksOfFolder(const std::string& input)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<ImageChunk> chunks;
    // The chunks come out in this fixed order, whatever order the folder lists its files in.
    for (const char* name : {"VERS", "VMTP", "CODE", "DATA", "EEPR"}) {
        fs::path path = fs::path(input) / name;
        // With the error_code overload a failed check does not throw; it counts as a missing file.
        if (!fs::exists(path, ec)) continue;
        std::string problem;
        auto bytes = readFile(path.string(), &problem);
        // A file that exists but cannot be read is an error, unlike a missing one. An empty file
        // is accepted as a chunk of zero bytes.
        if (!bytes) throw InputError(problem, failure);
        chunks.push_back({name, std::move(*bytes)});
    }
    // A missing chunk file is left out, so that the executor itself reports it; a folder
    // with none of them is no image at all.
    if (chunks.empty())
        throw InputError(input + " holds none of the chunk files VERS, VMTP, CODE, DATA, EEPR", failure);
    return chunks;
}

std::vector<ImageChunk> chunksOfExecutable(const std::string& input, const std::vector<uint8_t>& bytes)
{
    try {
        return PeReader::readImage(bytes);
    } catch (const PeFormatError& e) {
        // Adds the input's name and turns the reader's error into exit status 1.
        throw InputError(input + ": " + e.what(), damagedExecutable);
    }
}

uint32_t littleEndianLong(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An image file starts with its first chunk record; one whose records run past the end,
// or end without room for the trailer, was cut short. The length told is what the
// records seen so far and the trailer need: more records may have followed.
std::string cutShortMessage(const std::string& input, const std::vector<uint8_t>& bytes)
{
    const size_t recordHeader = 12;
    if (bytes.size() < 4 || std::memcmp(bytes.data(), ImageContainer::resourceType, 4) != 0) return "";
    const size_t n = bytes.size();
    const uint8_t* type = reinterpret_cast<const uint8_t*>(ImageContainer::resourceType);
    size_t at = 0;
    while (at + recordHeader <= n && std::memcmp(bytes.data() + at, type, 4) == 0)
        at += recordHeader + littleEndianLong(bytes.data() + at + 8);
    size_t needed = at + ImageContainer::trailerSize;
    // Cut inside a record's header: the bytes left begin as a record does.
    if (at < n && at + recordHeader > n && std::memcmp(bytes.data() + at, type, std::min<size_t>(4, n - at)) == 0)
        needed += recordHeader;
    if (needed <= bytes.size()) return "";
    return input + ": image file cut short at byte " + std::to_string(bytes.size()) + " of at least " +
           std::to_string(needed);
}

}  // namespace

std::vector<uint8_t> imageContainerOf(const std::string& input)
{
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) return ImageContainer::build(chunksOfFolder(input));
    std::string problem;
    auto bytes = readFile(input, &problem);
    if (!bytes) throw InputError(problem, failure);
    if (size_t length = ImageContainer::containerLength(*bytes))
        return {bytes->end() - std::ptrdiff_t(length), bytes->end()};
    if (PeReader::looksLikeExecutable(*bytes)) return ImageContainer::build(chunksOfExecutable(input, *bytes));
    if (std::string cut = cutShortMessage(input, *bytes); !cut.empty()) throw InputError(cut, failure);
    throw InputError(input + " is not an image file", failure);
}

std::vector<ImageChunk> imageChunksOf(const std::string& input)
{
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) return chunksOfFolder(input);
    std::string problem;
    auto bytes = readFile(input, &problem);
    if (!bytes) throw InputError(problem, failure);
    if (ImageContainer::containerLength(*bytes) != 0) {
        auto chunks = ImageContainer::parse(*bytes);
        if (!chunks) throw InputError(input + ": the image's chunk records are damaged", failure);
        return *chunks;
    }
    if (PeReader::looksLikeExecutable(*bytes)) return chunksOfExecutable(input, *bytes);
    if (std::string cut = cutShortMessage(input, *bytes); !cut.empty()) throw InputError(cut, failure);
    throw InputError(input + " is not an image file and carries no image", failure);
}

}  // namespace qvtool

}  // namespace tessaline
