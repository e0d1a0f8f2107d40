// The virtual reader with the executor's protocol engines against a qvcard process: the
// stand-in card's answer-to-reset, T=0 procedure bytes with GET RESPONSE and 6C xx, T=1
// chaining, the PTS that moves a card to T=1, and an encrypted session.
#include "debuglink_processes.h"
#include "platform/StatusWords.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/VirtualReader.h"
#include "platform/Exceptions.h"
#include "sim/CardKeyFile.h"
#include "support/CardKeyParameters.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <thread>

// Runs each test against a freshly spawned qvcard process and compares whole answers, data and
// status bytes together. The fixture's start() launches the process, waits for it to take port 201
// and only then makes and resets the reader, so the protocol is settled when a test begins to
// send. Commands go through send(), which turns a communication exception into bytes that can be
// compared as well. The tests share the port and the global debuggerSession, so TearDown() has to
// end the process before the next test starts another.
extern char** environ;

namespace tessaline {

namespace {

using Bytes = std::vector<uint8_t>;

// Parsed in this process and also written to a file for qvcard, so both sides work with the same
// key.
const char keyFile[] = "DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16\n";

// The key file's keys, parsed once, as the program's session parameters.
struct Keys {
    Keys() { EXPECT_EQ(parseCardKeys(keyFile, cardKeys), ""); }
    CardKeys cardKeys;
    // Declared after cardKeys because members are built in order of declaration and this one takes
    // cardKeys in its initialiser.
    CardKeyParameters parameters{cardKeys};
};

class QvcardTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        reader.reset();
        // 0 means that no process was started; kill() with pid 0 would signal the test program's
        // own process group.
        if (qvcard > 0) {
            kill(qvcard, SIGTERM);
            int status = 0;
            waitpid(qvcard, &status, 0);
            // qvcard must catch SIGTERM and exit with 0; death by the signal itself fails the
            // check.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qvcard ends cleanly";
        }
        debuggerSession.Close();
    }

    // Starts qvcard on port 201 and waits until it holds the port; then the reader, reset.
    void start(std::vector<std::string> arguments)
    {
        const std::string program = std::string(QV_BIN_DIR) + "/qvcard";
        // Must come before the pointers are collected, since inserting moves the strings that argv
        // points into.
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Passing environ hands the child QVLINKTAG, the tag that this program's link names carry.
        ASSERT_EQ(posix_spawn(&qvcard, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!debuggerSession.PIDExists(5)) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "qvcard did not take port 201";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reader = std::make_unique<VirtualReader>(201);
        reader->ResetCard();
    }

    // The command through the reader's command exchange: response data and SW1 SW2.
    Bytes send(const Bytes& command)
    {
        // Holds the command and then the answer. The longest command here, echo(250, 250), takes 5
        // + 250 + 1 = 256 bytes. length goes in as the command's size and comes back as the
        // answer's, status included.
        uint8_t buffer[300] = {};
        std::copy(command.begin(), command.end(), buffer);
        uint16_t length = uint16_t(command.size());
        try {
            reader->exchangeCommand(keys.parameters, buffer, length, sizeof buffer);
        } catch (const CommsException& e) {
            // The extra 0xEE keeps an exception apart from an ordinary answer: 6D00 thrown gives
            // 6D 00 EE, while 6D00 returned gives 6D 00.
            return {uint8_t(e.statusWord >> 8), uint8_t(e.statusWord), 0xEE};
        }
        return Bytes(buffer, buffer + length);
    }

    // Builds a command whose data the card sends back: echo(3, 3) is 00 30 00 00 03 00 07 0E 03.
    // dataLength has to fit in one byte.
    static Bytes echo(size_t dataLength, uint8_t le)
    {
        Bytes command = {0x00, 0x30, 0x00, 0x00, uint8_t(dataLength)};
        for (size_t i = 0; i < dataLength; ++i) command.push_back(uint8_t(i * 7));
        command.push_back(le);
        return command;
    }
    static Bytes withStatus(Bytes data, uint8_t sw1, uint8_t sw2)
    {
        data.push_back(sw1);
        data.push_back(sw2);
        return data;
    }

    pid_t qvcard = 0;
    std::unique_ptr<VirtualReader> reader;
    Keys keys;
};

TEST_F(QvcardTest, T0ProcedureBytesGetResponseAndReissue)
{
    start({"--protocol", "0"});
    EXPECT_EQ(reader->protocol->protocolNumber, 0);
    const Bytes atr(reader->atr, reader->atr + reader->atrLength);
    EXPECT_EQ(Bytes(atr.end() - 9, atr.end()), Bytes({'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e'}));

    Bytes expected = echo(200, 200);
    expected = withStatus(Bytes(expected.begin() + 5, expected.end() - 1), 0x90, 0x00);
    EXPECT_EQ(send(echo(200, 200)), expected) << "data out, 61 xx, GET RESPONSE";
    EXPECT_EQ(send({0x00, 0xCA, 0x41, 0x03, 0x05}), withStatus({0x41, 0x42, 0x43}, 0x61, 0x03))
        << "6C 03 and the command again";
    EXPECT_EQ(send({0x00, 0x44, 0x00, 0x00}), Bytes({0x6D, 0x00}));
    // Instructions the card does not know, with an Le: refused at once, and the card
    // takes the next command.
    EXPECT_EQ(send({0x00, 0xB0, 0x00, 0x00, 0x08}), Bytes({0x6D, 0x00}));
    EXPECT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x08}), Bytes({0x6D, 0x00}));
    EXPECT_EQ(send(echo(3, 3)), withStatus({0, 7, 14}, 0x90, 0x00));
}

