// libFuzzer target: the resource reader on any bytes given as a Windows executable. A
// damaged file is a PeFormatError; whatever it accepts is chunks among the five the
// loader knows, each at most once, in the loader's order.
#include <cstdlib>
#include <cstring>

#include "image/PeReader.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<ImageChunk> chunks;
    try {
        chunks = PeReader::readImage(bytes);
    } catch (const PeFormatError&) {
        return 0;
    }
    static const char* const order[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};
    size_t next = 0;
    for (const ImageChunk& chunk : chunks) {
        while (next < 5 && chunk.name != order[next]) ++next;
        if (next == 5) std::abort();  // unknown, repeated or out of order
        if (chunk.data.size() > size) std::abort();
        ++next;
    }
    return 0;
}
