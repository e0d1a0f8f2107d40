#include "console/TerminalConsole.h"

#include <algorithm>
#include <chrono>

#include "console/ScreenText.h"
#include "platform/Exceptions.h"

namespace tessaline {

namespace {

// The source name internal-error messages have always carried for the console.
const char* const sourceName = "Wintext";

// How long a lone ESC waits for the rest of an escape sequence before it is the Escape key.
constexpr int escapeDelayMilliseconds = 50;

// The terminal's own state, written back when it is handed back.
const char restoreText[] = "\x1b[0m\x1b[?7h\x1b[?25h";

// The console whose screen a signal handler writes out in transcript mode.
std::atomic<TerminalConsole*> transcriptConsole{nullptr};

long long nowMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TerminalConsole::~TerminalConsole()
{
    try {
        restoreTextMode();
    } catch (...) {
        // Nothing more can be done for the terminal at this point.
    }
}

void TerminalConsole::open(int width, int height)
{
    if (opened) return;
    transcript = !Terminal::isTerminal(outputHandle);
    if (transcript) {
        allocateImage(width, height);
        cursorX = cursorY = 0;
        transcriptConsole = this;
        Terminal::installSignalRestore(transcriptOnSignal);
    } else {
        openTerminal(width, height);
    }
    watcher = this;
    opened = true;
}

void TerminalConsole::openTerminal(int width, int height)
{
    int terminalColumns = 0, terminalRows = 0;
    if (!Terminal::windowSize(outputHandle, terminalColumns, terminalRows))
        throw FatalError("Error attaching to standard 80x25 console");
    // Some pseudo-terminals report no size at all; they get the image as asked.
    if (terminalColumns > 0 && terminalColumns < width) width = terminalColumns;
    if (terminalRows > 0 && terminalRows < height) height = terminalRows;
    allocateImage(width, height);

    const bool keyboardIsTerminal = Terminal::isTerminal(inputHandle);
    uint8_t erase = 0x7F;
    Terminal::setRestoreText(outputHandle, restoreText);
    Terminal::installSignalRestore(nullptr);
    if (keyboardIsTerminal) erase = Terminal::enterRawMode(inputHandle);
    decoder = KeyDecoder(erase);

    int column = 0, row = 0;
    std::vector<uint8_t> typed;
    if (keyboardIsTerminal) Terminal::queryCursor(inputHandle, outputHandle, column, row, typed);
    // The image covers the terminal's top rows, or the rows ending at the cursor's row when
    // the cursor is further down, so that the program starts where the user left off.
    originRow = row >= height ? row - height + 1 : 0;
    cursorY = row - originRow;
    cursorX = std::min(column, width - 1);
    for (uint8_t byte : typed) decoder.feed(byte, decoded);
    enqueueDecoded();

    shown = cellBuffer;
    rowKnown.assign(size_t(height), false);
    rowDirty.assign(size_t(height), false);
    static const char noAutoWrap[] = "\x1b[?7l";
    Terminal::writeAll(outputHandle, noAutoWrap, sizeof noAutoWrap - 1);
    Terminal::installJobControl(noAutoWrap);

    waiting = false;
    waker = std::make_unique<Terminal::Waker>();
    keyboard = std::thread([this] { keyboardLoop(); });
}

void TerminalConsole::readCursor(int& column, int& row) const
{
    column = cursorX;
    row = cursorY;
}

void TerminalConsole::restoreTextMode()
{
    if (!opened || restored) return;
    restored = true;
    if (transcript) transcriptConsole = nullptr;
    if (keyboard.joinable()) {
        waker->wake();
        keyboard.join();
    }
    try {
        if (transcript)
            writeTranscriptRows();
        else
            paintTerminal();
    } catch (const std::exception& e) {
        // The terminal is handed back even when it can no longer be written; the driver
        // tells why.
        restoreFailureMessage = e.what();
    }
    if (!transcript) Terminal::restore();
}

void TerminalConsole::enqueueDecoded()
{
    for (uint16_t code : decoded) enqueueKey(code);
    decoded.clear();
}

void TerminalConsole::pollInput()
{
    if (transcript || !opened) return;
    std::lock_guard<std::mutex> hold(inputLock);
    uint8_t buffer[256];
    for (;;) {
        const long n = Terminal::readAvailable(inputHandle, buffer, sizeof buffer);
        if (n == -1) break;
        if (n == -2) throw FatalError::internal(113, sourceName);
        if (n == 0) {
            decoder.flush(decoded);
            inputEnded = true;
            break;
        }
        for (long i = 0; i < n; ++i) decoder.feed(buffer[i], decoded);
    }
    enqueueDecoded();
}

void TerminalConsole::keyboardLoop()
{
    try {
        for (;;) {
            bool sequencePending;
            {
                std::lock_guard<std::mutex> hold(inputLock);
                sequencePending = decoder.pending();
            }
            const auto wait =
                Terminal::waitInput(inputHandle, waker.get(), sequencePending ? escapeDelayMilliseconds : -1);
            if (wait == Terminal::Wait::woken) return;
            if (wait == Terminal::Wait::resumed) {
                // The main thread paints: it owns the screen image.
                repaintWanted = true;
                if (waiting.exchange(false)) keyEvent.signal();
                continue;
            }
            if (wait == Terminal::Wait::failed) throw FatalError::internal(154, sourceName);
            if (wait == Terminal::Wait::timeout) {
                std::lock_guard<std::mutex> hold(inputLock);
                decoder.flush(decoded);
                enqueueDecoded();
            } else {
                pollInput();
            }
            if (keysQueued() && waiting.exchange(false)) keyEvent.signal();
            if (inputEnded) {
                keyEvent.signal();
                return;
            }
        }
    } catch (...) {
        keyboardFailure = std::current_exception();
        inputEnded = true;
        keyEvent.signal();
    }
}

void TerminalConsole::endOfInput()
{
    if (keyboardFailure) std::rethrow_exception(keyboardFailure);
    throw FatalError("End of keyboard input while the program waits for a key");
}

// Waits until a key is queued; false when the time passed or the input ended first.
bool TerminalConsole::awaitKeys(uint32_t milliseconds)
{
    if (keysQueued()) return true;
    const bool infinite = milliseconds == infiniteWait;
    const long long deadline = nowMilliseconds() + milliseconds;
    for (;;) {
        waiting = true;
        if (keysQueued()) {
            waiting = false;
            return true;
        }
        if (inputEnded) {
            waiting = false;
            if (infinite || keyboardFailure) endOfInput();
            return false;
        }
        const long long left = deadline - nowMilliseconds();
        if (!infinite && left <= 0) {
            waiting = false;
            return false;
        }
        // A signal left over from an earlier wait only costs one more turn of the loop.
        keyEvent.wait(uint32_t(infinite ? 0 : left), infinite);
        waiting = false;
        if (repaintWanted) refresh();
    }
}

// The next key of the transcript's standard input, read ahead: -1 when none came in time,
// -2 at the end of input.
int TerminalConsole::nextTranscriptKey(uint32_t milliseconds)
{
    if (lookahead >= 0) return lookahead;
    if (inputEnded) return -2;
    const bool infinite = milliseconds == infiniteWait;
    const long long deadline = nowMilliseconds() + milliseconds;
    for (;;) {
        const long long left = infinite ? -1 : std::max(0LL, deadline - nowMilliseconds());
        const auto wait = Terminal::waitInput(inputHandle, nullptr, int(std::min(left, 0x7FFFFFFFLL)));
        if (wait == Terminal::Wait::failed) throw FatalError::internal(154, sourceName);
        if (wait == Terminal::Wait::timeout) return -1;
        uint8_t byte;
        const long n = Terminal::readAvailable(inputHandle, &byte, 1);
        if (n == -2) throw FatalError::internal(113, sourceName);
        if (n == 0) {
            inputEnded = true;
            return -2;
        }
        if (n < 0) {
            if (!infinite && left == 0) return -1;
            continue;
        }
        const bool skip = byte == '\n' && afterCarriageReturn;
        afterCarriageReturn = byte == '\r';
        if (skip) continue;
        lookahead = byte == '\n' || byte == '\r' ? KeyCode::enter : byte;
        return lookahead;
    }
}

bool TerminalConsole::waitForKey(uint32_t milliseconds)
{
    if (transcript) {
        const int key = nextTranscriptKey(milliseconds);
        if (key == -2 && milliseconds == infiniteWait) endOfInput();
        return key >= 0;
    }
    return awaitKeys(milliseconds);
}

uint16_t TerminalConsole::takeKey(uint32_t milliseconds)
{
    if (transcript) {
        const int key = nextTranscriptKey(milliseconds);
        if (key == -2 && milliseconds == infiniteWait) endOfInput();
        if (key < 0) return 0;
        lookahead = -1;
        return uint16_t(key);
    }
    if (!keysQueued() && milliseconds != 0) awaitKeys(milliseconds);
    return dequeueKey();
}

void TerminalConsole::refresh()
{
    if (transcript || !opened || restored) return;
    // After a stop the terminal shows whatever the shell left: every row is painted again.
    if (repaintWanted.exchange(false)) {
        std::fill(rowKnown.begin(), rowKnown.end(), false);
        std::fill(rowDirty.begin(), rowDirty.end(), true);
    }
    paintTerminal();
}

void TerminalConsole::setCursor(int x, int y)
{
    cursorX = x;
    cursorY = y;
    refresh();
}

void TerminalConsole::rowScrollingOff(const uint8_t* cells)
{
    if (transcript) {
        char line[ScreenText::maxGlyphBytes * 256 + 1];
        const size_t length = ScreenText::transcriptLine(cells, std::min(columns, 256), line);
        Terminal::writeAll(outputHandle, line, length);
    } else {
        ++pendingScrolls;
    }
}

void TerminalConsole::imageClearing()
{
    if (transcript) {
        writeTranscriptRows();
    } else {
        pendingScrolls = 0;
        std::fill(rowDirty.begin(), rowDirty.end(), true);
    }
}

void TerminalConsole::writeTranscriptRows()
{
    int last = rows - 1;
    while (last >= 0 && !ScreenText::rowHasText(rowTable[size_t(last)], columns)) --last;
    std::string text;
    char line[ScreenText::maxGlyphBytes * 256 + 1];
    for (int r = 0; r <= last; ++r)
        text.append(line, ScreenText::transcriptLine(rowTable[size_t(r)], std::min(columns, 256), line));
    if (!text.empty()) Terminal::writeAll(outputHandle, text.data(), text.size());
}

// Runs in a signal handler: writes the screen's rows with no allocation and no locks.
void TerminalConsole::transcriptOnSignal()
{
    TerminalConsole* console = transcriptConsole.exchange(nullptr);
    if (console == nullptr) return;
    int last = console->rows - 1;
    while (last >= 0 && !ScreenText::rowHasText(console->rowTable[size_t(last)], console->columns)) --last;
    char line[ScreenText::maxGlyphBytes * 256 + 1];
    for (int r = 0; r <= last; ++r) {
        const size_t length =
            ScreenText::transcriptLine(console->rowTable[size_t(r)], std::min(console->columns, 256), line);
        Terminal::writeAllQuietly(console->outputHandle, line, length);
    }
}

void TerminalConsole::paintTerminal()
{
    std::string& out = rowScratch;
    out.clear();
    int attribute = -1;
    const size_t rowBytes = size_t(columns) * 2;
    const auto cursorMove = [&out](int row, int column) {
        out += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(column + 1) + 'H';
    };

    if (pendingScrolls > 0) {
        // The terminal scrolls its own rows too, so what the user saw before the program
        // started moves up with the image.
        const int n = std::min(pendingScrolls, rows);
        pendingScrolls = 0;
        out += "\x1b[0m\x1b[" + std::to_string(originRow + 1) + ';' + std::to_string(originRow + rows) + 'r';
        out += "\x1b[" + std::to_string(n) + "S\x1b[r";
        std::copy(shown.begin() + long(rowBytes) * n, shown.end(), shown.begin());
        for (int r = 0; r < rows; ++r) {
            const bool scrolledIn = r >= rows - n;
            rowKnown[size_t(r)] = scrolledIn || rowKnown[size_t(r + n)];
            rowDirty[size_t(r)] = scrolledIn || rowDirty[size_t(r + n)];
        }
    }

    bool painted = false;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* cells = rowTable[size_t(r)];
        uint8_t* onScreen = shown.data() + rowBytes * size_t(r);
        const bool needed = rowDirty[size_t(r)] ||
                            (rowKnown[size_t(r)] ? !std::equal(cells, cells + rowBytes, onScreen) : !rowIsBlank(r));
        if (!needed) continue;
        if (!painted) out += "\x1b[?25l";
        painted = true;
        cursorMove(originRow + r, 0);
        ScreenText::appendPaintedRow(out, cells, columns, attribute);
        std::copy(cells, cells + rowBytes, onScreen);
        rowKnown[size_t(r)] = true;
        rowDirty[size_t(r)] = false;
    }
    if (attribute >= 0) out += "\x1b[0m";

    // A cursor beyond the image (column 81 after a full row) shows at the nearest cell.
    cursorMove(originRow + std::clamp(cursorY, 0, rows - 1), std::clamp(cursorX, 0, columns - 1));
    if (cursorVisible) out += "\x1b[?25h";
    Terminal::writeAll(outputHandle, out.data(), out.size());
}

}  // namespace tessaline
