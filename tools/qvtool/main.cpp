// qvtool: the developer's tool for program images (asm, dis, bind, run).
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
#include "tools/qvtool/CardCommand.h"
#include "tools/qvtool/Disassembler.h"
#include "tools/qvtool/Files.h"
#include "tools/qvtool/ImageSource.h"
#include "tools/qvtool/Runner.h"

namespace tessaline {

namespace {

// Dispatches the first command-line word to one of four commands, prints the usage text, and turns
// failures into exit codes. asm, dis and bind share parseArguments and work from one Arguments
// record, while run keeps its own small parser because the words after its input belong to the
// program it starts. Expected problems travel back as message strings that end in fail, which
// prints them and yields status 2. Exceptions thrown further down are caught in main and become a
// message and a status there. bind and run fall back on defaultRunner when no runner is given.
constexpr int failure = 2;

const char usage[] =
    "usage: qvtool asm SOURCE.qvs [-o IMAGE]             assemble a program to an image file\n"
    "       qvtool dis IMAGE|EXE|DIRECTORY [-o SOURCE]    disassemble an image file, a bound program,\n"
    "                                                     a Windows executable with QVIR resources\n"
    "                                                     or a folder of raw chunks\n"
    "       qvtool bind IMAGE|EXE|DIRECTORY -o OUTPUT [--runner PATH]\n"
    "                                                     make a standalone program of an image\n"
    "       qvtool run [--runner PATH] IMAGE|EXE|DIRECTORY [ARGUMENTS...]\n"
    "                                                     run a program without binding it first\n"
    "       qvtool card list|atr|send|script ...          readers, answers-to-reset and commands\n"
    "                                                     (qvtool card --help)\n"
    "       qvtool --help | --version\n";

// Names and words from the command line or a file may be long or hold control bytes.
int fail(const std::string& message)
{
    std::fprintf(stderr, "qvtool: %s\n", printableToken(message, 300).c_str());
    return failure;
}

// An empty string stands for "not given" in each field, and the commands fill in a default or
// report an error from that.
struct Arguments {
    std::string input;
    std::string output;
    std::string runner;
};

// Reads "INPUT [-o OUTPUT] [--runner PATH]" in any order; returns an error or "".
std::string parseArguments(const std::vector<std::string>& args, Arguments& a, bool allowRunner)
{
    // An option takes the next word as its path whatever it looks like, so "-o -x" writes to "-x",
    // and a repeated option keeps its last value. Where allowRunner is false, "--runner" falls
    // through to the unknown-option branch.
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
    // An empty word on the command line leaves the input empty, so it ends here as well.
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
    const std::string written = qvtool::writeFile(output, ImageContainer::build(result.chunks), false);
    return written.empty() ? 0 : fail(written);
}

int disassembleCommand(const Arguments& a)
{
    std::vector<ImageChunk> chunks = qvtool::imageChunksOf(a.input);
    std::string text = "; " + a.input + "\n" + qvtool::disassemble(chunks);
    if (a.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : failure;
    }
    const std::string problem = qvtool::writeFile(a.output, {text.begin(), text.end()}, false);
    return problem.empty() ? 0 : fail(problem);
}

// The bare executor beside the tool (the build tree), else where an installation keeps it.
std::string defaultRunner()
{
    // The error_code overloads keep a failed lookup from throwing. For a tool at /opt/t/bin/qvtool
    // the candidates are /opt/t/bin/qvrun-bare and /opt/t/libexec/tessaline/qvrun-bare. When
    // neither exists the first is returned, and the caller's error then names that path.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "qvrun-bare";
    std::filesystem::path beside = self.parent_path() / "qvrun-bare";
    std::filesystem::path installed = self.parent_path().parent_path() / "libexec" / "tessaline" / "qvrun-bare";
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) return installed.string();
    return beside.string();
}

int bindCommand(const Arguments& a)
{
    // Unlike asm, bind derives no output name from its input.
    if (a.output.empty()) return fail("bind needs -o OUTPUT");
    std::string message = qvtool::bind(a.input, a.output, a.runner.empty() ? defaultRunner() : a.runner);
    return message.empty() ? 0 : fail(message);
}

// "run [--runner PATH] INPUT ARGUMENTS...": everything after the input is the program's.
int runCommand(const std::vector<std::string>& args)
{
    // The option is recognised only in front of the input. With "--runner r p.qvi --runner x", i
    // ends at 2, p.qvi is the input, and the second "--runner x" is passed to the program
    // untouched.
    size_t i = 0;
    std::string runner;
    if (i < args.size() && args[i] == "--runner") {
        if (i + 1 == args.size()) return fail("--runner needs a path");
        runner = args[i + 1];
        i += 2;
    }
    if (i == args.size()) return fail("run needs a program");
    std::vector<std::string> arguments(args.begin() + std::ptrdiff_t(i) + 1, args.end());
    // The result is the program's own exit code, so a 2 from this command may come from the
    // program as well as from the tool.
    return qvtool::runImage(args[i], arguments, runner.empty() ? defaultRunner() : runner);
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
    if (command == "--version") {
        std::printf("qvtool %s\n", QV_VERSION);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "run") return runCommand(args);
    if (command == "card") return qvtool::cardCommand(args);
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

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    // Past a file-size limit a write fails and is reported, instead of ending the tool.
    ignoreFileSizeSignal();
    try {
        return run(argc, argv);
    } catch (const qvtool::InputError& e) {
        std::fprintf(stderr, "qvtool: %s\n", printableToken(e.what(), 300).c_str());
        // InputError brings its own exit status, which may differ from the fixed one that fail
        // returns.
        return e.status;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
