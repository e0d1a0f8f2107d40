// Status words as qvtool card tells them: every word of the executor's list has its own
// meaning under its constant's name, and the card's ISO words are told with their counts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The guide's troubleshooting table lists every word of the executor's table once, with
// the table's name and meaning, so the guide cannot fall behind the code.
TEST(StatusWordMeanings, TheGuideListsEveryExecutorWord)
{
    std::ifstream guide(QV_TEST_DATA "/../../docs/guide.md");
    ASSERT_TRUE(guide) << "docs/guide.md";
    std::string line;
    while (std::getline(guide, line) && line != "## Troubleshooting by status word") {}
    ASSERT_FALSE(guide.eof()) << "the guide has no troubleshooting section";

    std::map<std::string, int> listed;
    while (std::getline(guide, line) && line.rfind("## ", 0) != 0) {
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) {
            const size_t first = cell.find_first_not_of(' ');
            cells.push_back(first == std::string::npos ? ""
                                                       : cell.substr(first, cell.find_last_not_of(' ') + 1 - first));
        }
        if (cells.size() < 3 || cells[1].size() < 3 || cells[1].front() != '`') continue;
        const std::string name = cells[1].substr(1, cells[1].size() - 2);
        const int value = statusWordValue(name);
        ASSERT_GE(value, 0) << name << " is not a status word of the table";
        EXPECT_EQ(std::stoi(cells[0], nullptr, 16), value) << name;
        EXPECT_STREQ(cells[2].c_str(), statusWordText(uint16_t(value))) << name;
        ++listed[name];
    }
#define QV_STATUS_WORD(name, value, text) EXPECT_EQ(listed[#name], 1) << #name;
#include "platform/statuswords.def"
}

}  // namespace

}  // namespace tessaline
