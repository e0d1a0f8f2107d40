// Loading the program image carried in the executor's own file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "image/ImageContainer.h"
#include "image/ImageLoader.h"
#include "platform/LoadErrors.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The executor's own resources, read once.
struct OwnResources {
    // Stays false when the file cannot be opened, measured or read in full. readImageChunk turns
    // that, and a container parse rejects, into code 8, while a readable file without a trailer
    // gives an empty list and so code 105.
    bool readable = false;
    std::optional<std::vector<ImageChunk>> chunks;
};

// All of [offset, offset + n) of the file, or false.
bool readAt(int fd, uint8_t* to, size_t n, off_t offset)
{
    while (n > 0) {
        const ssize_t got = pread(fd, to, n, offset);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file, so a file that shrank after its size was taken
        // fails here instead of looping.
        if (got <= 0) return false;
        to += got;
        n -= size_t(got);
        offset += got;
    }
    return true;
}

OwnResources readOwnResources()
{
    OwnResources r;
    // Only the container at the end is read: the executor in front of it is megabytes.
    // (Plain system calls: a stream would set up the C++ locales at every start.)
    const int fd = open(imageSourcePath(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size < 0) return r;
    const uint64_t size = uint64_t(status.st_size);
    // A file shorter than a trailer skips the block below and is read whole; parse then gives an
    // empty list.
    uint64_t tail = std::min<uint64_t>(size, ImageContainer::trailerSize);
    uint8_t trailer[ImageContainer::trailerSize] = {};
    if (tail == ImageContainer::trailerSize) {
        if (!readAt(fd, trailer, tail, off_t(size - tail))) return r;
        // A length beyond the file leaves the whole file to read: the parser reports the damage.
        const uint64_t length =
            uint64_t(trailer[4]) | uint64_t(trailer[5]) << 8 | uint64_t(trailer[6]) << 16 | uint64_t(trailer[7]) << 24;
        // The magic is not checked at this point, so the length may be arbitrary bytes; the
        // minimum keeps the read within the file and parse does the checking. With a length of
        // 1000 the last 1016 bytes are read.
        tail = std::min<uint64_t>(size, length + ImageContainer::trailerSize);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(tail));
    if (!readAt(fd, bytes.data(), bytes.size(), off_t(size - tail))) return r;
    r.readable = true;
    r.chunks = ImageContainer::parse(bytes);
    return r;
}

// The cache sits behind a function so that useImageContainer can fill it before, or replace it
// after, the first read of the file.
std::optional<OwnResources>& resourceCache()
{
    static std::optional<OwnResources> cache;
    return cache;
}

const OwnResources& ownResources()
{
    auto& cache = resourceCache();
    if (!cache) cache = readOwnResources();
    return *cache;
}

uint16_t littleWord(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

const char* imageSourcePath() { return "/proc/self/exe"; }

void useImageContainer(const std::vector<uint8_t>& container)
{
    OwnResources r;
    r.readable = true;
    r.chunks = ImageContainer::parse(container);
    resourceCache() = std::move(r);
}

std::pair<const uint8_t*, uint32_t> readImageChunk(const char* name)
{
    const OwnResources& resources = ownResources();
    if (!resources.readable || !resources.chunks) throw FileException(loadReadError);
    for (const ImageChunk& chunk : *resources.chunks) {
        if (chunk.name == name) {
            if (chunk.data.empty()) throw FileException(loadErrorInFile);
            return {chunk.data.data(), uint32_t(chunk.data.size())};
        }
    }
    throw FileException(loadErrorInFile);
}

void loadErrorMessage(uint8_t code, const char* imageName, const char* kindName)
{
    if (code == 0) return;
    struct Row {
        uint8_t code;
        const char* message;
    };
    static constexpr Row rows[] = {
#define LOAD_ERROR(name, code, message) {code, message},
#include "platform/loaderrors.def"
#undef LOAD_ERROR
    };
    for (const Row& row : rows) {
        if (row.code != code) continue;
        // The names are copied as they are: a % in an image's name is not a format.
        std::string text;
        const char* names[] = {imageName, kindName};
        size_t used = 0;
        for (const char* p = row.message; *p; ++p) {
            if (p[0] == '%' && p[1] == 's' && used < 2) {
                text += names[used++];
                ++p;
            } else {
                text += *p;
            }
        }
        throw FatalError("%s", text.c_str());
    }
    throw FatalError("%s: error %d loading file", imageName, int(int8_t(code)));
}

void loadImage(TerminalMachine& m)
{
    auto [vers, versSize] = readImageChunk("VERS");
    if (versSize != 4) throw FileException(loadErrorInFile);
    if (vers[0] < 4 || (vers[0] == 4 && vers[1] < 15)) throw FileException(loadObsoleteVersion);
    if (vers[2] > 4 || (vers[2] == 4 && vers[3] > 21)) throw FileException(loadUnknownVersion);

    auto [vmtp, vmtpSize] = readImageChunk("VMTP");
    if (vmtpSize != 2) throw FileException(loadErrorInFile);
    if (vmtp[0] != 0 || vmtp[1] != 0) throw FileException(loadWrongKind);

    m.dataMemoryBlock = zeroedMemory(m.dataSize + m.spareBytes);
    m.dataMemory = m.dataMemoryBlock.get();

    auto [code, codeChunkSize] = readImageChunk("CODE");
    if (codeChunkSize < 2) throw FileException(loadErrorInFile);
    m.entryPoint = littleWord(code);
    m.codeSize = codeChunkSize - 2;
    m.codeMemoryBlock = zeroedMemory(m.codeAllocation(m.codeSize));
    m.codeMemory = m.codeMemoryBlock.get();
    std::memcpy(m.codeMemory, code + 2, m.codeSize);

    auto [data, dataChunkBytes] = readImageChunk("DATA");
    if (dataChunkBytes < 6) throw FileException(loadErrorInFile);
    m.dataChunk = std::make_unique<uint8_t[]>(dataChunkBytes);
    std::memcpy(m.dataChunk.get(), data, dataChunkBytes);
    m.dataChunkSize = dataChunkBytes;
    m.ramStart = littleWord(data);
    m.ramHeapEnd = uint16_t(m.ramStart + littleWord(data + 2));
    if (m.ramHeapEnd < m.ramStart) throw FileException(loadErrorInFile);
    m.applyInitRecords(data, dataChunkBytes);

    auto [eepr, eeprSize] = readImageChunk("EEPR");
    if (eeprSize < 6) throw FileException(loadErrorInFile);
    m.eepromStart = littleWord(eepr);
    m.eepromEnd = uint16_t(m.eepromStart + littleWord(eepr + 2));
    if (m.eepromEnd < m.eepromStart) throw FileException(loadErrorInFile);
    std::memset(m.dataMemory + m.eepromStart, 0xFF, uint16_t(m.eepromEnd - m.eepromStart));
    m.applyInitRecords(eepr, eeprSize);

    m.ramHeapStart = m.sysWord(SysVar::RamHeapStart);
    m.ramHeapEnd = m.sysWord(SysVar::RamHeapEnd);
    m.eepromHeapStart = m.sysWord(SysVar::EepromHeapStart);
    m.stackLimit = m.ramStart;
}

}  // namespace tessaline
