#include "tools/qvtool/CardCommand.h"

#include "card/CardIoObserver.h"
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "card/pcsc/PcscReader.h"
#include "crypto/EncryptionParameters.h"
#include "platform/Exceptions.h"
#include "platform/StatusWordMeanings.h"
#include "platform/StatusWords.h"
#include "services/KeyFileReader.h"
#include "services/ReaderMakers.h"
#include "services/TraceLog.h"
#include "tools/qvtool/AtrText.h"
#include "tools/qvtool/Files.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace tessaline::qvtool {

const char cardUsageText[] =
    "usage: qvtool card list [--watch] [--trace FILE]\n"
    "       qvtool card atr PORT | --atr HEX\n"
    "       qvtool card send PORT [OPTIONS] APDU|reset...\n"
    "       qvtool card script PORT [OPTIONS] FILE|-\n"
    "PORT: 1-4 (COM1-COM4), 100-199 (PC/SC, 100 the default reader), 201-204 (virtual)\n"
    "script lines: an APDU in hexadecimal (blanks allowed), reset, # comment, exit,\n"
    "              session ALGORITHM KEY [--keys FILE], endsession\n"
    "              ALGORITHM: auto, des, 3des, des-crc, 3des-crc, aes, lfsr or a code in hex\n"
    "options: --trace FILE  write the card I/O trace log\n"
    "         --raw         show the card's own status word before the normalisation\n"
    "         --expect SW   every status word must be SW (hex, X for any digit; repeatable)\n"
    "         --keys FILE   the key file of the sessions\n"
    "exit status: 0 every command ran (and gave an expected status word), 2 bad arguments\n"
    "             or files, 3 no reader, 4 no card, 5 a status word not expected,\n"
    "             6 the card or the reader failed\n";

namespace {

struct Options {
    std::string port;
    std::string trace;
    std::string keys;
    std::string atrHex;
    std::vector<std::string> expect;
    std::vector<std::string> items;
    bool raw = false;
    bool watch = false;
};

std::string traceName;
TraceLog traceLog;  // the process's

// The executor's readers, reporting to the trace log when one was asked for.
ReaderFactories cardReaders()
{
    ReaderFactories readers = executorReaders();
    if (!traceName.empty()) readers.observer = &traceLog;
    return readers;
}

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KeyFileParameters : public EncryptionParameters {
public:
    uint8_t* algorithmByte() override { return &algorithm; }
    uint8_t* keyNumberByte() override { return &keyNumber; }
    uint8_t* polynomialA() override { return bigEndian(polyA, contents.polynomialA); }
    uint8_t* polynomialB() override { return bigEndian(polyB, contents.polynomialB); }
    const uint8_t* getKey(uint8_t number, uint8_t& length) override
    {
        const auto& key = contents.keys[number];
        length = key ? uint8_t(key->bytes.size()) : 0;
        return key && !key->bytes.empty() ? key->bytes.data() : nullptr;
    }
    uint8_t keyLength(uint8_t number) override
    {
        return contents.keys[number] ? uint8_t(contents.keys[number]->bytes.size()) : 0;
    }

    KeyFileContents contents;
    uint8_t algorithm = 0, keyNumber = 0;

private:
    static uint8_t* bigEndian(uint8_t* bytes, uint32_t value)
    {
        for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (24 - 8 * i));
        return bytes;
    }
    uint8_t polyA[4] = {}, polyB[4] = {};
};

std::string hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

std::string statusText(uint16_t sw)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", sw >> 8, sw & 0xFF);
    const std::string meaning = statusWordMeaning(sw);
    return meaning.empty() ? text : std::string(text) + " (" + meaning + ")";
}

// A failure's words: a PC/SC port whose service is not running says so before the
// status word the executor gives for it.
std::string failureText(int port, uint16_t sw)
{
    if (isPcscPort(port) && sw == swNoCardReader && pcscServiceAbsent())
        return "the PC/SC service is not running: " + statusText(sw);
    return statusText(sw);
}

int exitStatusOf(uint16_t sw)
{
    switch (sw) {
    case swNoCardReader:
    case swInvalidComPort:
    case swNoPcscDriver:
    case swComPortBusy:
    case swPcscReaderBusy: return cardNoReader;
    case swNoCardInReader:
    case swCardPulled: return cardNoCard;
    default: return cardFailed;
    }
}

int parsePort(const std::string& text)
{
    std::string digits = text;
    if (digits.size() == 4 && (digits.rfind("COM", 0) == 0 || digits.rfind("com", 0) == 0)) digits = digits.substr(3);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("not a port: " + text);
    const int port = std::stoi(digits);
    if (!isSerialPort(port) && !isPcscPort(port) && !isVirtualPort(port))
        throw UsageError("not a port: " + text + " (1-4, 100-199 or 201-204)");
    return port;
}

