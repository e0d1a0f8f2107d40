// libFuzzer target: the settings file (the registry stand-in) with any contents, opened
// for one of the keys the executor reads, its values read by name, and written back
// when the run asks for it. Bad files are refused with QVRegistryException, never
// half read; a file written back reads back with the same values.
#include <cstdio>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "platform/Registry.h"

namespace tessaline {

namespace {

const char* const keys[] = {"Software\\Quorvantine\\TessalinePro", "Software\\Quorvantine\\TessalinePro\\Ports",
                            "Software\\Quorvantine", "Software\\Quorvantine\\TessalinePro\\PCSC"};
const char* const names[] = {"QVPORT", "default", "COM1", "COM4", "", "qvport", "Reader"};

struct Values {
    std::string text[7];
    long long number[7];
    bool operator==(const Values&) const = default;
};

Values readAll(QVRegistry& key)
{
    Values v;
    for (int i = 0; i < 7; ++i) {
        v.text[i] = key.readText(names[i]);
        try {
            v.number[i] = key.readNumber(names[i]);
        } catch (const QVRegistryException&) {
            v.number[i] = -1;
        }
    }
    return v;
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
    const uint8_t choice = data[0];
    const std::string path = QVRegistry::hivePath(QVRegistry::currentUser);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    const char* subKey = keys[choice & 3];
    const bool write = choice & 4, create = choice & 8;
    Values first;
    try {
        QVRegistry key(QVRegistry::currentUser, subKey, write, create);
        first = readAll(key);
    } catch (const QVRegistryException&) {
        return 0;
    }
    // What was read (and perhaps written back) reads the same a second time.
    try {
        QVRegistry again(QVRegistry::currentUser, subKey, false, false);
        if (!(readAll(again) == first)) std::abort();
    } catch (const QVRegistryException&) {
        if (!create) std::abort();
    }
    return 0;
}
