#include "tools/qvtool/Binder.h"

#include "image/ImageContainer.h"
#include "tools/qvtool/Files.h"
#include "tools/qvtool/ImageSource.h"

namespace tessaline {

namespace qvtool {

std::optional<std::vector<uint8_t>> boundProgram(const std::vector<uint8_t>& container, const std::string& runner)
{
    std::string problem;
    // The text left in problem is dropped; the caller learns only that there is no value.
    auto program = readFile(runner, &problem, runnerLimit);
    if (!program) return std::nullopt;
    // A runner that already carries an image loses it.
    program->resize(program->size() - ImageContainer::containerLength(*program));
    program->insert(program->end(), container.begin(), container.end());
    return program;
}

std::string bind(const std::string& input, const std::string& output, const std::string& runner)
{
    std::vector<uint8_t> container = imageContainerOf(input);
    auto program = boundProgram(container, runner);
    if (!program) return "cannot read the runner " + runner;
    return writeFile(output, *program, true);
}

}  // namespace qvtool

}  // namespace tessaline
