// The glyphs of the screen's 8-bit character set (code page 437) as UTF-8, so that every
// cell byte, control characters included, shows as a character and never acts on the terminal.
#pragma once

#include <cstdint>

namespace tessaline {

// The UTF-8 text of the glyph of a cell byte.
const char* glyphOf(uint8_t character);

// The cell byte 0x80..0xFF whose glyph is the given Unicode character, or -1 when the
// character set has none. Used to turn typed non-ASCII characters into key codes.
int characterOfGlyph(uint32_t codePoint);

}  // namespace tessaline
