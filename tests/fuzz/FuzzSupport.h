// What the fuzz targets share: reading the fuzzer's bytes as a sequence of choices, and
// a private working folder for the targets that make files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaline {

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// The input taken from the front: bytes and counts run out into zeros, never past the end.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    size_t left() const { return size - at; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return uint16_t(byte() << 8 | byte()); }
    Bytes take(size_t n)
    {
        if (n > left()) n = left();
        Bytes b(data + at, data + at + n);
        at += n;
        return b;
    }
    // A piece of at most max bytes, its length given by the next byte.
    Bytes piece(size_t max = 255) { return take(byte() % (max + 1)); }
    Bytes rest() { return take(left()); }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// A fresh folder under the temporary directory, made once per process and made the
// working folder, so that whatever a run writes by a relative name stays inside it.
// Settings, PC/SC and the home folder point into it as well. It goes when the process
// ends normally; a run that stopped on a finding leaves it to be looked at.
inline const std::filesystem::path& workFolder()
{
    // Kept in a plain array: the handler runs after the static path below is destroyed.
    static char made[4096];
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvfuzz.XXXXXX").string();
        if (pattern.size() >= sizeof made || !mkdtemp(pattern.data())) std::abort();
        pattern.copy(made, pattern.size());
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(made, error);
        });
        std::filesystem::path root(pattern);
        std::filesystem::create_directories(root / "work");
        setenv("QVREGISTRY", (root / "registry.reg").c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        setenv("QVPCSCLIB", (root / "no-pcsc-library").c_str(), 1);
        if (chdir((root / "work").c_str()) != 0) std::abort();
        return root / "work";
    }();
    return folder;
}

// For the targets that make files: enters the working folder first thing, from
// LLVMFuzzerInitialize. libFuzzer reads the corpus folders, input files and dictionary
// named on its command line, and writes new inputs and findings, after this call: the
// relative names among its arguments are made absolute here, so that they still name
// what the user meant once the working folder is the current one.
inline const std::filesystem::path& enterWorkFolder(int* argc, char*** argv)
{
    static std::vector<std::string> kept;
    static std::vector<char*> arguments;
    const char* const pathFlags[] = {"-dict=", "-artifact_prefix=", "-exact_artifact_path="};
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        size_t valueAt = std::string::npos;
        if (i > 0 && !argument.empty() && argument[0] != '-') valueAt = 0;
        for (const char* flag : pathFlags)
            if (argument.rfind(flag, 0) == 0) valueAt = std::string(flag).size();
        if (valueAt != std::string::npos && valueAt < argument.size() && argument[valueAt] != '/') {
            std::error_code error;
            const std::string value = argument.substr(valueAt);
            // A prefix ("art/", "crash-") keeps its end: the names are appended to it.
            std::string absolute = (std::filesystem::current_path(error) / value).string();
            if (!error) argument = argument.substr(0, valueAt) + absolute;
        }
        kept.push_back(argument);
    }
    for (std::string& argument : kept) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    *argv = arguments.data();
    return workFolder();
}

// Empties the working folder, so that each run starts from the same files. A program
// may have taken the write right from the folder itself or from a folder in it (the file
// attribute calls): it is given back first, so that the next run finds the folder as the
// first one did and a user other than root can remove what is in it.
inline void clearWorkFolder()
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(workFolder(), fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(workFolder(), error); !error && it != fs::end(it);
         it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    error.clear();
    for (const auto& entry : fs::directory_iterator(workFolder(), error)) fs::remove_all(entry.path(), error);
    if (chdir(workFolder().c_str()) != 0) std::abort();
}

}  // namespace fuzz

}  // namespace tessaline
