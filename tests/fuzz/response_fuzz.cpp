// libFuzzer target: response files. The input is cut into three files, a, b and c, at
// each 0xFF byte; the program's one argument is "@a", and the files may name each other.
// Every argument read is a line of one of them, and bad files end with the driver's
// fatal message.
#include <fstream>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "app/CommandLine.h"
#include "platform/Exceptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::workFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::clearWorkFolder();
    const char* names[] = {"a", "b", "c"};
    size_t start = 0;
    for (int file = 0; file < 3; ++file) {
        size_t end = start;
        while (end < size && data[end] != 0xFF) ++end;
        std::ofstream(names[file], std::ios::binary)
            .write(reinterpret_cast<const char*>(data + start), std::streamsize(end - start));
        start = end < size ? end + 1 : end;
    }
    ArgumentReader reader({"@a"});
    try {
        size_t total = 0;
        while (std::optional<std::string> argument = reader.nextArgument(true)) {
            total += argument->size();
            // Every argument is part of one of the files, which together are the input.
            if (total > size * ArgumentReader::maxNesting) std::abort();
        }
    } catch (const FatalError&) {
    }
    return 0;
}
