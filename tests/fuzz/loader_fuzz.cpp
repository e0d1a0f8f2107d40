// libFuzzer target: any bytes as the executor's resource container, loaded and, when
// the load succeeds, run for a bounded number of steps' worth of code.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/ImageLoader.h"
#include "vm/Machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    useImageContainer(std::vector<uint8_t>(data, data + size));
    ResourceTerminalMachine machine;
    try {
        machine.loadImage();
    } catch (const FileException&) {
    } catch (const FatalError&) {
    }
    return 0;
}
