/*
 * Turns an input path into either container bytes or a list of chunks. Both entry points try the
 * same sources in the same order: a folder, a container at the end of the file, then a Windows
 * executable. Because the container is tested first, an executable with a container appended
 * yields that container and its resources are not read. Inputs that fit none of these end in an
 * InputError carrying the exit status.
 */
#include "tools/qvtool/ImageSource.h"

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

}  // namespace

std::vector<uint8_t> imageContainerOf(const std::string& input)
{
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) return ImageContainer::build(chunksOfFolder(input));
    std::string problem;
    auto bytes = readFile(input, &problem);
    if (!bytes) throw InputError(problem, failure);
    // A length of 0 means no container. Otherwise its last length bytes are copied out unparsed:
    // with 1000 bytes and a length of 300, bytes 700 to 999.
    if (size_t length = ImageContainer::containerLength(*bytes))
        return {bytes->end() - std::ptrdiff_t(length), bytes->end()};
    if (PeReader::looksLikeExecutable(*bytes)) return ImageContainer::build(chunksOfExecutable(input, *bytes));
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
        // Finding a container does not prove that its records are sound, so parsing can still fail
        // here.
        auto chunks = ImageContainer::parse(*bytes);
        if (!chunks) throw InputError(input + ": the image's chunk records are damaged", failure);
        return *chunks;
    }
    if (PeReader::looksLikeExecutable(*bytes)) return chunksOfExecutable(input, *bytes);
    throw InputError(input + " is not an image file and carries no image", failure);
}

}  // namespace qvtool

}  // namespace tessaline
