#include "tools/qvtool/Binder.h"

#include <filesystem>

#include "image/ImageContainer.h"
#include "tools/qvtool/Files.h"

namespace qvtool {

std::string bind(const std::string& input, const std::string& output, const std::string& runner)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<uint8_t> container;
    std::string problem;
    if (fs::is_directory(input, ec)) {
        // A missing chunk file is left out, so that the executor itself reports it; a
        // folder with none of them is no image at all.
        std::vector<ImageChunk> chunks;
        for (const char* name : {"VERS", "VMTP", "CODE", "DATA", "EEPR"}) {
            fs::path path = fs::path(input) / name;
            if (!fs::exists(path, ec)) continue;
            auto bytes = readFile(path.string(), &problem);
            if (!bytes) return problem;
            chunks.push_back({name, std::move(*bytes)});
        }
        if (chunks.empty()) return input + " holds none of the chunk files VERS, VMTP, CODE, DATA, EEPR";
        container = ImageContainer::build(chunks);
    } else {
        auto bytes = readFile(input, &problem);
        if (!bytes) return problem;
        size_t length = ImageContainer::containerLength(*bytes);
        if (length == 0) return input + " is not an image file";
        container.assign(bytes->end() - std::ptrdiff_t(length), bytes->end());
    }
    auto program = readFile(runner, &problem, runnerLimit);
    if (!program) return "cannot read the runner " + runner;
    // A runner that already carries an image loses it.
    program->resize(program->size() - ImageContainer::containerLength(*program));
    program->insert(program->end(), container.begin(), container.end());
    if (!writeFile(output, *program, true)) return "cannot write " + output;
    return {};
}

}  // namespace qvtool
