// The program's parameters: the process arguments, with "@file" response files
// replaced by their lines.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class TerminalMachine;

class ArgumentReader {
public:
    // The arguments without the program's own path.
    explicit ArgumentReader(std::vector<std::string> arguments);
    ~ArgumentReader();

    std::optional<std::string> nextArgument(bool expand);
    void openResponseFile(const std::string& name);

    // Response files may name each other; deeper nesting than this is refused, which
    // also stops a file that names itself.
    static constexpr int maxNesting = 16;
    // A response-file line is read in pieces of at most this many characters.
    static constexpr size_t pieceLength = 269;

private:
    struct ResponseFile {
        std::string name;
        FILE* file;
        uint64_t bytesRead = 0;
    };
    bool readLine(ResponseFile& source, std::string& line);

    std::vector<std::string> arguments;
    size_t nextIndex = 0;
    std::vector<ResponseFile> files;
};

// Reads every argument (expanding response files) into Param and ParamCount.
void storeParameters(TerminalMachine& machine, ArgumentReader& reader);

}  // namespace tessaline
