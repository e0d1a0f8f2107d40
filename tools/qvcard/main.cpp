// qvcard, the stand-in debugger: simulates Tessaline cards behind the virtual reader
// ports 201-204 for qvrun on the same machine, one card and one thread per port.
#include "debuglink/SimulatedReader.h"
#include "platform/Exceptions.h"
#include "sim/CardKeyFile.h"
#include "tools/qvcard/CardSlot.h"
#include "tools/qvcard/MessageLog.h"
#include "tools/qvcard/PcscCard.h"
#include "tools/qvcard/SerialMode.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline {

namespace {

const char usage[] =
    "usage: qvcard [options]\n"
    "  --port N           serve virtual reader port N (201-204); may be repeated; default 201\n"
    "  --protocol 0|1     the card's first protocol, T=0 or T=1 (default 0; with --atr\n"
    "                     the first protocol that answer names)\n"
    "  --offer-t1         a T=0 card that also names T=1, so that a PTS moves it there\n"
    "  --ta1 XX           TA1 of the answer-to-reset (FI and DI), in hexadecimal\n"
    "  --ifsc N           T=1 information field size of the card (1-254, default 32)\n"
    "  --historical TEXT  historical bytes of the answer-to-reset (default \"Tessaline\")\n"
    "  --atr HEX          answer every reset with these bytes instead (\"3B 00\" or \"3B00\");\n"
    "                     the card speaks the protocols and IFSC this answer names\n"
    "  --keys FILE        the card's key file (DECLARE KEY / DECLARE POLYNOMIALS)\n"
    "  --files DIR        folder that holds the card's files (made when missing)\n"
    "  --log FILE         log every message (\"-\": standard error)\n"
    "  --no-card          start with the card pulled out\n"
    "  --pull-after N     answer N commands, then the card is pulled out\n"
    "  --insert-after MS  a card pulled out (or --no-card) goes back in after MS milliseconds\n"
    "  --pause-after N    answer N commands, then hold the next one unanswered until ended\n"
    "  --pcsc [HOST:PORT] be a card in a PC/SC reader through pcscd's virtual reader driver\n"
    "                     (vpcd, default 127.0.0.1:35963); may be repeated, one card each;\n"
    "                     without --port no virtual reader port is served\n"
    "  --answer-size N    with --pcsc: answer every command with N bytes (0-65535), for tests\n"
    "Ends on SIGINT, SIGTERM or SIGHUP, giving its ports back.\n";

// Shared by the signal handler and every serving thread. A thread that fails sets it too, so one
// failure ends the whole run.
std::atomic<bool> stopping{false};

// Runs as a signal handler, so it does no more than store to the atomic; the clean-up is left to
// main after the threads have seen the flag.
void stop(int) { stopping = true; }

struct Options {
    std::vector<int> ports;
    CardAtrSettings atr;
    std::string keyFile;
    std::string fileFolder;
    std::string logPath;
    SlotSettings slot;
    std::vector<PcscCardSettings> pcscCards;
    std::optional<unsigned> answerSize;
    bool protocolGiven = false, offerT1Given = false, ifscGiven = false;
};

// Ends the process with status 2, which marks a bad command line or a failed start; a failure
// while serving gives status 1 from main instead.
[[noreturn]] void fail(const std::string& text)
{
    fprintf(stderr, "qvcard: %s\n", text.c_str());
    exit(2);
}

// The whole text must be a number: an empty text or trailing characters are refused. A value too
// big for strtoul comes back as the largest unsigned long and so fails the test against high. With
// base 16 the text "11" gives 17.
unsigned number(const char* text, const char* option, unsigned low, unsigned high, int base = 10)
{
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, base);
    if (!*text || *end || value < low || value > high) fail(std::string("bad value for ") + option + ": " + text);
    return unsigned(value);
}

