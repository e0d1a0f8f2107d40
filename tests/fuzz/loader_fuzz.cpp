// libFuzzer target: any bytes as the executor's resource container, loaded into a machine
// (chunk checks, DATA and EEPR records, the layout). It only loads; running arbitrary
// code is the pcode target's job.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/ImageLoader.h"
#include "vm/Machine.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    useImageContainer(std::vector<uint8_t>(data, data + size));
    TerminalMachine machine;
    try {
        loadImage(machine);
    } catch (const FileException&) {
    } catch (const FatalError&) {
    }
    return 0;
}
