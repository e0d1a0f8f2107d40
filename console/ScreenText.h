// How rows of the screen image become text: ANSI-coloured for the terminal, plain lines
// for the transcript. Every byte appears as its code-page glyph in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaline {

namespace ScreenText {

// Longest UTF-8 glyph of a cell byte.
constexpr size_t maxGlyphBytes = 3;

// Select Graphic Rendition for a cell attribute: foreground bits 0-3, background bits 4-7,
// each blue, green, red and intensity from the lowest bit up.
void appendColours(std::string& out, uint8_t attribute);

// Appends the row's cells, switching colours only where the attribute changes. attribute
// holds the colours in force on the terminal (-1: unknown) and is updated.
void appendPaintedRow(std::string& out, const uint8_t* cells, int columns, int& attribute);

// True when the row holds a character other than blank (0x20) and 0x00.
bool rowHasText(const uint8_t* cells, int columns);

// The row as a plain line with its trailing blanks removed, ended by '\n', written to out
// (room for columns * maxGlyphBytes + 1 bytes) without allocating, so that a signal handler
// can use it. Returns the length.
size_t transcriptLine(const uint8_t* cells, int columns, char* out);

}  // namespace ScreenText

}  // namespace tessaline
