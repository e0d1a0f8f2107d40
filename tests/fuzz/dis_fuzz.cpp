// libFuzzer target: any bytes as an image file for the disassembler. A container whose
// records decode is disassembled, and the text assembles back to the same chunks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/ImageContainer.h"
#include "tools/qvtool/Assembler.h"
#include "tools/qvtool/Disassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    if (ImageContainer::containerLength(bytes) == 0) return 0;
    const auto chunks = ImageContainer::parse(bytes);
    if (!chunks) return 0;
    const std::string text = qvtool::disassemble(*chunks);
    const qvtool::AssemblyResult again = qvtool::assemble("dis.qvs", text);
    bool same = again.errors.empty() && again.chunks.size() == chunks->size();
    for (size_t i = 0; same && i < chunks->size(); ++i)
        same = again.chunks[i].name == (*chunks)[i].name && again.chunks[i].data == (*chunks)[i].data;
    if (!same) {
        std::fprintf(stderr, "the disassembly does not assemble to the same chunks:\n%s\n", text.c_str());
        for (const std::string& e : again.errors) std::fprintf(stderr, "%s\n", e.c_str());
        std::abort();
    }
    return 0;
}
