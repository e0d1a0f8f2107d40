#include "app/CommandLine.h"

#include <cstring>

#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a])) ++a;
    while (b > a && isBlank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace

ArgumentReader::ArgumentReader(std::vector<std::string> arguments) : arguments(std::move(arguments)) {}

ArgumentReader::~ArgumentReader()
{
    // Files are still open here if reading stopped early, for instance through an exception.
    for (ResponseFile& f : files) fclose(f.file);
}

bool ArgumentReader::readLine(ResponseFile& source, std::string& line)
{
    // fgets into a 270-byte buffer: a longer line arrives in pieces of 269.
    char buffer[pieceLength + 1];
    const size_t taken = readTextPiece(source.file, buffer, sizeof buffer);
    if (taken == 0) {
        // A file that opens but cannot be read is no response file.
        if (ferror(source.file))
            throw FatalError("\"@%s\": file \"%s\" not found", source.name.c_str(), source.name.c_str());
        return false;
    }
    source.bytesRead += taken;
    // The count covers the whole file and not one line, so a source that never ends is also
    // stopped.
    if (source.bytesRead > textInputLimit) throw FatalError("\"@%.60s\": file too large", source.name.c_str());
    line.assign(buffer);
    return true;
}

std::optional<std::string> ArgumentReader::nextArgument(bool expand)
{
    for (;;) {
        std::string candidate;
        bool fromFile = !files.empty();
        if (fromFile) {
            std::string line;
            if (!readLine(files.back(), line)) {
                // The finished file is dropped and the loop goes on in the enclosing file, just
                // after the line that named this one.
                fclose(files.back().file);
                files.pop_back();
                continue;
            }
            std::string text = trimmed(line);
            // Blank lines and lines starting with an apostrophe give no parameter.
            if (text.empty() || text[0] == '\'') continue;
            // Quotes keep inner blanks, and "" gives an empty parameter. The return bypasses the
            // '@' test below, so a quoted "@name" stays plain text.
            if (text[0] == '"') {
                if (text.size() < 2 || text.back() != '"') {
                    line.erase(line.find_last_not_of("\r\n") + 1);
                    throw FatalError("%s: matching quote expected at end of line", line.c_str());
                }
                return text.substr(1, text.size() - 2);
            }
            candidate = text;
        } else {
            if (nextIndex >= arguments.size()) return std::nullopt;
            candidate = arguments[nextIndex++];
        }
        if (!expand || candidate.empty() || candidate[0] != '@') return candidate;
        size_t at = 1;
        while (at < candidate.size() && isBlank(candidate[at])) ++at;
        // A lone '@' is skipped without a parameter.
        if (at == candidate.size()) continue;
        // A doubled '@' stands for a literal one: "@@name" yields "@name".
        if (candidate[at] == '@') return candidate.substr(at);
        openResponseFile(candidate.substr(at));
    }
}

void ArgumentReader::openResponseFile(const std::string& name)
{
    if (name.size() >= 261) throw FatalError("%.40s...: filename too long", name.c_str());
    if (int(files.size()) >= maxNesting) throw FatalError("\"@%.50s\": response files nested too deeply", name.c_str());
    const bool relative = !(name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'));
    if (relative && !files.empty()) {
        const std::string& enclosing = files.back().name;
        size_t cut = enclosing.find_last_of("/:\\");
        if (cut != std::string::npos) {
            std::string combined = enclosing.substr(0, cut + 1) + name;
            if (FILE* f = openRegularInputStream(localPath(combined))) {
                files.push_back({combined, f});
                return;
            }
        }
    }
    // Only a regular file is a response file: a FIFO would hold the open for ever and a
    // device never ends; they are as good as missing.
    FILE* f = openRegularInputStream(localPath(name));
    if (!f) throw FatalError("\"@%s\": file \"%s\" not found", name.c_str(), name.c_str());
    files.push_back({name, f});
}

void storeParameters(TerminalMachine& machine, ArgumentReader& reader)
{
    std::vector<uint16_t> handles;
    while (std::optional<std::string> argument = reader.nextArgument(true)) {
        // The machine's string length is one byte: longer parameters are cut.
        size_t length = argument->size() > 254 ? 254 : argument->size();
        uint16_t block = machine.allocRam(uint16_t(length));
        if (block == 0) throw FatalError("Command-line parameters: not enough memory");
        std::memcpy(machine.dataMemory + block, argument->data(), length);
        if (handles.size() == handles.capacity()) handles.reserve(handles.size() + 16);
        // The stored handle is the address one below the first character.
        handles.push_back(uint16_t(block - 1));
    }
    machine.setSysByte(SysVar::ParamCount, uint8_t(handles.size()));
    // Without parameters the descriptor keeps its present contents.
    if (handles.empty()) return;
    const uint16_t descriptor = uint16_t(machine.ramStart + SysVar::Param);
    machine.writeWordAt(uint16_t(descriptor + 4), 1);
    machine.writeWordAt(uint16_t(descriptor + 6), uint16_t(handles.size()));
    // Two bytes for each handle, in the order of the parameters.
    uint16_t array = machine.allocRam(uint16_t(2 * handles.size()));
    if (array == 0) throw FatalError("Command-line parameters: not enough memory");
    machine.writeWordAt(descriptor, array);
    for (size_t i = 0; i < handles.size(); ++i) machine.writeWordAt(uint16_t(array + 2 * i), handles[i]);
}

}  // namespace tessaline
