// A machine for the file-service tests: string constants and variables in memory,
// system calls run as the interpreter loop runs them (file errors go to FileError),
// and a scratch directory that is the current directory while a test runs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TestMachine.h"

namespace tessaline {

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/qvfiles-XXXXXX";
        path = mkdtemp(pattern);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
    ~ScratchDirectory()
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }

    std::filesystem::path path;

private:
    std::filesystem::path previous;
};

inline std::string fileBytes(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& name, const std::string& bytes)
{
    std::ofstream(name, std::ios::binary) << bytes;
}

class FileMachine : public TestMachine {
public:
    // Stack [0, 0x1000), system variables at 0x1000, constants and variables from
    // 0x1100, the RAM heap [0x2000, 0x7000).
    FileMachine() : TestMachine(0x1000, 0x2000, 0x7000) {}

    // A string constant pushed as a descriptor.
    void pushText(const std::string& text)
    {
        const uint16_t address = place(text);
        pushStringRef(uint8_t(text.size()), address);
    }

    // A dynamic string variable (its handle word), empty.
    uint16_t newVariable()
    {
        const uint16_t address = place(std::string(2, '\0'));
        return address;
    }
    void pushVariable(uint16_t variable) { pushStringRef(255, variable); }
    std::string textOf(uint16_t variable)
    {
        StringRef s = resolveString({variable, 255});
        return std::string(reinterpret_cast<const char*>(dataMemory + s.address), s.length);
    }

    // Runs system call n (with a mode byte for 136, 137, 167) as the loop would: a file
    // error is recorded in FileError when that is 0 and returned.
    uint8_t sys(uint8_t n, uint8_t mode = 0) { return run({0x06, n, mode}); }
    uint8_t lib(uint8_t library, uint8_t function) { return run({0x06, library, function}); }

    uint8_t fileError() const { return sysByte(SysVar::FileError); }
    void clearFileError() { setSysByte(SysVar::FileError, 0); }

    // openFile (136) with a mode byte; returns the file error.
    uint8_t open(int number, const std::string& name, uint8_t modeByte, int recordLength = 0)
    {
        pushWord(uint16_t(number));
        pushWord(uint16_t(recordLength));
        pushText(name);
        return sys(136, modeByte);
    }
    uint8_t close(int number)
    {
        pushWord(uint16_t(number));
        return sys(138);
    }

private:
    uint16_t place(const std::string& bytes)
    {
        const uint16_t address = next;
        std::memcpy(dataMemory + address, bytes.data(), bytes.size());
        next = uint16_t(next + bytes.size());
        return address;
    }

    uint8_t run(std::vector<uint8_t> code)
    {
        setCode(std::move(code));
        nextPc = 2;
        try {
            executeSystemCall();
        } catch (const FileException& e) {
            if (fileError() == 0) setSysByte(SysVar::FileError, e.code);
            return e.code;
        }
        return 0;
    }

    uint16_t next = 0x1100;
};

// Mode bytes: mode in bits 4-7, access in bits 2-3, lock in bits 0-1.
constexpr uint8_t modeByte(uint8_t mode, uint8_t access, uint8_t lock = 0)
{
    return uint8_t(mode << 4 | access << 2 | lock);
}

}  // namespace tessaline
