// Fatal messages as a user's terminal receives them: names from outside are shown, never
// obeyed, and a message cut to its 127 characters never ends inside an escape or a character.
#include <gtest/gtest.h>

#include <string>

#include "platform/Exceptions.h"

namespace tessaline {

namespace {

struct MessageCase {
    const char* what;
    std::string name;
    std::string shown;
};

TEST(FatalMessages, NamesAreShownAsUtf8OrEscaped)
{
    const MessageCase cases[] = {
        {"plain text", "list.txt", "list.txt"},
        {"control bytes", "a\x1b[2J\x7f", "a\\x1B[2J\\x7F"},
        {"UTF-8 letters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x83\x8f",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x83\x8f"},
        {"a Latin-1 byte", "caf\xe9", "caf\\xE9"},
        {"a CSI introducer (C1 control)", "\x9b\x32J", "\\x9B2J"},
        {"C1 control written in UTF-8", "\xc2\x9b\x32J", "\\xC2\\x9B2J"},
        {"a lead byte without its follower", "\xc3!", "\\xC3!"},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"a character cut at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
    };
    for (const MessageCase& c : cases)
        EXPECT_EQ(FatalError("\"@%s\": not found", c.name.c_str()).what(), "\"@" + c.shown + "\": not found") << c.what;
}

TEST(FatalMessages, CutNeverSplitsACharacterOrAnEscape)
{
    // 125 ASCII bytes, then a two-byte character that would end at byte 127 of 127.
    const std::string fits = std::string(125, 'a') + "\xc3\xa9";
    EXPECT_EQ(FatalError("%s", fits.c_str()).what(), fits);
    const std::string over = std::string(126, 'a') + "\xc3\xa9";
    EXPECT_EQ(FatalError("%s", over.c_str()).what(), std::string(126, 'a'));
    const std::string escaped = std::string(124, 'a') + "\xff";
    EXPECT_EQ(FatalError("%s", escaped.c_str()).what(), std::string(124, 'a'));
    EXPECT_EQ(FatalError("%s", (std::string(123, 'a') + "\xff").c_str()).what(), std::string(123, 'a') + "\\xFF");
}

}  // namespace

}  // namespace tessaline
