// libFuzzer target: the binder's input as any bytes, either an image file or (first byte
// odd) a folder of raw chunk files cut from the input at 0xFF bytes. A bind that
// succeeds writes the runner followed by the image file's container as it stands, or a
// container of exactly the folder's chunks; one that fails says why and leaves no output.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "image/ImageContainer.h"
#include "tools/qvtool/Binder.h"
#include "tools/qvtool/Files.h"
#include "tools/qvtool/ImageSource.h"

namespace tessaline {

namespace {

const std::vector<uint8_t> runner = {0x7F, 'E', 'L', 'F', 1, 2, 3};

void put(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::enterWorkFolder(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return -1;
    fuzz::clearWorkFolder();
    put("runner", runner.data(), runner.size());
    std::string input = "image.qvi";
    std::vector<ImageChunk> expected;
    if (data[0] & 1) {
        input = "chunks";
        std::filesystem::create_directory(input);
        const char* names[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};
        size_t start = 1;
        for (const char* name : names) {
            size_t end = start;
            while (end < size && data[end] != 0xFF) ++end;
            if (end > start || (data[0] & 2)) {
                put(input + "/" + name, data + start, end - start);
                expected.push_back({name, std::vector<uint8_t>(data + start, data + end)});
            }
            start = end < size ? end + 1 : end;
        }
    } else {
        put(input, data + 1, size - 1);
    }
    // An input that is no image at all is refused with the tool's input error.
    std::string error;
    try {
        error = qvtool::bind(input, "bound", "runner");
    } catch (const qvtool::InputError& e) {
        error = e.what();
    }
    const auto output = qvtool::readFile("bound");
    if (!error.empty()) {
        if (output) std::abort();
        return 0;
    }
    if (!output || output->size() < runner.size() || !std::equal(runner.begin(), runner.end(), output->begin()))
        std::abort();
    const std::vector<uint8_t> image(output->begin() + std::ptrdiff_t(runner.size()), output->end());
    if (!(data[0] & 1)) {
        // An image file's container is copied as it stands: checking it is the executor's job.
        const std::vector<uint8_t> file(data + 1, data + size);
        const size_t length = ImageContainer::containerLength(file);
        // A Windows executable's chunks are gathered into a new container instead.
        if (length == 0) return 0;
        if (image != std::vector<uint8_t>(file.end() - std::ptrdiff_t(length), file.end())) std::abort();
        return 0;
    }
    const auto chunks = ImageContainer::parse(image);
    if (!chunks || ImageContainer::containerLength(image) != image.size()) std::abort();
    bool same = chunks->size() == expected.size();
    for (size_t i = 0; same && i < expected.size(); ++i)
        same = (*chunks)[i].name == expected[i].name && (*chunks)[i].data == expected[i].data;
    if (!same) std::abort();
    return 0;
}
