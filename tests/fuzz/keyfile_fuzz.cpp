// libFuzzer target: any text as a key file, read by the executor's reader (load key file)
// and by the stand-in card's. Either takes it or refuses it with its own error; the
// executor's reader leaves no value out of range behind.
#include <cstdio>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/Exceptions.h"
#include "services/KeyFileReader.h"
#include "sim/CardKeyFile.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return -1;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    KeyFileContents contents;
    try {
        readKeyFile(contents, file);
        for (const auto& key : contents.keys)
            if (key && key->bytes.size() > 255) std::abort();
    } catch (const FileException& e) {
        if (e.code != 37) std::abort();  // a stream that opened can only hold a syntax error
    }
    std::fclose(file);

    CardKeys keys;
    parseCardKeys(std::string_view(reinterpret_cast<const char*>(data), size), keys);
    return 0;
}
