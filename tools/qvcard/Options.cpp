/*
 * Turns the command line into one Options value, reads the key file and applies both to a card,
 * and keeps the flag that ends the program on a signal. Parsing makes two passes, because the mode
 * decides which options are allowed and where some of them are stored; values that depend on
 * several options are settled after the second pass. Bad input goes to fail, which ends the
 * process, so the code after a failed check relies on never being reached. The signal handler and
 * stopping() share one atomic flag.
 */
#include "tools/qvcard/Options.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaline {

namespace {

// Printed to standard output for --help and appended to several error messages. The ranges and
// mode limits named here are enforced separately in parseOptions, so a change to one needs the
// same change in the other.
const char usage[] =
    "usage: qvcard [--port N]... [--pcsc [HOST:PORT]]... [options]\n"
    "       qvcard --serial PATH --model NAME [options]\n"
    "       qvcard --help | --version\n"
    "Modes (--port and --pcsc may be given together; --serial goes alone):\n"
    "  --port N           serve virtual reader port N (201-204); may be repeated; default 201\n"
    "  --pcsc [HOST:PORT] be a card in a PC/SC reader through pcscd's virtual reader driver\n"
    "                     (vpcd, default 127.0.0.1:35963); may be repeated, one card each;\n"
    "                     without --port no virtual reader port is served\n"
    "  --serial PATH      a serial reader device: make a pseudo-terminal and link it at PATH\n"
    "                     (or serve the terminal PATH)\n"
    "  --model NAME       with --serial: Pellan, EM-Marin, Kestrel or GemCore\n"
    "                     A pseudo-terminal has no modem lines: set COM<n>Model for any\n"
    "                     model but Kestrel.\n"
    "The card, in every mode:\n"
    "  --protocol 0|1     the card's first protocol, T=0 or T=1 (default 0; with --atr\n"
    "                     the first protocol that answer names)\n"
    "  --offer-t1         a T=0 card that also names T=1, so that a PTS moves it there\n"
    "  --ta1 XX           TA1 of the answer-to-reset (FI and DI), in hexadecimal\n"
    "  --historical TEXT  historical bytes of the answer-to-reset (default \"Tessaline\")\n"
    "  --keys FILE        the card's key file (DECLARE KEY / DECLARE POLYNOMIALS)\n"
    "  --files DIR        folder that holds the card's files (made when missing)\n"
    "  --log FILE         log every message or frame (\"-\": standard error)\n"
    "  --no-card          start with the card pulled out\n"
    "The card, with --port or --pcsc:\n"
    "  --atr HEX          answer every reset with these bytes instead (\"3B 00\" or \"3B00\");\n"
    "                     the card speaks the protocols and IFSC this answer names\n"
    "  --ifsc N           T=1 information field size of the card (1-254, default 32)\n"
    "Test options (faults and odd cards, for tests of the executor):\n"
    "  --pull-after N     answer N card commands, then the card is pulled out (a serial\n"
    "                     device's during the next)\n"
    "  --insert-after MS  without --serial: a card pulled out (or --no-card) goes back in\n"
    "                     after MS milliseconds\n"
    "  --pause-after N    without --serial: answer N commands, then hold the next one\n"
    "                     unanswered until ended\n"
    "  --answer-size N    with --pcsc: answer every command with N bytes (0-65535)\n"
    "  --answer-delay MS  with --serial: every answer starts MS milliseconds late\n"
    "  --silent           with --serial: take everything, answer nothing\n"
    "  --bad-check N      with --serial: the next N answers carry a wrong check byte\n"
    "                     (Kestrel, GemCore)\n"
    "Ends on SIGINT, SIGTERM or SIGHUP, giving its ports back and removing its link.\n";

// Both limits are inclusive. The option name serves only the error message.
unsigned number(const char* text, const std::string& option, unsigned low, unsigned high, int base = 10)
{
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, base);
    // An empty text and trailing characters such as "12x" are refused here, since strtoul alone
    // would accept both. The range is checked on the unsigned long, before the narrowing below; an
    // overflowing number comes back as ULONG_MAX and so fails the upper limit.
    if (!*text || *end || value < low || value > high) fail("bad value for " + option + ": " + text);
    return unsigned(value);
}

