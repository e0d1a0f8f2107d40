// Turns the bytes a terminal sends for key presses (characters, UTF-8, xterm escape
// sequences) into the console's 16-bit key codes: the character byte for keys that type
// one, virtual-key code | 0x100 (| 0x200 for the keys of the separate cursor block) for
// the others, | 0x400 with Ctrl and | 0x800 with Alt.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaline {

namespace KeyCode {
constexpr uint16_t backspace = 8;
constexpr uint16_t tab = 9;
constexpr uint16_t enter = 13;
constexpr uint16_t escape = 27;
constexpr uint16_t virtualKey = 0x100;
constexpr uint16_t enhanced = 0x200;
constexpr uint16_t control = 0x400;
constexpr uint16_t alt = 0x800;
}  // namespace KeyCode

class KeyDecoder {
public:
    // eraseByte is the byte the terminal sends for Backspace (its erase character).
    explicit KeyDecoder(uint8_t eraseByte = 0x7F) : eraseByte(eraseByte) {}

    // Decodes one byte; the keys it completes are appended to keys.
    void feed(uint8_t byte, std::vector<uint16_t>& keys);
    // True while the bytes so far may still grow into a longer sequence.
    bool pending() const { return state != State::ground; }
    // No further byte came in time: a lone Escape is the Escape key, ESC + '[' or 'O'
    // is Alt with that character, other unfinished sequences are dropped.
    void flush(std::vector<uint16_t>& keys);

private:
    enum class State { ground, escape, csi, ss3, linuxFunction, utf8 };

    void ground(uint8_t byte, std::vector<uint16_t>& keys);
    void finishSequence(uint8_t final, std::vector<uint16_t>& keys);
    void emit(uint16_t code, std::vector<uint16_t>& keys);

    uint8_t eraseByte;
    State state = State::ground;
    bool altHeld = false;
    int params[4] = {};
    int paramCount = 0;
    bool paramStarted = false;
    bool notAKey = false;
    uint32_t codePoint = 0;
    int utf8Remaining = 0;
};

}  // namespace tessaline
