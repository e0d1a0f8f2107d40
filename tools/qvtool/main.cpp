// qvtool: the developer's tool for program images (asm, dis, bind).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "image/ImageContainer.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "tools/qvtool/Assembler.h"
#include "tools/qvtool/Binder.h"
#include "tools/qvtool/Disassembler.h"
#include "tools/qvtool/Files.h"

namespace {

constexpr int failure = 2;

const char usage[] =
    "usage: qvtool asm SOURCE.qvs [-o IMAGE]             assemble a program to an image file\n"
    "       qvtool dis IMAGE [-o SOURCE]                  disassemble an image file or a bound program\n"
    "       qvtool bind IMAGE|DIRECTORY -o OUTPUT [--runner PATH]\n"
    "                                                     make a standalone program of an image\n";

// Names and words from the command line or a file may be long or hold control bytes.
int fail(const std::string& message)
{
    std::fprintf(stderr, "qvtool: %s\n", printableToken(message, 300).c_str());
    return failure;
}

struct Arguments {
    std::string input;
    std::string output;
    std::string runner;
};

// Reads "INPUT [-o OUTPUT] [--runner PATH]" in any order; returns an error or "".
std::string parseArguments(const std::vector<std::string>& args, Arguments& a, bool allowRunner)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || (allowRunner && arg == "--runner")) {
            if (i + 1 == args.size()) return arg + " needs a path";
            (arg == "-o" ? a.output : a.runner) = args[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + arg;
        } else if (a.input.empty()) {
            a.input = arg;
        } else {
            return "more than one input: " + a.input + " and " + arg;
        }
    }
    return a.input.empty() ? "no input given" : "";
}

int assembleCommand(const Arguments& a)
{
    std::string problem;
    auto source = qvtool::readFile(a.input, &problem);
    if (!source) return fail(problem);
    std::string output = a.output;
    if (output.empty()) output = std::filesystem::path(a.input).replace_extension(".qvi").string();
    qvtool::AssemblyResult result = qvtool::assemble(a.input, std::string(source->begin(), source->end()));
    if (!result.errors.empty()) {
        for (const std::string& e : result.errors) std::fprintf(stderr, "%s\n", printableToken(e, 300).c_str());
        return failure;
    }
    if (!qvtool::writeFile(output, ImageContainer::build(result.chunks), false)) return fail("cannot write " + output);
    return 0;
}

int disassembleCommand(const Arguments& a)
{
    std::string problem;
    auto bytes = qvtool::readFile(a.input, &problem);
    if (!bytes) return fail(problem);
    if (ImageContainer::containerLength(*bytes) == 0) return fail(a.input + " is not an image file and carries no image");
    auto chunks = ImageContainer::parse(*bytes);
    if (!chunks) return fail(a.input + ": the image's chunk records are damaged");
    std::string text = "; " + a.input + "\n" + qvtool::disassemble(*chunks);
    if (a.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : failure;
    }
    if (!qvtool::writeFile(a.output, {text.begin(), text.end()}, false)) return fail("cannot write " + a.output);
    return 0;
}

std::string defaultRunner()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("qvrun-bare") : (self.parent_path() / "qvrun-bare").string();
}

int bindCommand(const Arguments& a)
{
    if (a.output.empty()) return fail("bind needs -o OUTPUT");
    std::string message = qvtool::bind(a.input, a.output, a.runner.empty() ? defaultRunner() : a.runner);
    return message.empty() ? 0 : fail(message);
}

int run(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(usage, stderr);
        return failure;
    }
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    Arguments a;
    bool isBind = command == "bind";
    if (command != "asm" && command != "dis" && !isBind) {
        std::fputs(usage, stderr);
        return fail("unknown command '" + command + "'");
    }
    std::string problem = parseArguments(args, a, isBind);
    if (!problem.empty()) return fail(problem);
    if (command == "asm") return assembleCommand(a);
    if (command == "dis") return disassembleCommand(a);
    return bindCommand(a);
}

}  // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit a write fails and is reported, instead of ending the tool.
    ignoreFileSizeSignal();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
