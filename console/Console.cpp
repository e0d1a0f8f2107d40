/*
 * Keeps the screen image as one block of character and attribute pairs with a table of row
 * pointers into it, and tells the watcher before clearing or scrolling destroys what the image
 * holds.
 */
#include "console/Console.h"

#include <cstring>

namespace tessaline {

void Console::allocateImage(int width, int height)
{
    columns = width;
    rows = height;
    cellBuffer.assign(size_t(width) * size_t(height) * 2, 0);
    rowTable.resize(size_t(height));
    // The pointers aim into cellBuffer, so they are rebuilt after assign, which may move it. In an
    // 80x25 image row 2 starts at byte 320.
    for (int r = 0; r < height; ++r) rowTable[size_t(r)] = cellBuffer.data() + size_t(r) * size_t(width) * 2;
    for (size_t i = 0; i < cellBuffer.size(); i += 2) {
        cellBuffer[i] = blankChar;
        cellBuffer[i + 1] = blankAttribute;
    }
}

bool Console::rowIsBlank(int row) const
{
    const uint8_t* cells = rowTable[size_t(row)];
    for (int c = 0; c < columns; ++c)
        if ((cells[2 * c] != blankChar && cells[2 * c] != 0) || cells[2 * c + 1] != blankAttribute) return false;
    return true;
}

void Console::clear()
{
    if (watcher) watcher->imageClearing();
    for (size_t i = 0; i < cellBuffer.size(); i += 2) {
        cellBuffer[i] = blankChar;
        cellBuffer[i + 1] = blankAttribute;
    }
}

void Console::scrollUp()
{
    if (rows == 0) return;
    if (watcher) watcher->rowScrollingOff(rowTable[0]);
    const size_t rowBytes = size_t(columns) * 2;
    // The contents move while the row pointers stay; memmove is needed because the two areas
    // overlap.
    memmove(cellBuffer.data(), cellBuffer.data() + rowBytes, rowBytes * size_t(rows - 1));
    uint8_t* last = rowTable[size_t(rows) - 1];
    for (int c = 0; c < columns; ++c) {
        last[2 * c] = blankChar;
        last[2 * c + 1] = blankAttribute;
    }
}

}  // namespace tessaline
