// The text console the machine talks to: an 80x25 screen image of character cells that
// the system calls write in place, and a queue of 16-bit key codes filled by the keyboard.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace tessaline {

class Console {
public:
    static constexpr uint32_t infiniteWait = 0xFFFFFFFF;
    static constexpr int keyQueueSize = 256;
    static constexpr uint8_t blankChar = 0x20;
    static constexpr uint8_t blankAttribute = 0x07;

    // The operations, in the order the system gives them; its foreground-window call
    // has no window to raise here and no caller.
    virtual void pollInput() = 0;
    virtual bool waitForKey(uint32_t milliseconds) = 0;
    virtual uint16_t takeKey(uint32_t milliseconds) = 0;
    virtual void refresh() = 0;
    virtual void setCursor(int x, int y) = 0;

    // Reset drops the keys typed ahead of the program.
    void discardKeys()
    {
        std::lock_guard<std::mutex> hold(keyLock);
        keyCount = 0;
    }

    // Cell (column, row), both 0-based: the character byte, then its attribute.
    uint8_t* cell(int column, int row) { return rowTable[row] + 2 * column; }

    // Every cell becomes a blank.
    void clear();
    // Moves the image up one row; the last row becomes blanks.
    void scrollUp();

    // The image the system calls read and write directly (main thread only).
    int columns = 0;
    int rows = 0;
    std::vector<uint8_t*> rowTable;
    int cursorX = 0;
    int cursorY = 0;

    // Told what leaves the image, so that the real screen (or the transcript) keeps up:
    // the top row as it scrolls off, and the whole image before it is cleared.
    class ImageWatcher {
    public:
        virtual void rowScrollingOff(const uint8_t* cells) = 0;
        virtual void imageClearing() = 0;

    protected:
        ~ImageWatcher() = default;
    };

protected:
    Console() = default;
    ~Console() = default;

    // Builds a blank image of the given size with its row table.
    void allocateImage(int width, int height);
    bool rowIsBlank(int row) const;

    ImageWatcher* watcher = nullptr;
    std::vector<uint8_t> cellBuffer;

    // Appends one code under the lock; a full queue drops it.
    void enqueueKey(uint16_t code)
    {
        std::lock_guard<std::mutex> hold(keyLock);
        if (keyCount < keyQueueSize) keyQueue[keyCount++] = code;
    }
    bool keysQueued()
    {
        std::lock_guard<std::mutex> hold(keyLock);
        return keyCount > 0;
    }
    // Removes the oldest code; 0 when the queue is empty.
    uint16_t dequeueKey()
    {
        std::lock_guard<std::mutex> hold(keyLock);
        if (keyCount == 0) return 0;
        uint16_t code = keyQueue[0];
        for (int i = 1; i < keyCount; ++i) keyQueue[i - 1] = keyQueue[i];
        --keyCount;
        return code;
    }

    std::mutex keyLock;
    int keyCount = 0;
    uint16_t keyQueue[keyQueueSize] = {};
};

}  // namespace tessaline
