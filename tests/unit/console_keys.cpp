// The key decoder: what a terminal sends for a key press, and the key code the program gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TerminalKeys.h"

namespace tessaline {

namespace {

// Feeds the bytes; a pause after them (the escape delay running out) flushes the decoder.
std::vector<uint16_t> decode(const std::string& bytes, uint8_t erase = 0x7F)
{
    KeyDecoder decoder(erase);
    std::vector<uint16_t> keys;
    // The cast keeps bytes from 0x80 up positive where char is signed.
    for (char c : bytes) decoder.feed(uint8_t(c), keys);
    // Without the flush a lone escape, or an escape with just a bracket after it, would stay in
    // the decoder as the start of a longer sequence.
    decoder.flush(keys);
    EXPECT_FALSE(decoder.pending());
    return keys;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> keys;
};

// The high byte of a code carries flags: 0x04 for Ctrl and 0x08 for Alt, added to the 0x01 of
// function keys or the 0x03 of cursor keys. In a sequence the modifier number is one more than the
// sum of Shift 1, Alt 2 and Ctrl 4. Ctrl+Alt+Delete therefore sends 7, and 0x032E becomes 0x0F2E.
TEST(ConsoleKeys, SequencesGiveTheSystemsKeyCodes)
{
    // Some literals are split in two because a hex escape in C++ takes in every hex digit that
    // follows: written in one piece, the a after \x1b would become part of the number.
    const Case cases[] = {
        {"letter", "a", {0x0061}},
        {"digits and punctuation", "1,", {0x0031, 0x002C}},
        {"Enter", "\r", {13}},
        {"Tab", "\t", {9}},
        {"Backspace (DEL)", "\x7f", {8}},
        {"Ctrl+H is not Backspace here", "\x08", {0x0408}},
        {"Escape alone", "\x1b", {27}},
        {"Ctrl+A", "\x01", {0x0401}},
        {"Ctrl+Z", "\x1a", {0x041A}},
        {"Ctrl+J", "\n", {0x040A}},
        {"F1 (SS3)", "\x1bOP", {0x0170}},
        {"F1 (CSI 11~)", "\x1b[11~", {0x0170}},
        {"F1 (linux console)", "\x1b[[A", {0x0170}},
        {"F4", "\x1bOS", {0x0173}},
        {"F5", "\x1b[15~", {0x0174}},
        {"F6", "\x1b[17~", {0x0175}},
        {"F10", "\x1b[21~", {0x0179}},
        {"F11", "\x1b[23~", {0x017A}},
        {"F12", "\x1b[24~", {0x017B}},
        {"Up", "\x1b[A", {0x0326}},
        {"Down (application mode)", "\x1bOB", {0x0328}},
        {"Right", "\x1b[C", {0x0327}},
        {"Left", "\x1b[D", {0x0325}},
        {"Home", "\x1b[H", {0x0324}},
        {"Home (CSI 1~)", "\x1b[1~", {0x0324}},
        {"End", "\x1b[F", {0x0323}},
        {"End (CSI 4~)", "\x1b[4~", {0x0323}},
        {"Insert", "\x1b[2~", {0x032D}},
        {"Delete", "\x1b[3~", {0x032E}},
        {"Page Up", "\x1b[5~", {0x0321}},
        {"Page Down", "\x1b[6~", {0x0322}},
        {"Alt+Home", "\x1b[1;3H", {0x0B24}},
        {"Ctrl+Right", "\x1b[1;5C", {0x0727}},
        {"Ctrl+Alt+Delete", "\x1b[3;7~", {0x0F2E}},
        {"Shift+F1 carries no flag", "\x1b[1;2P", {0x0170}},
        {"Ctrl+F5", "\x1b[15;5~", {0x0574}},
        {"Shift+Tab", "\x1b[Z", {9}},
        {"Alt+a",
         "\x1b"
         "a",
         {0x0861}},
        {"Alt+Ctrl+A", "\x1b\x01", {0x0C01}},
        {"Alt+[ after a pause", "\x1b[", {0x085B}},
        {"Escape twice", "\x1b\x1b", {27, 27}},
        {"e acute (UTF-8) is code page 0x82", "\xc3\xa9", {0x0082}},
        {"box corner (UTF-8) is 0xC9", "\xe2\x95\x94", {0x00C9}},
        {"character outside the code page is dropped",
         "\xe2\x82\xac"
         "b",
         {0x0062}},
        {"unknown sequence is dropped", "\x1b[99~x", {0x0078}},
        {"mouse-like private sequence is dropped", "\x1b[?1;2cx", {0x0078}},
        {"keys in a row", "ab\x1bOPc", {0x61, 0x62, 0x0170, 0x63}},
        {"held key repeats", "xxx", {0x78, 0x78, 0x78}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.name;
}

// The terminal's erase character decides which byte is Backspace. With 0x08 as erase, 0x7F turns
// into an ordinary control code with the Ctrl flag, the reverse of the table above.
TEST(ConsoleKeys, BackspaceFollowsTheTerminalsEraseCharacter)
{
    EXPECT_EQ(decode("\x08", 0x08), std::vector<uint16_t>{8});
    EXPECT_EQ(decode("\x7f", 0x08), std::vector<uint16_t>{0x047F});
}

TEST(ConsoleKeys, EscapeWaitsForTheRestOfItsSequence)
{
    KeyDecoder decoder;
    std::vector<uint16_t> keys;
    // An escape may be a key or the start of a sequence, so the decoder holds it back and gives no
    // key yet.
    decoder.feed(0x1B, keys);
    EXPECT_TRUE(decoder.pending());
    EXPECT_TRUE(keys.empty());
    decoder.feed('O', keys);
    decoder.feed('P', keys);
    // There is no flush here: the P completes the sequence by itself, and the held escape does not
    // come out as a key of its own.
    EXPECT_FALSE(decoder.pending());
    EXPECT_EQ(keys, std::vector<uint16_t>{0x0170});
}

}  // namespace

}  // namespace tessaline
