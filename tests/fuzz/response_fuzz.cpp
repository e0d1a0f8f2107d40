// libFuzzer target: response files. The input is cut into three files, a, b and c, at
// each 0xFF byte; the program's one argument is "@a", and the files may name each other
// (one file may be named many times, and is read again each time). Every argument read is
// part of one of the files, and bad files end with the driver's fatal message.
#include <fstream>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "app/CommandLine.h"
#include "platform/Exceptions.h"

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::enterWorkFolder(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::clearWorkFolder();
    const char* names[] = {"a", "b", "c"};
    std::string contents[3];
    size_t start = 0;
    for (int file = 0; file < 3; ++file) {
        size_t end = start;
        while (end < size && data[end] != 0xFF) ++end;
        contents[file].assign(reinterpret_cast<const char*>(data + start), end - start);
        std::ofstream(names[file], std::ios::binary)
            .write(contents[file].data(), std::streamsize(contents[file].size()));
        start = end < size ? end + 1 : end;
    }
    ArgumentReader reader({"@a"});
    try {
        // Files that name each other many times multiply their lines; the driver stops
        // long before this many, when the machine's memory for parameters runs out.
        for (int count = 0; count < 65536; ++count) {
            const std::optional<std::string> argument = reader.nextArgument(true);
            if (!argument) break;
            if (contents[0].find(*argument) == std::string::npos && contents[1].find(*argument) == std::string::npos &&
                contents[2].find(*argument) == std::string::npos)
                std::abort();
        }
    } catch (const FatalError&) {
    }
    return 0;
}
