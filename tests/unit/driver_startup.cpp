// The driver as a user meets it: the default reader port from the settings store and
// the environment, the exit codes and the fatal-message path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/BoundProgram.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// A program that ends normally when ComPort holds `expected` and otherwise fails
// with P-code error 99.
std::vector<uint8_t> portCheck(uint8_t expected)
{
    const uint16_t comPort = uint16_t(0x0100 + SysVar::ComPort);
    return {0x13, uint8_t(comPort >> 8), uint8_t(comPort), 0x07, 0x0D, expected, 0x4E, 0x01, 0x54, 0x05, 99};
}

struct PortCase {
    const char* what;
    const char* registry;  // the value line of the settings file, or null for none
    const char* environment;  // QVPORT, or null when unset
    uint8_t expected;
};

TEST(DriverStartup, DefaultReaderPortPrecedence)
{
    const PortCase cases[] = {
        {"nothing set", nullptr, nullptr, 1},
        {"settings only", "\"QVPORT\"=dword:00000003", nullptr, 3},
        {"settings 3 and environment 7", "\"QVPORT\"=dword:00000003", "7", 7},
        {"settings 102 and environment 3", "\"QVPORT\"=dword:00000066", "3", 3},
        {"environment 258 keeps the low byte", nullptr, "258", 2},
        {"environment not a number", nullptr, "x", 0},
        {"environment with blanks and sign", nullptr, "  +12abc", 12},
        {"environment negative", nullptr, "-1", 255},
        {"settings value stored as text", "\"QVPORT\"=\"5\"", nullptr, 1},
        {"settings value of another key", nullptr, nullptr, 1},
    };
    bound::Workspace ws;
    for (const PortCase& c : cases) {
        std::string program = ws.bind(bound::image(portCheck(c.expected)));
        std::string settings = ws.dir + "/settings.reg";
        {
            std::ofstream reg(settings, std::ios::trunc);
            reg << "Windows Registry Editor Version 5.00\n\n";
            reg << "[HKEY_CURRENT_USER\\Software\\Quorvantine\\Other]\n\"QVPORT\"=dword:00000009\n\n";
            reg << "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]\n";
            if (c.registry) reg << c.registry << "\n";
        }
        std::string command = "env -u QVPORT QVREGISTRY='" + settings + "' ";
        if (c.environment) command += "QVPORT='" + std::string(c.environment) + "' ";
        bound::Result r = ws.run(command + "'" + program + "'");
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.output;
    }
}

std::string utf16le(const std::string& text)
{
    std::string out = "\xFF\xFE";
    for (char c : text) out += {c, '\0'};
    return out;
}

// The settings file as the registry editor exports it (UTF-16LE with a byte-order mark,
// CR LF) reads as the UTF-8 one does; a file that cannot be read or holds a line that is
// not understood is told once on standard error, naming the file and the line.
TEST(DriverStartup, SettingsFileEncodingsAndProblems)
{
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]";
    const std::string crlf = "Windows Registry Editor Version 5.00\r\n\r\n" + key + "\r\n\"QVPORT\"=dword:000000c9\r\n";
    struct Case {
        const char* what;
        std::string bytes;  // empty: the settings "file" is a folder
        uint8_t expected;
        std::string message;  // on standard error after "qvrun: settings file PATH"
    } cases[] = {
        {"UTF-8, CR LF", crlf, 201, ""},
        {"UTF-16LE with its mark, CR LF", utf16le(crlf), 201, ""},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + crlf, 201, ""},
        {"a line not understood", crlf + "QVPORT=\x1b[2J\r\n\"QVPORT\"=dword:0000000g\r\n", 201,
         ", line 5: not understood, ignored: QVPORT=\\x1B[2J\n"},
        {"a folder", "", 1, ": cannot be read (Is a directory)\n"},
    };
    bound::Workspace ws;
    for (const Case& c : cases) {
        std::string program = ws.bind(bound::image(portCheck(c.expected)));
        std::string settings = ws.dir + "/settings.reg";
        std::filesystem::remove_all(settings);
        if (c.bytes.empty()) {
            std::filesystem::create_directory(settings);
        } else {
            std::ofstream reg(settings, std::ios::binary | std::ios::trunc);
            reg << c.bytes;
        }
        bound::Result r = ws.run("env -u QVPORT QVREGISTRY='" + settings + "' '" + program + "' 2>&1");
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.output;
        EXPECT_EQ(r.output, c.message.empty() ? "" : "qvrun: settings file " + settings + c.message) << c.what;
    }
}

TEST(DriverStartup, MissingSettingsFileLeavesThePortAtOne)
{
    bound::Workspace ws;
    std::string program = ws.bind(bound::image(portCheck(1)));
    bound::Result r = ws.run("env -u QVPORT QVREGISTRY=/nonexistent/registry.reg '" + program + "'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(DriverStartup, UntrappedErrorReportsTheInstructionAddress)
{
    bound::Workspace ws;
    std::string program = ws.bind(bound::image({0x00, 0x00, 0x00, 0x05, 0x02}));
    bound::Result r = ws.run("'" + program + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "\nFatal error: PCode error 2 at PC=0003\n");
}

}  // namespace

}  // namespace tessaline
