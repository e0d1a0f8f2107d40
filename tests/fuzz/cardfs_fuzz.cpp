// libFuzzer target: the stand-in card's file system behind the card-file command (C0 18),
// sent any sequence of calls, names and data. The card's folder holds a few files; next
// to it lies a file with a secret, and a folder beside that. Nothing outside the card's
// folder is ever read (no answer carries the secret) or written (everything beside the
// folder is as it was).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "sim/TessalineCard.h"

namespace tessaline {

namespace {

namespace fs = std::filesystem;
const std::string secret = "OUTSIDE-SECRET-5e1f";

std::string listing(const fs::path& folder, const fs::path& skip)
{
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        text += it->path().string() + "\n";
        if (it->is_regular_file()) {
            std::ifstream file(it->path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(file), {}) + "\n";
        }
    }
    return text;
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const fs::path work = fuzz::enterWorkFolder(argc, argv);
    put(work / "secret.txt", secret + "\n");
    fs::create_directories(work / "beside");
    put(work / "beside" / "secret.txt", secret);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path work = fuzz::workFolder();
    static const fs::path root = work / "card";
    static const std::string before = listing(work.parent_path(), root);
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root / "DIR");
    put(root / "A.TXT", "first line\r\nsecond line\r\n");
    put(root / "DIR" / "B.BIN", std::string("\x01\x02\x03\x04", 4));

    fuzz::Input input(data, size);
    {
        TessalineCard card;
        card.setFileRoot(root);
        while (!input.empty()) {
            const uint8_t p1 = input.byte(), p2 = input.byte(), form = input.byte();
            fuzz::Bytes command = {0xC0, 0x18, p1, p2};
            const fuzz::Bytes body = input.piece(255);
            if (!body.empty() || (form & 1)) {
                command.push_back(uint8_t(body.size()));
                command.insert(command.end(), body.begin(), body.end());
            }
            if (form & 2) command.push_back(input.byte());
            const fuzz::Bytes answer = card.processCommand(command);
            if (std::search(answer.begin(), answer.end(), secret.begin(), secret.end()) != answer.end()) {
                std::fprintf(stderr, "the card answered with a file from outside its folder\n");
                std::abort();
            }
        }
    }
    if (listing(work.parent_path(), root) != before) {
        std::fprintf(stderr, "something outside the card's folder changed\n");
        std::abort();
    }
    return 0;
}