// Blanks and colons are dropped wherever they stand, so "3B 00", "3B:00" and "3B00" all give the
// two bytes 3B and 00.
Bytes hexText(const char* text)
{
    Bytes bytes;
    std::string digits;
    for (const char* c = text; *c; ++c) {
        if (isxdigit(static_cast<unsigned char>(*c)))
            digits += *c;
        else if (*c != ' ' && *c != ':')
            fail(std::string("bad hexadecimal bytes: ") + text);
    }
    // Two digits make a byte, so 66 digits are 33 bytes, the longest answer-to-reset that ISO
    // 7816-3 allows. The even count also lets the loop below take whole pairs.
    if (digits.empty() || digits.size() % 2 || digits.size() > 66)
        fail(std::string("the answer-to-reset needs 1 to 33 whole bytes: ") + text);
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A card given an answer-to-reset speaks what it names: its first protocol, T=1 as well
// when named (for a PTS), and its IFSC. An option that says otherwise is refused.
void followAtr(Options& o)
{
    const AtrProtocols named = atrProtocols(*o.slot.atr);
    const bool first01 = named.first <= 1;
    if (o.protocolGiven && first01 && o.atr.t1 != (named.first == 1))
        fail("--protocol " + std::to_string(o.atr.t1 ? 1 : 0) +
             " does not agree with --atr, whose first protocol is T=" + std::to_string(named.first));
    if (o.offerT1Given && !named.t1) fail("--offer-t1 does not agree with --atr, which does not name T=1");
    if (o.ifscGiven && named.ifsc && *named.ifsc != o.atr.ifsc)
        fail("--ifsc " + std::to_string(o.atr.ifsc) + " does not agree with --atr, whose IFSC is " +
             std::to_string(*named.ifsc));
    if (!o.protocolGiven && first01) o.atr.t1 = named.first == 1;
    o.atr.offerT1 = !o.atr.t1 && named.t1;
    if (named.ifsc && *named.ifsc >= 1 && *named.ifsc <= 254) o.atr.ifsc = *named.ifsc;
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(usage, stdout);
            exit(0);
        }
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value for " + option);
            return argv[++i];
        };
        if (option == "--port") {
            const int port = int(number(value(), "--port", 201, 204));
            if (std::find(o.ports.begin(), o.ports.end(), port) != o.ports.end())
                fail("port " + std::to_string(port) + " named twice");
            o.ports.push_back(port);
        } else if (option == "--protocol") {
            o.atr.t1 = number(value(), "--protocol", 0, 1) == 1;
            o.protocolGiven = true;
        } else if (option == "--offer-t1") {
            o.atr.offerT1 = true;
            o.offerT1Given = true;
        } else if (option == "--ta1")
            o.atr.ta1 = uint8_t(number(value(), "--ta1", 0, 255, 16));
        else if (option == "--ifsc") {
            o.atr.ifsc = uint8_t(number(value(), "--ifsc", 1, 254));
            o.ifscGiven = true;
        } else if (option == "--historical")
            o.atr.historical = value();
        else if (option == "--atr")
            o.slot.atr = hexText(value());
        else if (option == "--keys")
            o.keyFile = value();
        else if (option == "--files")
            o.fileFolder = value();
        else if (option == "--log")
            o.logPath = value();
        else if (option == "--no-card")
            o.slot.noCard = true;
        else if (option == "--pull-after")
            o.slot.pullAfter = number(value(), "--pull-after", 0, 1000000000);
        else if (option == "--insert-after")
            o.slot.insertAfter = number(value(), "--insert-after", 0, 1000000000);
        else if (option == "--pause-after")
            o.slot.pauseAfter = number(value(), "--pause-after", 0, 1000000000);
        else if (option == "--pcsc") {
            PcscCardSettings card;
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0 && !parsePcscEndpoint(argv[++i], card))
                fail(std::string("bad value for --pcsc (HOST:PORT): ") + argv[i]);
            o.pcscCards.push_back(card);
        } else if (option == "--answer-size")
            o.answerSize = number(value(), "--answer-size", 0, 65535);
        else
            fail("unknown option " + option + "\n" + usage);
    }
    if (o.slot.atr) followAtr(o);
    for (PcscCardSettings& card : o.pcscCards) card.answerSize = o.answerSize;
    if (o.ports.empty() && o.pcscCards.empty()) o.ports.push_back(201);
    return o;
}

// One port: its card, the simulated reader that holds the port, and the serving loop.
struct Port {
    // The slot is built on the card and the reader on the slot. Members are destroyed in reverse
    // order, so the reader goes first and the card last; keep this order of declaration.
    TessalineCard card;
    std::unique_ptr<CardSlot> slot;
    std::unique_ptr<SimulatedReader> reader;
};

