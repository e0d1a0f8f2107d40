// libFuzzer target: any text through the assembler. Text it takes becomes chunks whose
// disassembly assembles back to the same chunks; text it refuses gives messages in the
// "file:line: message" form.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/ImageContainer.h"
#include "tools/qvtool/Assembler.h"
#include "tools/qvtool/Disassembler.h"

namespace tessaline {

namespace {

bool sameChunks(const std::vector<ImageChunk>& a, const std::vector<ImageChunk>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].data != b[i].data) return false;
    return true;
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string source(reinterpret_cast<const char*>(data), size);
    const qvtool::AssemblyResult result = qvtool::assemble("fuzz.qvs", source);
    if (!result.errors.empty()) {
        for (const std::string& e : result.errors)
            if (e.rfind("fuzz.qvs:", 0) != 0) {
                std::fprintf(stderr, "message without its place: %s\n", e.c_str());
                std::abort();
            }
        return 0;
    }
    const auto parsed = ImageContainer::parse(ImageContainer::build(result.chunks));
    if (!parsed || !sameChunks(*parsed, result.chunks)) std::abort();
    const std::string text = qvtool::disassemble(result.chunks);
    const qvtool::AssemblyResult again = qvtool::assemble("again.qvs", text);
    if (!again.errors.empty() || !sameChunks(again.chunks, result.chunks)) {
        std::fprintf(stderr, "the disassembly does not assemble to the same chunks:\n%s\n", text.c_str());
        for (const std::string& e : again.errors) std::fprintf(stderr, "%s\n", e.c_str());
        std::abort();
    }
    return 0;
}
