/*
 * Decodes a terminal's byte stream one byte at a time with a state machine, so a sequence may be
 * cut anywhere between two calls of feed. In the ground state most bytes become keys directly;
 * ESC, or a UTF-8 lead byte, moves on to states that collect the rest, and finishSequence looks up
 * what was collected in the tables. Keys leave through emit, which also returns to the ground
 * state. Since a lone ESC looks like the start of a sequence, the caller has to call flush when
 * pending stays true and no byte follows.
 */
#include "platform/TerminalKeys.h"

#include "platform/TerminalGlyphs.h"

namespace tessaline {

namespace {

constexpr uint16_t cursorBlock = KeyCode::virtualKey | KeyCode::enhanced;
constexpr uint16_t functionKey = KeyCode::virtualKey;

constexpr uint16_t pageUp = cursorBlock | 0x21, pageDown = cursorBlock | 0x22;
constexpr uint16_t end = cursorBlock | 0x23, home = cursorBlock | 0x24;
constexpr uint16_t left = cursorBlock | 0x25, up = cursorBlock | 0x26;
constexpr uint16_t right = cursorBlock | 0x27, down = cursorBlock | 0x28;
constexpr uint16_t insert = cursorBlock | 0x2D, del = cursorBlock | 0x2E;
constexpr uint16_t keypadCentre = KeyCode::virtualKey | 0x0C;

// n counts from 1: f(1) is 0x100 | 0x70 = 0x170 and f(12) is 0x17B.
constexpr uint16_t f(int n) { return uint16_t(functionKey | (0x6F + n)); }

// The final letter of "ESC [ 1 ; m X" and "ESC O X"; 0 for letters that name no key.
uint16_t keyOfLetter(uint8_t final)
{
    switch (final) {
    case 'A': return up;
    case 'B': return down;
    case 'C': return right;
    case 'D': return left;
    case 'H': return home;
    case 'F': return end;
    case 'E': return keypadCentre;
    case 'P': return f(1);
    case 'Q': return f(2);
    case 'R': return f(3);
    case 'S': return f(4);
    case 'Z': return KeyCode::tab;  // Shift+Tab
    default: return 0;
    }
}

// The number of "ESC [ n ~" (and "ESC [ n ; m ~"); 0 for numbers that name no key.
uint16_t keyOfNumber(int n)
{
    switch (n) {
    case 1:
    case 7: return home;
    case 2: return insert;
    case 3: return del;
    case 4:
    case 8: return end;
    case 5: return pageUp;
    case 6: return pageDown;
    // The numbers skip 16, 22, 27 and 30, so each run has its own offset: 15 gives F5, 17 gives F6
    // and 23 gives F11.
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return f(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return f(n - 11);
    case 23:
    case 24: return f(n - 12);
    case 25:
    case 26: return f(n - 12);  // F13, F14
    case 28:
    case 29: return f(n - 13);  // F15, F16
    case 31:
    case 32:
    case 33:
    case 34: return f(n - 14);  // F17..F20
    default: return 0;
    }
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
uint16_t modifierFlags(int parameter)
{
    // An empty parameter arrives as 0 and means no modifier. Shift yields no flag of its own: 5
    // gives bits 4, Ctrl, and 6 gives bits 5, Ctrl with Shift, with the same result.
    if (parameter < 2) return 0;
    const int bits = parameter - 1;
    uint16_t flags = 0;
    if (bits & 4) flags |= KeyCode::control;
    if (bits & (2 | 8)) flags |= KeyCode::alt;
    return flags;
}

}  // namespace

void KeyDecoder::emit(uint16_t code, std::vector<uint16_t>& keys)
{
    // The ESC prefix is spent on this key, so that it does not reach the next one.
    if (altHeld) code |= KeyCode::alt;
    keys.push_back(code);
    altHeld = false;
    state = State::ground;
}

void KeyDecoder::ground(uint8_t byte, std::vector<uint16_t>& keys)
{
    if (byte == 0x1B) {
        state = State::escape;
    } else if (byte == eraseByte) {
        emit(KeyCode::backspace, keys);
    } else if (byte == KeyCode::tab || byte == KeyCode::enter) {
        emit(byte, keys);
    } else if (byte < 0x20 || byte == 0x7F) {
        // Ctrl with a letter (or the other of ^H and DEL, which Ctrl+Backspace sends).
        emit(uint16_t(KeyCode::control | byte), keys);
    } else if (byte < 0x80) {
        emit(byte, keys);
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        // The lead byte tells how many bytes follow and which of its low bits belong to the
        // character: 0xC3 announces one more byte and starts codePoint at 3. altHeld stays set
        // until the character is complete.
        utf8Remaining = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
        codePoint = byte & (byte < 0xE0 ? 0x1F : byte < 0xF0 ? 0x0F : 0x07);
        state = State::utf8;
    } else {
        altHeld = false;  // not a character: dropped
    }
}

void KeyDecoder::feed(uint8_t byte, std::vector<uint16_t>& keys)
{
    switch (state) {
    case State::ground: ground(byte, keys); return;
    case State::escape:
        if (byte == '[' || byte == 'O') {
            state = byte == '[' ? State::csi : State::ss3;
            paramCount = 0;
            paramStarted = false;
            notAKey = false;
            params[0] = 0;
        } else if (byte == 0x1B) {
            // The first ESC is a key of its own, while the second may open a sequence. emit has
            // gone back to ground, so the state is set again after it.
            emit(KeyCode::escape, keys);
            state = State::escape;
        } else {
            // ESC before another byte means Alt: ESC x gives 0x800 | 0x78 = 0x878.
            altHeld = true;
            state = State::ground;
            ground(byte, keys);
        }
        return;
    case State::csi:
    case State::ss3:
        if (notAKey && byte < 0x40) {
            // still inside a sequence that names no key
        } else if (byte >= '0' && byte <= '9') {
            if (!paramStarted) {
                paramStarted = true;
                if (paramCount == 0) paramCount = 1;
            }
            int& p = params[paramCount - 1];
            // The limit keeps a long run of digits from overflowing the int.
            if (p < 10000) p = p * 10 + (byte - '0');
        } else if (byte == ';') {
            // An empty first parameter still counts, so ESC [ ; 5 A puts 5 in params[1], where the
            // modifier is looked for.
            if (paramCount == 0) paramCount = 1;
            if (paramCount < 4) params[paramCount++] = 0;
            paramStarted = true;
        } else if (byte == '[' && state == State::csi && paramCount == 0) {
            state = State::linuxFunction;
        } else if (byte >= 0x20 && byte <= 0x3F) {
            notAKey = true;  // intermediate or private marker: dropped at its end
            state = State::csi;
        } else if (byte >= 0x40 && byte <= 0x7E) {
            finishSequence(byte, keys);
        } else {
            // This byte cannot belong to the sequence, which is dropped. The byte is decoded
            // afresh, so that an ESC here starts the next sequence.
            altHeld = false;
            state = State::ground;
            ground(byte, keys);
        }
        return;
    case State::linuxFunction:
        if (byte >= 'A' && byte <= 'E')
            emit(f(byte - 'A' + 1), keys);
        else
            altHeld = false, state = State::ground;
        return;
    case State::utf8:
        // A byte that does not continue the character breaks it off and is decoded on its own, so
        // that its key is not lost.
        if ((byte & 0xC0) != 0x80) {
            altHeld = false;
            state = State::ground;
            ground(byte, keys);
            return;
        }
        // A continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9. A character without
        // a glyph in the set yields no key.
        codePoint = codePoint << 6 | (byte & 0x3F);
        if (--utf8Remaining == 0) {
            int character = characterOfGlyph(codePoint);
            if (character >= 0)
                emit(uint16_t(character), keys);
            else
                altHeld = false, state = State::ground;
        }
        return;
    }
}

// Modifiers stand in the second parameter, or in a single one after ESC O. ESC [ 1 ; 5 C is right,
// 0x327, with Ctrl, 0x400, and gives 0x727. A sequence that names no key appends nothing.
void KeyDecoder::finishSequence(uint8_t final, std::vector<uint16_t>& keys)
{
    uint16_t key = 0;
    uint16_t flags = 0;
    if (!notAKey) {
        if (final == '~') {
            key = paramCount >= 1 ? keyOfNumber(params[0]) : 0;
            if (paramCount >= 2) flags = modifierFlags(params[1]);
        } else {
            key = keyOfLetter(final);
            if (state == State::ss3 && final == 'M') key = KeyCode::enter;
            if (paramCount >= 2)
                flags = modifierFlags(params[1]);
            else if (paramCount == 1 && state == State::ss3)
                flags = modifierFlags(params[0]);
        }
    }
    if (key == 0) {
        altHeld = false;
        state = State::ground;
        return;
    }
    emit(uint16_t(key | flags), keys);
}

void KeyDecoder::flush(std::vector<uint16_t>& keys)
{
    switch (state) {
    case State::escape: emit(KeyCode::escape, keys); return;
    case State::csi:
    case State::ss3:
        // ESC [ with nothing after it becomes 0x800 | 0x5B = 0x85B. Once a parameter has begun, it
        // was no typed Alt key.
        if (paramCount == 0 && !paramStarted && !notAKey) {
            emit(uint16_t(KeyCode::alt | (state == State::csi ? '[' : 'O')), keys);
            return;
        }
        break;
    default: break;
    }
    altHeld = false;
    state = State::ground;
}

}  // namespace tessaline