std::string portLabel(int port)
{
    if (isSerialPort(port)) return "port " + std::to_string(port) + " (COM" + std::to_string(port) + ")";
    if (isPcscPort(port)) return "port " + std::to_string(port) + " (PC/SC)";
    return "port " + std::to_string(port) + " (virtual)";
}

// One reader's line of the list: its name, the card's state and, when asked, its ATR
// (which takes a reset).
std::string describeReader(ProcessorCardReaderManager& manager, int port, bool reset)
{
    std::string line = portLabel(port) + ": ";
    try {
        ProcessorCardReader& reader = manager.getReader(port);
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for the insert
        // of a literal before a temporary string.
        line += '"';
        line.append(reinterpret_cast<const char*>(reader.name), reader.nameLength);
        line += "\": ";
        try {
            reader.CardStatus();
            if (!reset) {
                line += "card present";
            } else {
                reader.ResetCard();
                line += "card present, ATR " + hex(reader.atr, reader.atrLength);
            }
        } catch (const CommsException& e) {
            line += e.statusWord == swNoCardInReader ? "no card" : "card: " + statusText(e.statusWord);
        }
    } catch (const CommsException& e) {
        line += "no reader: " + failureText(port, e.statusWord);
    }
    manager.removeAllReaders();
    return line + "\n";
}

std::string listing(bool reset)
{
    ProcessorCardReaderManager manager(cardReaders());
    std::string out;
    for (int port = 1; port <= 4; ++port) out += describeReader(manager, port, reset);
    try {
        const uint32_t count = listReaders();
        for (uint32_t entry = 0; entry <= count; ++entry) out += describeReader(manager, int(100 + entry), reset);
    } catch (const CommsException& e) {
        out += "PC/SC: " + failureText(100, e.statusWord) + "\n";
    }
    for (int port = 201; port <= 204; ++port) out += describeReader(manager, port, reset);
    return out;
}

// The PC/SC list is made once per process, so each look runs in a child of its own:
// a reader added since the last look is seen.
std::string listingInChild(bool reset)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(fds[0]);
        std::string text;
        try {
            text = listing(reset);
        } catch (const std::exception& e) {
            text = std::string("error: ") + e.what() + "\n";
        }
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

int listCommand(const Options& o)
{
    if (!o.watch) {
        std::fputs(listing(true).c_str(), stdout);
        return std::fflush(stdout) == 0 ? cardOk : cardUsage;
    }
    // Each look without a reset; a change is shown with the ATRs, which takes one.
    std::string last;
    for (;;) {
        const std::string now = listingInChild(false);
        if (now != last) {
            last = now;
            const std::time_t t = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&t));
            std::printf("--- %s\n%s", stamp, listingInChild(true).c_str());
            if (std::fflush(stdout) != 0) return cardUsage;
        }
        poll(nullptr, 0, 300);
    }
}

int atrCommand(const Options& o)
{
    std::vector<uint8_t> atr;
    if (!o.atrHex.empty()) {
        if (!parseHexBytes(o.atrHex, atr)) throw UsageError("not hexadecimal bytes: " + o.atrHex);
    } else {
        if (o.port.empty()) throw UsageError("atr needs a PORT or --atr HEX");
        const int port = parsePort(o.port);
        ProcessorCardReaderManager manager(cardReaders());
        try {
            ProcessorCardReader& reader = manager.getReader(port);
            reader.CardStatus();
            reader.ResetCard();
            atr.assign(reader.atr, reader.atr + reader.atrLength);
        } catch (const CommsException& e) {
            std::printf("! %s\n", failureText(port, e.statusWord).c_str());
            return exitStatusOf(e.statusWord);
        }
    }
    std::fputs(describeAtr(atr).c_str(), stdout);
    return std::fflush(stdout) == 0 ? cardOk : cardUsage;
}

bool expected(const Options& o, uint16_t sw)
{
    if (o.expect.empty()) return true;
    char text[5];
    std::snprintf(text, sizeof text, "%04X", sw);
    for (const std::string& pattern : o.expect) {
        bool match = true;
        for (int i = 0; i < 4; ++i)
            match = match && (pattern[size_t(i)] == 'X' || pattern[size_t(i)] == 'x' ||
                              std::toupper(static_cast<unsigned char>(pattern[size_t(i)])) == text[i]);
        if (match) return true;
    }
    return false;
}

