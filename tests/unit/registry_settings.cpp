// The settings store: a key made in a file the registry editor exported (UTF-16LE with
// its mark) keeps the file in that encoding and everything already in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "files_fixture.h"
#include "platform/Registry.h"

namespace tessaline {

namespace {

std::string utf16le(const std::string& text)
{
    std::string out = "\xFF\xFE";
    for (char c : text) out += {c, '\0'};
    return out;
}

TEST(RegistrySettings, AKeyMadeInAWideFileKeepsItWide)
{
    ScratchDirectory scratch;
    const std::string before =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]\r\n\"QVPORT\"=dword:000000c9\r\n";
    writeFileBytes("settings.reg", utf16le(before));
    setenv("QVREGISTRY", "settings.reg", 1);
    {
        QVRegistry made(QVRegistry::currentUser, "SOFTWARE\\Quorvantine", true, true);
    }
    const std::string after = fileBytes("settings.reg");
    EXPECT_EQ(after, utf16le(before + "\n[HKEY_CURRENT_USER\\SOFTWARE\\Quorvantine]\n"));
    QVRegistry port(QVRegistry::currentUser, "Software\\Quorvantine\\TessalinePro", false, false);
    EXPECT_EQ(port.readNumber("QVPORT"), 201u);
    EXPECT_NO_THROW(QVRegistry(QVRegistry::currentUser, "SOFTWARE\\Quorvantine", false, false));
    unsetenv("QVREGISTRY");
}

// A file with UTF-8's mark keeps it. Here a second mark hides the first section header
// (the line is not understood): had the key's write-back dropped the first mark, the
// header would show and its value with it (found by the settings fuzz target).
TEST(RegistrySettings, AKeyMadeInAMarkedFileKeepsTheMark)
{
    ScratchDirectory scratch;
    const std::string section = "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]";
    const std::string before = "\xEF\xBB\xBF\xEF\xBB\xBF" + section + "\n\"QVPORT\"=dword:000000c9\n";
    writeFileBytes("settings.reg", before);
    setenv("QVREGISTRY", "settings.reg", 1);
    {
        QVRegistry made(QVRegistry::currentUser, "Software\\Quorvantine\\TessalinePro", true, true);
        EXPECT_THROW(made.readNumber("QVPORT"), QVRegistryException);
    }
    EXPECT_EQ(fileBytes("settings.reg"), before + "\n" + section + "\n");
    QVRegistry again(QVRegistry::currentUser, "Software\\Quorvantine\\TessalinePro", false, false);
    EXPECT_THROW(again.readNumber("QVPORT"), QVRegistryException);
    unsetenv("QVREGISTRY");
}

}  // namespace

}  // namespace tessaline