// Spaces and colons are dropped before the digits are paired, so "3B 00", "3B:00" and "3B00" all
// give the two bytes 0x3B 0x00.
Bytes hexBytes(const char* text)
{
    Bytes bytes;
    std::string digits;
    for (const char* c = text; *c; ++c) {
        // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII
        // byte can be.
        if (isxdigit(static_cast<unsigned char>(*c)))
            digits += *c;
        else if (*c != ' ' && *c != ':')
            fail(std::string("bad hexadecimal bytes: ") + text);
    }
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
    // The caller must have checked that slot.atr is set. The checks below compare the options as
    // typed, so they have to run before the assignments at the end overwrite those settings.
    const AtrProtocols named = atrProtocols(*o.slot.atr);
    // An answer whose first protocol is neither T=0 nor T=1 cannot decide the card's protocol:
    // --protocol or the default then stands.
    const bool first01 = named.first <= 1;
    if (o.protocolGiven && first01 && o.atr.t1 != (named.first == 1))
        fail("--protocol " + std::to_string(o.atr.t1 ? 1 : 0) +
             " does not agree with --atr, whose first protocol is T=" + std::to_string(named.first));
    if (o.offerT1Given && !named.t1) fail("--offer-t1 does not agree with --atr, which does not name T=1");
    if (o.ifscGiven && named.ifsc && *named.ifsc != o.atr.ifsc)
        fail("--ifsc " + std::to_string(o.atr.ifsc) + " does not agree with --atr, whose IFSC is " +
             std::to_string(*named.ifsc));
    if (!o.protocolGiven && first01) o.atr.t1 = named.first == 1;
    // T=1 counts as an extra offer only for a card that starts in T=0. An answer naming T=0 first
    // and then T=1, without --protocol, gives t1 false and offerT1 true; one naming T=1 first
    // gives t1 true and offerT1 false.
    o.atr.offerT1 = !o.atr.t1 && named.t1;
    // An IFSC outside 1 to 254 is not taken over, so the earlier setting stays, within the range
    // --ifsc accepts.
    if (named.ifsc && *named.ifsc >= 1 && *named.ifsc <= 254) o.atr.ifsc = *named.ifsc;
}

std::atomic<bool> stopFlag{false};

// Does no more than set the atomic flag, because a signal handler may not safely allocate, lock or
// print.
void stop(int) { stopFlag = true; }

}  // namespace

