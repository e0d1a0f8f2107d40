// libFuzzer target: arbitrary code (and a little arbitrary data) run by the interpreter
// loop under an instruction budget, and run again one instruction at a time through the
// handlers, the way the loop's reference path does. Both runs must end the same way
// with the same memory, screen and registers.
//
// The outside world is the harness's: the console is a screen in memory whose keys come
// from the input, the shell finds no command, a pause takes no time, the card behind the
// virtual reader ports is the stand-in card in this process, and files are made in a
// private folder that is emptied before each run. The executor itself runs unchanged.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "../unit/card_test_reader.h"
#include "../unit/support/TestMachine.h"
#include "FuzzSupport.h"
#include "card/ReaderManager.h"
#include "card/ReaderFactories.h"
#include "console/Console.h"
#include "crypto/RandomGenerator.h"
#include "platform/Shell.h"
#include "vm/OpcodeTable.h"
#include "vm/PCodeBudget.h"

namespace tessaline {

// The shell of the harness's world has no commands, its bell makes no sound, and a pause
// is over at once (a program may ask for days).
ShellResult runShellCommand(const char*) { return ShellResult::notFound; }
void ringTerminalBell() {}
void pauseMilliseconds(int32_t) {}

namespace {

// A screen in memory; the keys are the input's, and when they run out a program that
// waits for one ends, as it does on a transcript.
class FuzzConsole : public Console {
public:
    explicit FuzzConsole(std::deque<uint16_t> keys) : keys(std::move(keys)) { allocateImage(80, 25); }
    void pollInput() override {}
    bool waitForKey(uint32_t) override { return !keys.empty(); }
    uint16_t takeKey(uint32_t milliseconds) override
    {
        if (keys.empty()) {
            if (milliseconds == infiniteWait) throw FatalError("No key left");
            return 0;
        }
        const uint16_t key = keys.front();
        keys.pop_front();
        return key;
    }
    void refresh() override {}
    void setCursor(int x, int y) override
    {
        cursorX = x;
        cursorY = y;
    }
    std::string image() const { return std::string(cellBuffer.begin(), cellBuffer.end()); }

private:
    std::deque<uint16_t> keys;
};

// The card in the virtual reader, fresh for each run.
TessalineCard* currentCard = nullptr;

std::unique_ptr<ProcessorCardReader> makeHarnessReader(int) { return std::make_unique<TestCardReader>(*currentCard); }

using Handler = void (TerminalMachine::*)();
constexpr Handler handlers[128] = {
#define OP(code, mnemonic, length, kind, path) &TerminalMachine::op_##mnemonic,
#include "vm/opcodes.def"
#undef OP
};

// Calls whose results depend on the clock (dates, time-seeded randomness, file times).
bool readsTheClock(uint8_t call) { return call == 78 || call == 133 || call == 192 || call == 194; }

struct World {
    bool overflowCheck;
    Bytes scratch;
    uint16_t errorHandler;
    std::deque<uint16_t> keys;
    Bytes code;
};

struct Outcome {
    std::string end;
    bool clockRead = false;
};

std::string messageOf(const char* format, int a, int b = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Any other exception ends the run as the executor ends it: out of memory, or an uncaught
// exception (a library leaves a big-number failure, such as an RSA prime of 0, to it).
std::string otherException()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (...) {
        return "uncaught exception";
    }
}

// The loop's semantics, one handler call per instruction: the fit check, the frame
// check, file errors into FileError, the error trap and the cursor.
Outcome stepByStep(TestMachine& m, unsigned long long budget)
{
    Outcome outcome;
    const uint16_t cursorAddress = uint16_t(m.ramStart + SysVar::CursorX);
    uint16_t cursorSnapshot = m.readWordAt(cursorAddress);
    auto syncCursor = [&] {
        const uint16_t cursor = m.readWordAt(cursorAddress);
        if (cursor != cursorSnapshot) {
            cursorSnapshot = cursor;
            m.services->console->setCursor((cursor >> 8) - 1, (cursor & 0xFF) - 1);
        }
    };
    for (unsigned long long steps = 0;; ++steps) {
        try {
            // The budget first: the loop spends it on an instruction before it finds that
            // the instruction does not fit.
            if (steps == budget) {
                outcome.end = pcodeBudgetSpent;
                return outcome;
            }
            const uint8_t opcode = m.codeMemory[m.pc];
            const uint32_t end = uint32_t(m.pc) + opcodeLength[opcode];
            if (end > m.codeSize) TerminalMachine::outsideProgram(m.pc);
            if (opcode == 0x06 && readsTheClock(m.codeMemory[m.pc + 1])) outcome.clockRead = true;
            m.nextPc = uint16_t(end);
            if (opcode < 0x80)
                (m.*handlers[opcode])();
            else
                m.compactFrameOp(opcode);
            if (m.fp != 0) {
                const uint16_t boundary = m.readWordAt(uint16_t(m.fp - 2));
                if (m.fp > boundary)
                    throw FatalError("Internal error: Frame boundary corruption in Terminal program at PC=%04X", m.pc);
                if (boundary > m.sp)
                    throw FatalError("Internal error: Frame boundary violation in Terminal program at PC=%04X", m.pc);
            }
            syncCursor();
            m.pc = m.nextPc;
            continue;
        } catch (const FileException& e) {
            if (m.sysByte(SysVar::FileError) == 0) m.setSysByte(SysVar::FileError, e.code);
        } catch (const ExecutionException& e) {
            if (e.code == ExecutionException::endOfProgram) {
                outcome.end = "end";
                return outcome;
            }
            if (e.code != ExecutionException::pcodeError) {
                outcome.end = messageOf("execution exception %d", e.code);
                return outcome;
            }
            const uint8_t error = m.sysByte(SysVar::PCodeError);
            if (error == pcPCodeDisabled || !m.trapError()) {
                outcome.end = messageOf("PCode error %d at PC=%04X", error, m.pc);
                return outcome;
            }
        } catch (const FatalError& e) {
            outcome.end = e.what();
            return outcome;
        } catch (...) {
            outcome.end = otherException();
            return outcome;
        }
        syncCursor();
        m.pc = m.nextPc;
    }
}

std::string looped(TestMachine& m, unsigned long long budget)
{
    pcodeBudget = budget;
    try {
        m.run();
    } catch (const FatalError& e) {
        return e.what();
    } catch (const ExecutionException& e) {
        return messageOf("execution exception %d", e.code);
    } catch (...) {
        return otherException();
    }
    return "end";
}

// The memory of the machine that ran last, for the next one.
TestMachine::Memory spareMemory;

// One machine of the world, with its console and card, run one way or the other.
struct Run {
    explicit Run(const World& world) : console(world.keys)
    {
        fuzz::clearWorkFolder();
        card.setFileRoot(fuzz::workFolder() / "card");
        currentCard = &card;
        machine = std::make_unique<TestMachine>(std::move(spareMemory));
        ReaderFactories readers;
        readers.makeVirtualReader = makeHarnessReader;
        machine->attached.useReaders(readers);
        machine->setCode(world.code);
        machine->overflowCheck = world.overflowCheck;
        machine->services->console = &console;
        std::copy(world.scratch.begin(), world.scratch.end(), machine->dataMemory + 0x0200);
        machine->setSysWord(SysVar::ErrorHandler, world.errorHandler);
        randomGenerator().seedRandom(nullptr, 0);
    }
    ~Run()
    {
        spareMemory = machine->takeMemory();
        machine.reset();
        currentCard = nullptr;
    }
    FuzzConsole console;
    TessalineCard card;
    std::unique_ptr<TestMachine> machine;
};

constexpr unsigned long long budget = 5000;

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::enterWorkFolder(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    World world;
    const uint8_t flags = input.byte();
    world.overflowCheck = flags & 1;
    if (flags & 2) world.scratch = input.piece(64);
    world.errorHandler = (flags & 4) ? input.word() : 0;
    for (int n = (flags >> 3) & 7; n > 0; --n) world.keys.push_back(input.word() & 0x0FFF);
    world.code = input.rest();
    if (world.code.empty()) return -1;

    Outcome expected;
    // Memory, screen and registers of each run, kept from input to input: fresh pages from
    // the system for every run would cost more than the run.
    static std::string reference, loop;
    reference.clear();
    loop.clear();
    {
        Run run(world);
        expected = stepByStep(*run.machine, budget);
        reference.assign(reinterpret_cast<const char*>(run.machine->dataMemory), TerminalMachine::dataSize);
        reference += run.console.image();
        if (expected.end == "end") reference += messageOf("sp %04X fp %04X", run.machine->sp, run.machine->fp);
    }
    {
        Run run(world);
        const std::string end = looped(*run.machine, budget);
        // The two runs read the clock at different times: after a program has read it, what
        // it does may differ (an array sized by the time, say), so such a run is not compared.
        if (expected.clockRead) return 0;
        if (end != expected.end) {
            std::fprintf(stderr, "the loop ended with \"%s\", the handlers with \"%s\"\n", end.c_str(),
                         expected.end.c_str());
            std::abort();
        }
        // A budget spent halfway through a pair that runs as one leaves the memory between
        // the two; only a finished run is compared byte for byte.
        if (end == pcodeBudgetSpent) return 0;
        loop.assign(reinterpret_cast<const char*>(run.machine->dataMemory), TerminalMachine::dataSize);
        loop += run.console.image();
        if (end == "end") loop += messageOf("sp %04X fp %04X", run.machine->sp, run.machine->fp);
    }
    if (loop != reference) {
        size_t at = 0;
        while (at < loop.size() && loop[at] == reference[at]) ++at;
        std::fprintf(stderr, "the loop and the handlers differ at byte %zu (memory, then screen, then registers)\n",
                     at);
        std::abort();
    }
    return 0;
}
