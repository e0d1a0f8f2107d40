// The stand-in card's file system behind the card-file command (CLA C0, INS 18): a
// directory tree on the host, confined to one folder. Card names use "\" or "/";
// no name reaches outside the folder.
#pragma once

#include "card/CardFileProtocol.h"
#include "sim/CardCommandHandler.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class CardFileSystem {
public:
    explicit CardFileSystem(std::filesystem::path root);
    ~CardFileSystem();
    CardFileSystem(const CardFileSystem&) = delete;
    CardFileSystem& operator=(const CardFileSystem&) = delete;

    // One card-file command: P1 the executor's call number, P2 the handle or mode byte,
    // the command data, and the number of data bytes wanted when the command said (the
    // executor's Le counts the code byte under T=0). Returns the answer data: the file
    // code (0 = success), then the call's data.
    Bytes command(uint8_t p1, uint8_t p2, const Bytes& data, std::optional<size_t> wanted);

    // Closes every open file (a reset of the card).
    void closeAll();

private:
    struct OpenFile {
        std::FILE* stream = nullptr;
        uint8_t mode = 0;  // 2 binary, 3 input, 4 output, 5 random, 6 append
        uint8_t access = 0;  // 1 read, 2 write, 3 both
        uint16_t recordLength = 1;
        uint16_t column = 1;
    };
    static constexpr int handleCount = 16;

    // One command as its handler sees it; file is the open file P2 names, for the calls
    // on open files.
    struct Request {
        uint8_t p2;
        const Bytes& data;
        std::optional<size_t> wanted;
        OpenFile* file;
    };

    // A handler per line of card/cardfile.def, named as the call.
#define CARD_FILE_CALL(name, number, data, answer, modes) Bytes name(Request& request);
#include "card/cardfile.def"
#undef CARD_FILE_CALL

    std::filesystem::path resolve(const std::string& cardName) const;
    std::string cardPath(const std::filesystem::path& hostPath) const;
    OpenFile& file(uint8_t handle);
    Bytes open(uint8_t modeByte, const Bytes& data);
    Bytes readItem(OpenFile& f, CardFileCall call, std::optional<size_t> wanted);
    Bytes readTypedItem(Request& request, CardFileCall call);
    Bytes readBytes(Request& request);
    Bytes writeBlock(Request& request, size_t dataStart);
    Bytes describe(Request& request, bool withSize);
    void seekTo(Request& request);
    static long recordOf(const OpenFile& f);
    void write(OpenFile& f, const uint8_t* bytes, size_t count);
    std::vector<std::string> list(const std::string& pattern) const;

    std::filesystem::path root;
    std::filesystem::path current;  // relative to root
    OpenFile files[handleCount + 1];
};

}  // namespace tessaline
