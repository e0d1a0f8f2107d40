// libFuzzer target: any bytes as an image file for the disassembler. A container whose
// records decode is disassembled, and the text assembles back to the chunks the loader
// reads (in its order; a second VERS, VMTP, CODE, DATA or EEPR is left out).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <string>

#include "image/ImageContainer.h"
#include "tools/qvtool/Assembler.h"
#include "tools/qvtool/Disassembler.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    if (ImageContainer::containerLength(bytes) == 0) return 0;
    const auto chunks = ImageContainer::parse(bytes);
    if (!chunks) return 0;
    const std::string text = qvtool::disassemble(*chunks);
    const qvtool::AssemblyResult again = qvtool::assemble("dis.qvs", text);
    // The source names the chunks in the loader's order, whatever the order in the file.
    auto sorted = [](std::vector<ImageChunk> list) {
        std::sort(list.begin(), list.end(), [](const ImageChunk& a, const ImageChunk& b) {
            return std::tie(a.name, a.data) < std::tie(b.name, b.data);
        });
        return list;
    };
    // A second chunk of a name is left out (the loader reads only the first of a standard
    // name; a source gives each chunk once), and so is an extra chunk whose name a source
    // cannot hold.
    std::vector<ImageChunk> loaded;
    for (const ImageChunk& c : *chunks) {
        const bool standard =
            c.name == "VERS" || c.name == "VMTP" || c.name == "CODE" || c.name == "DATA" || c.name == "EEPR";
        const bool seen =
            std::any_of(loaded.begin(), loaded.end(), [&](const ImageChunk& l) { return l.name == c.name; });
        if (!seen && (standard || qvtool::chunkNameWritable(c.name))) loaded.push_back(c);
    }
    const std::vector<ImageChunk> want = sorted(loaded), got = sorted(again.chunks);
    bool same = again.errors.empty() && got.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) same = got[i].name == want[i].name && got[i].data == want[i].data;
    if (!same) {
        std::fprintf(stderr, "the disassembly does not assemble to the same chunks:\n%s\n", text.c_str());
        for (const std::string& e : again.errors) std::fprintf(stderr, "%s\n", e.c_str());
        std::abort();
    }
    return 0;
}
