// Running the qvtool binary from the unit tests, with files in a temporary folder.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

namespace qvtest {

// Assembles test sources by running the real qvtool binary as a child process. assembleSource
// writes the source into a TempDir, calls runTool, then reads the image back and parses it into
// chunks, from which codeOf takes the program bytes. The results are copies in memory, so they
// stay usable after the folder is gone.
struct ToolRun {
    int exitCode;
    std::string output;  // standard output and standard error
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtool-test.XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // An empty path marks a folder that could not be made; the destructor then removes
        // nothing.
        path = mkdtemp(buffer.data()) ? buffer.data() : "";
    }
    ~TempDir()
    {
        // With an error code remove_all reports failure without throwing a filesystem error out of
        // the destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }

    std::string path;
};

inline std::string toolPath() { return std::string(QV_BIN_DIR) + "/qvtool"; }

// The shell runs setup (such as a limit) before the tool, when given.
inline ToolRun runTool(const std::string& arguments, const std::string& setup = "")
{
    ToolRun run{-1, {}};
    FILE* pipe = popen((setup + toolPath() + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Assembles the source; the chunks of the image, or none with the tool's messages.
struct Assembled {
    ToolRun run;
    std::vector<ImageChunk> chunks;
    bool ok() const { return run.exitCode == 0; }
    const std::vector<uint8_t>* chunk(const std::string& name) const
    {
        // The pointer leads into this object's chunks and is valid no longer than they are.
        for (const ImageChunk& c : chunks)
            if (c.name == name) return &c.data;
        return nullptr;
    }
};

inline Assembled assembleSource(const std::string& source, const TempDir& dir, const std::string& name = "test.qvs")
{
    Assembled a;
    writeText(dir.file(name), source);
    // The output name is fixed, so a second assembly in the same folder replaces the first image.
    a.run = runTool("asm " + dir.file(name) + " -o " + dir.file("test.qvi"));
    if (a.run.exitCode == 0) {
        auto chunks = ImageContainer::parse(readBytes(dir.file("test.qvi")));
        // An image that does not parse leaves chunks empty although ok() is true.
        if (chunks) a.chunks = *chunks;
    }
    return a;
}

// The P-code of a program (the CODE chunk without its entry word).
inline std::vector<uint8_t> codeOf(const Assembled& a)
{
    const std::vector<uint8_t>* code = a.chunk("CODE");
    if (!code || code->size() < 2) return {};
    return {code->begin() + 2, code->end()};
}

}  // namespace qvtest

}  // namespace tessaline
