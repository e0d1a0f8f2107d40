// Builds program images from chunks, binds them to qvrun-bare and runs them, for
// tests that check what a user sees: standard output and the exit code.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/ImageContainer.h"

namespace tessaline {

namespace bound {

inline std::vector<uint8_t> le(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// An area chunk (DATA or EEPR): start, size, then the records given as
// (destination, bytes) pairs.
inline std::vector<uint8_t> area(uint16_t start, uint16_t size,
                                 const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records = {})
{
    std::vector<uint8_t> out = le(start);
    auto add = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
    add(le(size));
    add(le(uint16_t(records.size())));
    for (const auto& [destination, bytes] : records) {
        add(le(destination));
        add(le(uint16_t(bytes.size())));
        add(bytes);
    }
    return out;
}

inline std::vector<uint8_t> be(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// The EEPROM of the small images: [0xF000, 0xFFFE) as one free heap block.
constexpr uint16_t eepromHeapHeader = 0xF000;

// A DATA chunk whose records set up the system variables for working heaps: the RAM
// heap from start + 0x40 to the end of the area as one free block. The heap-start
// variables hold the address of each heap's first header.
inline std::vector<uint8_t> data(uint16_t start, uint16_t size)
{
    const uint16_t heapHeader = uint16_t(start + 0x40), heapEnd = uint16_t(start + size);
    std::vector<uint8_t> sysvars = be(heapHeader);
    for (uint16_t w : {heapEnd, eepromHeapHeader}) {
        auto b = be(w);
        sysvars.insert(sysvars.end(), b.begin(), b.end());
    }
    return area(start, size, {{start, sysvars}, {heapHeader, be(uint16_t(0x8000 | (heapEnd - heapHeader - 2)))}});
}

// The chunks of a small valid image running the given code from address 0.
inline std::vector<ImageChunk> image(const std::vector<uint8_t>& code)
{
    std::vector<uint8_t> codeChunk = le(0);
    codeChunk.insert(codeChunk.end(), code.begin(), code.end());
    return {
        {"VERS", {0x04, 0x15, 0x04, 0x0F}},
        {"VMTP", {0x00, 0x00}},
        {"CODE", codeChunk},
        {"DATA", data(0x0100, 0x0F00)},
        {"EEPR", area(eepromHeapHeader, 0x0FFE, {{eepromHeapHeader, be(0x8000 | 0x0FFC)}})},
    };
}

inline std::vector<ImageChunk> with(std::vector<ImageChunk> chunks, const std::string& name, std::vector<uint8_t> data)
{
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
        if (it->name == name) {
            it->data = std::move(data);
            return chunks;
        }
    }
    chunks.push_back({name, std::move(data)});
    return chunks;
}

inline std::vector<ImageChunk> without(std::vector<ImageChunk> chunks, const std::string& name)
{
    std::erase_if(chunks, [&](const ImageChunk& c) { return c.name == name; });
    return chunks;
}

struct Result {
    int exitCode;
    std::string output;
};

class Workspace {
public:
    Workspace()
    {
        char pattern[] = "/tmp/qvtest-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Workspace() { std::filesystem::remove_all(dir); }

    // Writes runner + container as an executable and returns its path.
    std::string bind(const std::vector<ImageChunk>& chunks, const std::string& name = "prog")
    {
        std::ifstream runner(std::string(QV_BIN_DIR) + "/qvrun-bare", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(runner)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> container = ImageContainer::build(chunks);
        std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.write(reinterpret_cast<const char*>(container.data()), std::streamsize(container.size()));
        out.close();
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    }

    // Runs a command line in the workspace with standard input from /dev/null.
    Result run(const std::string& commandLine)
    {
        std::string full = "cd '" + dir + "' && " + commandLine + " </dev/null";
        FILE* pipe = popen(full.c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
    }

    std::string dir;
};

}  // namespace bound

}  // namespace tessaline