uint8_t algorithmCode(const std::string& name)
{
    static const struct {
        const char* name;
        uint8_t code;
    } names[] = {{"auto", 0x00},     {"des", 0x21}, {"3des", 0x22}, {"des-crc", 0x23},
                 {"3des-crc", 0x24}, {"aes", 0x31}, {"lfsr", 0x11}};
    for (const auto& n : names)
        if (strcasecmp(name.c_str(), n.name) == 0) return n.code;
    std::vector<uint8_t> code;
    std::string digits = name.rfind("0x", 0) == 0 ? name.substr(2) : name;
    if (!parseHexBytes(digits, code) || code.size() != 1) throw UsageError("unknown session algorithm: " + name);
    return code[0];
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

class Session {
public:
    Session(const Options& o, ProcessorCardReader& reader) : options(o), reader(reader) {}

    // Runs one line; false when the script is to stop (exit, or a failure).
    bool run(const std::string& text)
    {
        std::string line = text;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') return true;
        std::vector<std::string> w = words(line);
        if (w[0] == "exit" || w[0] == "quit") return false;
        if (w[0] == "reset") return reset();
        if (w[0] == "session") return startSession(w);
        if (w[0] == "endsession") {
            const uint8_t end[] = {0xC0, 0x12, 0x00, 0x00};
            return send(std::vector<uint8_t>(end, end + 4));
        }
        std::vector<uint8_t> apdu;
        if (!parseHexBytes(line, apdu)) throw UsageError("not a command: " + line);
        if (apdu.size() < 4) throw UsageError("a command APDU has at least 4 bytes: " + line);
        return send(apdu);
    }

    int status = cardOk;

private:
    bool fail(uint16_t sw)
    {
        std::printf("! %s\n", statusText(sw).c_str());
        status = exitStatusOf(sw);
        return false;
    }

    bool reset()
    {
        std::printf("> reset\n");
        try {
            reader.CardStatus();
            reader.ResetCard();
        } catch (const CommsException& e) {
            return fail(e.statusWord);
        }
        std::printf("< ATR %s\n", hex(reader.atr, reader.atrLength).c_str());
        return true;
    }

    bool startSession(const std::vector<std::string>& w)
    {
        std::string keys = options.keys;
        std::vector<std::string> rest;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "--keys" && i + 1 < w.size())
                keys = w[++i];
            else
                rest.push_back(w[i]);
        }
        if (rest.size() != 2) throw UsageError("session ALGORITHM KEY [--keys FILE]");
        const uint8_t code = algorithmCode(rest[0]);
        std::vector<uint8_t> key;
        if (!parseHexBytes(rest[1].size() == 1 ? "0" + rest[1] : rest[1], key) || key.size() != 1)
            throw UsageError("not a key number: " + rest[1]);
        if (!keys.empty()) {
            try {
                readKeyFile(parameters.contents, keys.c_str(), true);
            } catch (const FileException& e) {
                throw UsageError("cannot read the key file " + keys + " (file error " + std::to_string(e.code) + ")");
            }
        }
        // The terminal's random bytes: 8 for AES, else 4; Le asks for the algorithm byte too.
        const size_t randomCount = code == 0x31 ? 8 : 4;
        std::vector<uint8_t> apdu = {0xC0, 0x10, code, key[0], uint8_t(randomCount)};
        std::random_device random;
        for (size_t i = 0; i < randomCount; ++i) apdu.push_back(uint8_t(random()));
        apdu.push_back(uint8_t(code == 0x11 || code == 0x12 ? 4 : randomCount + 1));
        if (!send(apdu)) return false;
        if (parameters.algorithm != 0) std::printf("session open: algorithm %02X\n", parameters.algorithm);
        return true;
    }

    bool send(std::vector<uint8_t> apdu)
    {
        if (apdu.size() > 300) throw UsageError("a command APDU of more than 300 bytes");
        try {
            // Like scriptor, the first command resets a card that has not been.
            reader.CardStatus();
            if (reader.cardState != cardIsReset && !reset()) return false;
        } catch (const CommsException& e) {
            return fail(e.statusWord);
        }
        std::printf("> %s\n", hex(apdu.data(), apdu.size()).c_str());
        uint8_t buffer[300];
        std::memcpy(buffer, apdu.data(), apdu.size());
        uint16_t length = uint16_t(apdu.size());
        uint16_t cardStatus = 0;
        uint16_t sw;
        try {
            reader.exchangeCommand(parameters, buffer, length, sizeof buffer, &cardStatus);
            if (length < 2) throw CommsException(swCardError);
            sw = uint16_t(buffer[length - 2] << 8 | buffer[length - 1]);
            std::string data = hex(buffer, length - 2u);
            std::printf("< %s%s%s", data.c_str(), data.empty() ? "" : " ", statusText(sw).c_str());
            if (options.raw) std::printf(" [card: %02X %02X]", cardStatus >> 8, cardStatus & 0xFF);
            std::printf("\n");
        } catch (const CommsException& e) {
            sw = e.statusWord;
            std::printf("< %s\n", statusText(sw).c_str());
            // A word the executor put in place of an answer: the command did not run,
            // unless that very word was expected.
            if (options.expect.empty() || !expected(options, sw)) {
                status = exitStatusOf(sw);
                return false;
            }
        }
        if (!expected(options, sw)) {
            std::printf("! status word %04X not expected\n", sw);
            status = cardUnexpected;
            return false;
        }
        if (parameters.algorithm == 0 && apdu[0] == 0xC0 && apdu[1] == 0x12 && sw == swCommandOK)
            std::printf("session closed\n");
        return true;
    }

    const Options& options;
    ProcessorCardReader& reader;
    KeyFileParameters parameters;
};