// Thread body for one port. It looks at stopping between calls of serveOne, so a stop takes effect
// when the current call returns. The catch is needed because an exception that leaves a thread
// function ends the process at once.
void serve(Port& port, MessageLog& log, std::atomic<int>& failures)
{
    try {
        while (!stopping) port.reader->serveOne(100);
    } catch (const std::exception& e) {
        log.note(std::string("qvcard: ") + e.what());
        fprintf(stderr, "qvcard: %s\n", e.what());
        // The count makes main return 1, and the flag brings the other threads to their end.
        ++failures;
        stopping = true;
    }
}

// One card in a vpcd reader. The run ends with the last card: a pulled card leaves.
void servePcsc(TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings, MessageLog& log,
               std::atomic<int>& failures)
{
    // No loop here: servePcscCard is given the stop flag itself. When it returns normally the flag
    // stays as it was, so the other cards and ports go on.
    try {
        servePcscCard(card, slot, settings, log, stopping);
    } catch (const std::exception& e) {
        log.note(std::string("qvcard: ") + e.what());
        fprintf(stderr, "qvcard: %s\n", e.what());
        ++failures;
        stopping = true;
    }
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    // Must come before parse, which knows no --serial option and would refuse it.
    if (wantsSerialMode(argc, argv)) return serveSerialMode(argc, argv);
    const Options options = parse(argc, argv);
    CardKeys keys;
    if (!options.keyFile.empty()) {
        const std::string error = readCardKeyFile(options.keyFile, keys);
        if (!error.empty()) fail(options.keyFile + ": " + error);
    }
    // Opened before any port is taken, so an unwritable log ends the start early. It is declared
    // before ports, and so outlives the callbacks below that refer to it.
    MessageLog log(options.logPath);
    if (!log.usable()) fail("cannot write the log " + options.logPath);

    // The zeroed flags leave out SA_RESTART, so a signal can interrupt a blocking system call
    // instead of having it resumed. The handlers are in place before the threads start: a signal
    // during the set-up is kept in stopping, and the serve loops then end at once.
    struct sigaction action = {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    // All ports are built before the first thread starts, so a failure on the last one ends the
    // program with nothing being served. The pointers keep each Port at a fixed address while the
    // vector grows.
    std::vector<std::unique_ptr<Port>> ports;
    try {
        for (int number : options.ports) {
            auto port = std::make_unique<Port>();
            port->card.atrSettings = options.atr;
            port->card.keys = keys;
            // Every card gets the same folder, the PC/SC cards below included.
            if (!options.fileFolder.empty()) port->card.setFileRoot(options.fileFolder);
            port->slot = std::make_unique<CardSlot>(port->card, options.slot, stopping);
            // The port number is captured by value because the loop variable is gone by the time a
            // pause is reported.
            port->slot->onPause = [&log, number] { log.note("COM" + std::to_string(number) + " paused"); };
            port->reader = std::make_unique<SimulatedReader>(number, *port->slot);
            port->reader->observer = [&log](const LinkMessage& m) { log.message(m); };
            ports.push_back(std::move(port));
        }
    } catch (const LinkError& e) {
        fail(e.what());
    } catch (const FatalError& e) {
        fail(e.what());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    for (const auto& port : ports) log.note("qvcard: serving COM" + std::to_string(port->reader->port));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // std::thread copies its arguments, and a Port cannot be copied; std::ref passes the shared
    // objects themselves.
    for (auto& port : ports) threads.emplace_back(serve, std::ref(*port), std::ref(log), std::ref(failures));
    // Held by pointer because the threads keep references to the cards while later cards are still
    // being added.
    std::vector<std::unique_ptr<TessalineCard>> pcscCards;
    for (const PcscCardSettings& settings : options.pcscCards) {
        pcscCards.push_back(std::make_unique<TessalineCard>());
        TessalineCard& card = *pcscCards.back();
        card.atrSettings = options.atr;
        card.keys = keys;
        if (!options.fileFolder.empty()) card.setFileRoot(options.fileFolder);
        // The settings are passed by reference to elements of options, which is const and lives
        // until main returns.
        threads.emplace_back(servePcsc, std::ref(card), std::cref(options.slot), std::cref(settings), std::ref(log),
                             std::ref(failures));
    }
    // The threads use the ports, the cards and the log, so all of them must have ended before
    // anything is destroyed.
    for (std::thread& t : threads) t.join();
    // Destroys the readers here rather than at the return, so that the closing line is logged
    // after the ports are gone.
    ports.clear();
    log.note("qvcard: ended");
    return failures ? 1 : 0;
}
