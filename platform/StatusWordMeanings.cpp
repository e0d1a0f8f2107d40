#include "platform/StatusWordMeanings.h"

#include "platform/StatusWords.h"

namespace tessaline {

namespace {

// The card's words of the table, in its order: the first row that matches wins.
struct IsoMeaning {
    uint16_t statusWord;
    uint16_t mask;
    const char* text;
};

const IsoMeaning isoMeanings[] = {
#define QV_CARD_STATUS_WORD(value, mask, text) {value, mask, text},
#include "platform/statuswords.def"
};

}  // namespace

std::string statusWordMeaning(uint16_t statusWord)
{
    if (const char* text = statusWordText(statusWord)) return std::string(statusWordName(statusWord)) + ": " + text;
    for (const IsoMeaning& m : isoMeanings) {
        if ((statusWord & m.mask) != m.statusWord) continue;
        std::string text = m.text;
        // 61 00 announces 256 bytes, as everywhere a transfer is sized.
        unsigned value = m.mask == 0xFFF0 ? statusWord & 0x0F : statusWord & 0xFF;
        if (value == 0 && m.statusWord == 0x6100) value = 256;
        if (const size_t at = text.find("%u"); at != std::string::npos) text.replace(at, 2, std::to_string(value));
        return text;
    }
    return "";
}

}  // namespace tessaline
