// The text console on the process's standard input and output. On a terminal the screen
// image is painted with colours, row by row, and a keyboard thread decodes the key bytes
// into the key queue. When standard output is not a terminal the console keeps a transcript
// instead: rows become plain lines as they scroll off, when the screen is cleared and at the
// end, and keys are the bytes of standard input, read when the program asks for a key.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/AutoResetEvent.h"
#include "console/Console.h"
#include "platform/Terminal.h"
#include "platform/TerminalKeys.h"

namespace tessaline {

class TerminalConsole : public Console, private Console::ImageWatcher {
public:
    TerminalConsole() = default;
    ~TerminalConsole();
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    // Attaches to standard input and output and builds the image: width x height, or less
    // when the terminal is smaller.
    void open(int width, int height);
    // The console's cursor (0-based), as read from the terminal when it was opened.
    void readCursor(int& column, int& row) const;
    // Gives the terminal back as it was found (transcript: writes the screen's rows).
    // Never throws: it runs in the clean-up, also after a fatal error.
    void restoreTextMode();
    // Why the screen could not be written while handing back (a closed or full standard
    // output), as a fatal message; "" when it was.
    const std::string& restoreFailure() const { return restoreFailureMessage; }

    void pollInput() override;
    bool waitForKey(uint32_t milliseconds) override;
    uint16_t takeKey(uint32_t milliseconds) override;
    void refresh() override;
    void setCursor(int x, int y) override;

    bool inTranscriptMode() const { return transcript; }

    std::atomic<bool> waiting{false};
    std::atomic<bool> repaintWanted{false};  // continued after a stop: paint every row
    AutoResetEvent keyEvent;
    int inputHandle = 0;
    int outputHandle = 1;
    bool cursorVisible = true;
    std::string rowScratch;

private:
    void rowScrollingOff(const uint8_t* cells) override;
    void imageClearing() override;

    void openTerminal(int width, int height);
    void enqueueDecoded();
    void keyboardLoop();
    bool awaitKeys(uint32_t milliseconds);
    [[noreturn]] void endOfInput();
    void paintTerminal();
    void writeTranscriptRows();
    int nextTranscriptKey(uint32_t milliseconds);
    static void transcriptOnSignal();

    bool opened = false;
    bool restored = false;
    std::string restoreFailureMessage;
    bool transcript = false;
    std::atomic<bool> inputEnded{false};

    // Transcript keys: one key read ahead; a line feed after a carriage return is the same Enter.
    int lookahead = -1;
    bool afterCarriageReturn = false;

    // Terminal: where the image sits on the terminal and what the terminal shows of it.
    // Rows never painted still show what the user saw before; they are painted once the
    // program puts something there.
    int originRow = 0;
    std::vector<uint8_t> shown;
    std::vector<bool> rowKnown;
    std::vector<bool> rowDirty;
    int pendingScrolls = 0;

    std::mutex inputLock;
    KeyDecoder decoder;
    std::vector<uint16_t> decoded;
    std::unique_ptr<Terminal::Waker> waker;
    std::thread keyboard;
    std::exception_ptr keyboardFailure;
};

}  // namespace tessaline