int exchangeCommands(const Options& o, const std::vector<std::string>& lines)
{
    if (o.port.empty()) throw UsageError("no PORT given");
    const int port = parsePort(o.port);
    for (const std::string& pattern : o.expect) {
        if (pattern.size() != 4 || pattern.find_first_not_of("0123456789abcdefABCDEFxX") != std::string::npos)
            throw UsageError("--expect takes a status word of 4 hex digits (X for any): " + pattern);
    }
    ProcessorCardReaderManager manager(cardReaders());
    ProcessorCardReader* reader;
    try {
        reader = &manager.getReader(port);
    } catch (const CommsException& e) {
        std::printf("! %s: %s\n", portLabel(port).c_str(), failureText(port, e.statusWord).c_str());
        return exitStatusOf(e.statusWord);
    }
    Session session(o, *reader);
    for (const std::string& line : lines)
        if (!session.run(line)) break;
    return session.status;
}

Options parseOptions(const std::vector<std::string>& args, bool takesPort)
{
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 == args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--trace")
            o.trace = value();
        else if (a == "--keys")
            o.keys = value();
        else if (a == "--expect")
            o.expect.push_back(value());
        else if (a == "--atr")
            o.atrHex = value();
        else if (a == "--raw")
            o.raw = true;
        else if (a == "--watch")
            o.watch = true;
        else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0)
            throw UsageError("unknown option " + a);
        else if (takesPort && o.port.empty())
            o.port = a;
        else
            o.items.push_back(a);
    }
    return o;
}

std::vector<std::string> scriptLines(const std::string& name)
{
    std::string text;
    if (name == "-") {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.append(chunk, n);
    } else {
        std::string problem;
        auto bytes = readFile(name, &problem);
        if (!bytes) throw UsageError(problem);
        text.assign(bytes->begin(), bytes->end());
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int runCard(const std::vector<std::string>& args)
{
    if (args.empty()) throw UsageError("card needs list, atr, send or script");
    const std::string& what = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (what == "-h" || what == "--help" || what == "help") {
        std::fputs(cardUsageText, stdout);
        return cardOk;
    }
    Options o = parseOptions(rest, what != "list");
    traceName = o.trace;
    if (!o.trace.empty()) {
        try {
            traceLog.open(o.trace.c_str());
        } catch (const FileException&) {
            throw UsageError("cannot write the trace log " + o.trace);
        }
    }
    if (what == "list") {
        if (!o.items.empty()) throw UsageError("list takes no argument: " + o.items[0]);
        return listCommand(o);
    }
    if (what == "atr") {
        if (!o.items.empty()) throw UsageError("atr takes one PORT");
        return atrCommand(o);
    }
    if (what == "send") {
        if (o.items.empty()) throw UsageError("send needs PORT and at least one APDU");
        return exchangeCommands(o, o.items);
    }
    if (what == "script") {
        if (o.items.size() != 1) throw UsageError("script needs PORT and one FILE (or - for standard input)");
        return exchangeCommands(o, scriptLines(o.items[0]));
    }
    throw UsageError("unknown card command '" + what + "'");
}

}  // namespace

int cardCommand(const std::vector<std::string>& args)
{
    int status;
    try {
        status = runCard(args);
    } catch (const UsageError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qvtool card: %s\n", e.what());
        status = cardUsage;
    } catch (const CommsException& e) {
        std::printf("! %s\n", statusText(e.statusWord).c_str());
        status = exitStatusOf(e.statusWord);
    } catch (const FileException& e) {
        // The trace log's writer raises a file error when a line cannot be written.
        std::fflush(stdout);
        std::fprintf(stderr, "qvtool card: the trace log %s cannot be written (file error %u)\n", traceName.c_str(),
                     unsigned(e.code));
        status = cardUsage;
    }
    if (!traceLog.closeAtExit().empty()) {
        std::fprintf(stderr, "qvtool card: the trace log could not be written whole\n");
        if (status == cardOk) status = cardUsage;
    }
    if (std::fflush(stdout) != 0 && status == cardOk) status = cardUsage;
    return status;
}

}  // namespace tessaline::qvtool