TEST_F(QvcardTest, T1ChainsLongCommandsAndAnswers)
{
    start({"--protocol", "1", "--ifsc", "32"});
    EXPECT_EQ(reader->protocol->protocolNumber, 1);
    Bytes expected = echo(250, 250);
    expected = withStatus(Bytes(expected.begin() + 5, expected.end() - 1), 0x90, 0x00);
    EXPECT_EQ(send(echo(250, 250)), expected);
    EXPECT_EQ(send(echo(1, 1)), withStatus({0}, 0x90, 0x00));
    // An Le of 8 to 16 bytes: the card sends 8 (and 61 08), which is what was expected.
    Bytes eight = echo(16, 8);
    eight = withStatus(Bytes(eight.begin() + 5, eight.begin() + 13), 0x90, 0x00);
    EXPECT_EQ(send(echo(16, 8)), eight);
}

TEST_F(QvcardTest, PtsMovesATOCardToT1)
{
    start({"--protocol", "0", "--offer-t1"});
    // The switch is complete once start() returns, because ResetCard() is the last thing it does.
    EXPECT_EQ(reader->protocol->protocolNumber, 1);
    EXPECT_EQ(send(echo(3, 3)), withStatus({0, 7, 14}, 0x90, 0x00));
}

// An answer-to-reset given with --atr decides the card's protocol: this one names T=1
// alone, and the card speaks T=1 without a --protocol.
TEST_F(QvcardTest, AtrGivenDecidesTheProtocol)
{
    start({"--atr", "3B 88 81 31 20 45 54 3D 31 20 63 61 72 64 31"});
    EXPECT_EQ(reader->protocol->protocolNumber, 1);
    EXPECT_EQ(send(echo(40, 40)).size(), 42u) << "a chained command and answer";
    EXPECT_EQ(send(echo(3, 3)), withStatus({0, 7, 14}, 0x90, 0x00));
}

// Pulled after its first answer, the card is out (the next command finds it gone, a reset
// finds no card) until --insert-after has passed; then a reset brings it back.
TEST_F(QvcardTest, PulledCardGoesBackIn)
{
    start({"--protocol", "1", "--pull-after", "1", "--insert-after", "1500"});
    // qvcard pulls the card between these two moments; the checks hold on a slow machine.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(send(echo(3, 3)), withStatus({0, 7, 14}, 0x90, 0x00));
    EXPECT_EQ(send(echo(3, 3)), Bytes({0x67, 0x93, 0xEE}));
    const auto after = std::chrono::steady_clock::now();
    uint16_t status = 0;
    try {
        reader->ResetCard();
    } catch (const CommsException& e) {
        status = e.statusWord;
    }
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1500)) {
        EXPECT_EQ(status, swNoCardInReader);
    }
    std::this_thread::sleep_until(after + std::chrono::milliseconds(1600));
    reader->ResetCard();
    EXPECT_EQ(send(echo(3, 3)), withStatus({0, 7, 14}, 0x90, 0x00));
}

TEST_F(QvcardTest, EncryptedSession)
{
    const std::string path = testing::TempDir() + "/qvcard_keys.def";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // qvcard is started with it.
    std::ofstream(path) << keyFile;
    start({"--protocol", "1", "--keys", path});
    const Bytes startCommand = {0xC0, 0x10, 0x00, 0x02, 0x04, 0x11, 0x22, 0x33, 0x44, 0x05};
    const Bytes started = send(startCommand);
    // Guards the size() - 2 below, which would wrap round on a shorter answer.
    ASSERT_GE(started.size(), 2u);
    EXPECT_TRUE(started[started.size() - 2] == 0x90 || started[started.size() - 2] == 0x61);
    EXPECT_NE(keys.parameters.algorithm, 0) << "a session is open";

    const Bytes command = echo(20, 20);
    // The same plain bytes as without a session are expected, so the encryption has to be added
    // and removed below send().
    EXPECT_EQ(send(command), withStatus(Bytes(command.begin() + 5, command.end() - 1), 0x90, 0x00))
        << "the program sees plain commands and answers";
    EXPECT_EQ(send({0xC0, 0x12, 0x00, 0x00}), Bytes({0x90, 0x00}));
    EXPECT_EQ(keys.parameters.algorithm, 0) << "the session is closed";
}

}  // namespace

}  // namespace tessaline
