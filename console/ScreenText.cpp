/*
 * Turns rows of the screen image into output text, either ANSI-coloured and appended to a string
 * or plain and written to the caller's buffer. A row is a run of two-byte cells, character then
 * attribute, so cell c starts at 2 * c. Nothing is remembered here between calls; the colours in
 * force live in the caller's variable.
 */
#include "console/ScreenText.h"

#include <cstring>

#include "platform/TerminalGlyphs.h"

namespace tessaline {

namespace ScreenText {

namespace {

// The attribute's colour bits are blue, green, red; ANSI numbers them red, green, blue.
int ansiColour(int bits) { return (bits & 1) << 2 | (bits & 2) | (bits & 4) >> 2; }

bool isBlank(uint8_t character) { return character == 0x20 || character == 0x00; }

}  // namespace

void appendColours(std::string& out, uint8_t attribute)
{
    // Bit 3 of each half picks the bright range: 0x1E has fore 14 and back 1, giving 93 and 44.
    const int fore = attribute & 0x0F, back = attribute >> 4;
    out += "\x1b[0;";
    out += std::to_string((fore & 8 ? 90 : 30) + ansiColour(fore));
    out += ';';
    out += std::to_string((back & 8 ? 100 : 40) + ansiColour(back));
    out += 'm';
}

void appendPaintedRow(std::string& out, const uint8_t* cells, int columns, int& attribute)
{
    for (int c = 0; c < columns; ++c) {
        const uint8_t cellAttribute = cells[2 * c + 1];
        // An attribute of -1 equals no byte value, so the first cell then always sends its
        // colours.
        if (cellAttribute != attribute) {
            appendColours(out, cellAttribute);
            attribute = cellAttribute;
        }
        out += glyphOf(cells[2 * c]);
    }
}

bool rowHasText(const uint8_t* cells, int columns)
{
    for (int c = 0; c < columns; ++c)
        if (!isBlank(cells[2 * c])) return true;
    return false;
}

size_t transcriptLine(const uint8_t* cells, int columns, char* out)
{
    // An entirely blank row leaves end at 0 and yields just the newline.
    int end = columns;
    while (end > 0 && isBlank(cells[2 * (end - 1)])) --end;
    size_t length = 0;
    for (int c = 0; c < end; ++c) {
        const char* glyph = glyphOf(cells[2 * c]);
        const size_t n = strlen(glyph);
        memcpy(out + length, glyph, n);
        length += n;
    }
    out[length++] = '\n';
    return length;
}

}  // namespace ScreenText

}  // namespace tessaline
