// Status words as qvtool card tells them: every word of the executor's list has its own
// meaning under its constant's name, and the card's ISO words are told with their counts.
#include <gtest/gtest.h>

#include <string>

#include "platform/StatusWordMeanings.h"
#include "platform/StatusWords.h"

namespace tessaline {

namespace {

TEST(StatusWordMeanings, EveryExecutorWordIsToldByItsName){
#define QV_STATUS_WORD(name, value, text)                                      \
    {                                                                          \
        const std::string meaning = statusWordMeaning(value);                  \
        EXPECT_EQ(meaning.rfind(std::string(#name) + ": ", 0), 0u) << meaning; \
        EXPECT_GT(meaning.size(), std::string(#name).size() + 2) << #name;     \
    }
#include "platform/statuswords.def"
}

TEST(StatusWordMeanings, CardWords)
{
    const struct {
        uint16_t statusWord;
        const char* meaning;
    } cases[] = {
        {0x6105, "command completed, 5 bytes waiting"},
        {0x6100, "command completed, 256 bytes waiting"},
        {0x63C2, "warning: counter 2 (tries left)"},
        {0x6C10, "wrong length Le: 16 bytes available"},
        {0x6A82, "file not found"},
        {0x6D00, "instruction code not supported or invalid"},
        {0x1234, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(statusWordMeaning(c.statusWord), c.meaning) << std::hex << c.statusWord;
}

}  // namespace

}  // namespace tessaline