// Does not return. Callers depend on that: they go on to use values which would be invalid after a
// failed check.
void fail(const std::string& text)
{
    fprintf(stderr, "qvcard: %s\n", text.c_str());
    exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    // The mode must be known before the main pass, so that options may come in any order:
    // "--pull-after 3 --serial PATH" still stores 3 in faults and not in slot.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--serial") == 0) o.serial = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(usage, stdout);
            exit(0);
        }
        if (option == "--version") {
            printf("qvcard %s\n", QV_VERSION);
            exit(0);
        }
        // Advances the loop's own index, so the value is not read as an option next. Call it once
        // per value.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value for " + option);
            return argv[++i];
        };
        // An option of one mode only, given in the other.
        auto forMode = [&](bool serial) {
            if (o.serial != serial)
                fail(option + (serial ? " goes with --serial only" : " does not go with --serial") + "\n" + usage);
        };
        if (option == "--protocol") {
            o.atr.t1 = number(value(), option, 0, 1) == 1;
            o.protocolGiven = true;
        } else if (option == "--offer-t1") {
            o.atr.offerT1 = true;
            o.offerT1Given = true;
        } else if (option == "--ta1")
            o.atr.ta1 = uint8_t(number(value(), option, 0, 255, 16));
        else if (option == "--historical")
            o.atr.historical = value();
        else if (option == "--keys")
            o.keyFile = value();
        else if (option == "--files")
            o.fileFolder = value();
        else if (option == "--log")
            o.logPath = value();
        else if (option == "--no-card")
            o.slot.noCard = true;
        else if (option == "--pull-after")
            (o.serial ? o.faults.pullAfter : o.slot.pullAfter) = number(value(), option, 0, 1000000000);
        else if (option == "--port") {
            forMode(false);
            const int port = int(number(value(), option, 201, 204));
            if (std::find(o.ports.begin(), o.ports.end(), port) != o.ports.end())
                fail("port " + std::to_string(port) + " named twice");
            o.ports.push_back(port);
        } else if (option == "--ifsc") {
            forMode(false);
            o.atr.ifsc = uint8_t(number(value(), option, 1, 254));
            o.ifscGiven = true;
        } else if (option == "--atr") {
            forMode(false);
            o.slot.atr = hexBytes(value());
        } else if (option == "--insert-after") {
            forMode(false);
            o.slot.insertAfter = number(value(), option, 0, 1000000000);
        } else if (option == "--pause-after") {
            forMode(false);
            o.slot.pauseAfter = number(value(), option, 0, 1000000000);
        } else if (option == "--pcsc") {
            forMode(false);
            PcscCardSettings card;
            // The endpoint is optional: a following argument that starts with "--" is left for the
            // next round, and the card keeps its default settings. The index moves on before
            // parsing, so argv[i] in the message is the refused text.
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0 && !parsePcscEndpoint(argv[++i], card))
                fail(std::string("bad value for --pcsc (HOST:PORT): ") + argv[i]);
            o.pcscCards.push_back(card);
        } else if (option == "--answer-size") {
            forMode(false);
            o.answerSize = number(value(), option, 0, 65535);
        } else if (option == "--serial")
            o.path = value();
        else if (option == "--model") {
            forMode(true);
            o.model = value();
        } else if (option == "--answer-delay") {
            forMode(true);
            o.faults.answerDelayMs = number(value(), option, 0, 600000);
        } else if (option == "--silent") {
            forMode(true);
            o.faults.silent = true;
        } else if (option == "--bad-check") {
            forMode(true);
            o.faults.spoilCheck = number(value(), option, 0, 1000000);
        } else
            fail("unknown option " + option + "\n" + usage);
    }
    if (o.serial) {
        if (o.path.empty() || o.model.empty()) fail(std::string("--serial needs a path and --model a name\n") + usage);
        return o;
    }
    // Waits until the loop is over, since --protocol, --offer-t1 or --ifsc may follow --atr.
    if (o.slot.atr) followAtr(o);
    // One answer size holds for all PC/SC cards, including those named before --answer-size.
    for (PcscCardSettings& card : o.pcscCards) card.answerSize = o.answerSize;
    // Port 201 is the default only when no --pcsc was given either; "qvcard --pcsc" alone leaves
    // the port list empty.
    if (o.ports.empty() && o.pcscCards.empty()) o.ports.push_back(201);
    return o;
}

CardKeys readKeys(const Options& options)
{
    CardKeys keys;
    if (!options.keyFile.empty()) {
        // An empty string from the reader means success; any other text is the reason and ends the
        // program. Without a key file the default-constructed keys are returned.
        const std::string error = readCardKeyFile(options.keyFile, keys);
        if (!error.empty()) fail(options.keyFile + ": " + error);
    }
    return keys;
}

void setUpCard(TessalineCard& card, const Options& options, const CardKeys& keys)
{
    card.atrSettings = options.atr;
    card.keys = keys;
    if (!options.fileFolder.empty()) card.setFileRoot(options.fileFolder);
}

// Hands out the flag itself, not a copy, so a holder of the reference sees a later signal.
// CardSlot polls a flag of this kind while it holds a command.
std::atomic<bool>& stopping() { return stopFlag; }

void endOnSignals()
{
    // Zeroed flags leave SA_RESTART off, so a blocking call such as read can end with EINTR
    // instead of resuming, which gives its caller a chance to look at the flag.
    struct sigaction action = {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

}  // namespace tessaline
