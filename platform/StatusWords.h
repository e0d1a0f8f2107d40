// The executor's status words as named constants, with their names and texts, all from
// the one table (platform/statuswords.def) so that a value is written once. The card's
// ISO words share that table; their texts are told by platform/StatusWordMeanings.h.
//
// The list lives beside CommsException (platform/Exceptions.h) rather than in card/: the
// session ciphers in crypto/ report their failures with it too, and card/ sits above crypto/.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaline {

#define QV_STATUS_WORD(name, value, text) inline constexpr uint16_t name = value;
#include "platform/statuswords.def"

// The constant's name for a status word of the list, or nullptr for any other value
// (a card's own status word).
constexpr const char* statusWordName(uint16_t statusWord)
{
#define QV_STATUS_WORD(name, value, text) \
    if (statusWord == (value)) return #name;
#include "platform/statuswords.def"
    return nullptr;
}

// What a status word of the list means, or nullptr for any other value.
constexpr const char* statusWordText(uint16_t statusWord)
{
#define QV_STATUS_WORD(name, value, text) \
    if (statusWord == (value)) return text;
#include "platform/statuswords.def"
    return nullptr;
}

// The value of a constant of the list by its name ("swCardError"), or -1.
constexpr int statusWordValue(std::string_view name)
{
#define QV_STATUS_WORD(constant, value, text) \
    if (name == #constant) return value;
#include "platform/statuswords.def"
    return -1;
}

// The two answers a card gives on success: 90 00, and 61 xx (more data waiting).
constexpr bool isSuccessStatus(uint8_t sw1, uint8_t sw2) { return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61; }

}  // namespace tessaline
