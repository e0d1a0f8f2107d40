// The settings store: a key made in a file the registry editor exported (UTF-16LE with
// its mark) keeps the file in that encoding and everything already in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files_fixture.h"
#include "platform/Registry.h"
#include "platform/Users.h"

namespace tessaline {

namespace {

std::string utf16le(const std::string& text)
{
    std::string out = "\xFF\xFE";
    for (char c : text) out += {c, '\0'};
    return out;
}

constexpr uid_t otherUser = 65534;
const char portKey[] = "Software\\Quorvantine\\TessalinePro";

struct KeyRun {
    std::string output;  // "port N", "no value", "no key", then standard error
    bool ended = false;  // within the time limit
};

// Opens the port's key in the settings file at path (making it when create is set) in a
// child process, as user `as` (the test must be root for another), and tells what it read.
// An empty path: no QVREGISTRY, HOME or XDG_CONFIG_HOME.
KeyRun openKeyInChild(const std::string& path, bool create, uid_t as = geteuid())
{
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        if (as != geteuid() && (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0)) _exit(3);
        if (path.empty()) {
            unsetenv("QVREGISTRY");
            unsetenv("HOME");
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("QVREGISTRY", path.c_str(), 1);
        }
        setvbuf(stdout, nullptr, _IONBF, 0);  // in order with standard error
        try {
            QVRegistry key(QVRegistry::currentUser, portKey, true, create);
            try {
                printf("port %u\n", key.readNumber("QVPORT"));
            } catch (const QVRegistryException&) {
                printf("no value\n");
            }
        } catch (const QVRegistryException&) {
            printf("no key\n");
        }
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    KeyRun run;
    char buffer[4096];
    pollfd wait = {out[0], POLLIN, 0};
    // A child blocked on the file is a fault, not a reason to wait for ever.
    while (poll(&wait, 1, 10000) > 0) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            run.ended = true;
            break;
        }
        run.output.append(buffer, size_t(n));
    }
    close(out[0]);
    if (!run.ended) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return run;
}

// Everything in the scratch folder (and the folder) given to uid, links themselves too.
void giveScratchTo(const std::filesystem::path& folder, uid_t uid)
{
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(lchown(folder.c_str(), uid, uid), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        EXPECT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// The file's type and mode bits in octal, or those of `mode` when given.
std::string modeAndKind(const std::string& path, mode_t mode = 0)
{
    struct stat status;
    if (!mode && lstat(path.c_str(), &status) != 0) return "missing";
    char text[32];
    snprintf(text, sizeof text, "%06o", unsigned(mode ? mode : status.st_mode));
    return text;
}

size_t entriesIn(const std::filesystem::path& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

const std::string portSection = "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]";
const std::string portSettings =
    "Windows Registry Editor Version 5.00\n\n" + portSection + "\n\"QVPORT\"=dword:00000003\n";

// A settings file that was not read whole, or that is not a regular file, is never
// written: its other settings would be lost, or a device turned into a file. The user
// is told, naming the file. As root the key is made as another user, whom mode 0200
// keeps out.
TEST(RegistrySettings, AFileNotReadWholeIsNeverWritten)
{
    const uid_t as = geteuid() == 0 ? otherUser : geteuid();
    const std::string large = portSettings + std::string(16 * 1024 * 1024, ';');
    struct Case {
        const char* what;
        std::string bytes;  // of a regular file
        std::function<bool(const std::string&)> make;  // the other kinds; false: cannot be made here
        std::string message;  // after "qvrun: settings file PATH: "
    } cases[] = {
        {"over the size cap", large, nullptr, "too large, ignored"},
        {"mode 0200", portSettings, [](const std::string& path) { return chmod(path.c_str(), 0200) == 0; },
         "cannot be read (Permission denied)"},
        {"a FIFO", "", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
         "cannot be read (not a regular file)"},
        {"a device", "",
         [](const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "cannot be read (not a regular file)"},
        {"a folder", "", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; },
         "cannot be read (Is a directory)"},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        const std::string path = (scratch.path / "registry.reg").string();
        if (!c.bytes.empty()) writeFileBytes(path, c.bytes);
        if (c.make && !c.make(path)) {
            printf("(%s: cannot be made here, not tried)\n", c.what);
            continue;
        }
        const std::string kind = modeAndKind(path);
        if (as != geteuid()) giveScratchTo(scratch.path, as);
        const KeyRun run = openKeyInChild(path, true, as);
        EXPECT_TRUE(run.ended) << c.what << ": the child waited on the file";
        const std::string prefix = "qvrun: settings file " + path + ": ";
        EXPECT_EQ(run.output, prefix + c.message + "\nno value\n" + prefix + "not written, as it was not read whole\n")
            << c.what;
        EXPECT_EQ(modeAndKind(path), kind) << c.what;
        if (!c.bytes.empty()) {
            chmod(path.c_str(), 0600);
            EXPECT_TRUE(fileBytes(path) == c.bytes) << c.what << ": the file changed";
        }
        EXPECT_EQ(entriesIn(scratch.path), 1u) << c.what << ": something was written beside it";
    }
}

const std::string otherSettings =
    "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n\"x\"=\"y\"\n";

// A symbolic link as the settings file stays a link: the key goes into its final target,
// which keeps its mode (a dangling link gets its target made).
TEST(RegistrySettings, ALinkedFileIsWrittenAtItsTargetWithItsMode)
{
    struct Case {
        const char* what;
        const char* link;  // registry.reg -> link; "hop" -> real/target.reg is there too
        mode_t mode;  // of real/target.reg; 0: there is none
    } cases[] = {
        {"a relative link, mode 0644", "real/target.reg", 0644},
        {"a link to a link, mode 0640", "hop", 0640},
        {"an absolute link, mode 0600", nullptr, 0600},
        {"a dangling link", "real/target.reg", 0},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        const std::string target = (scratch.path / "real/target.reg").string();
        std::filesystem::create_directory(scratch.path / "real");
        if (c.mode) {
            writeFileBytes(target, otherSettings);
            chmod(target.c_str(), c.mode);
        }
        std::filesystem::create_symlink("real/target.reg", scratch.path / "hop");
        std::filesystem::create_symlink(c.link ? c.link : target, scratch.path / "registry.reg");
        const std::string path = (scratch.path / "registry.reg").string();
        EXPECT_EQ(openKeyInChild(path, true).output, "no value\n") << c.what;
        EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.what << ": the link was replaced";
        const std::string added = "\n" + portSection + "\n";
        EXPECT_EQ(fileBytes(target), c.mode ? otherSettings + added : "Windows Registry Editor Version 5.00\n" + added)
            << c.what;
        EXPECT_EQ(modeAndKind(target), modeAndKind(target, S_IFREG | (c.mode ? c.mode : 0600))) << c.what;
        EXPECT_EQ(entriesIn(scratch.path / "real"), 1u) << c.what;
        EXPECT_EQ(openKeyInChild(path, false).output, "no value\n") << c.what << ": the key reads back";
    }
}

// Bytes the executor does not understand are not its to change: a lone surrogate in
// another program's value and an odd last byte stay as they were.
TEST(RegistrySettings, AKeyMadeInAWideFileKeepsEveryOtherByte)
{
    ScratchDirectory scratch;
    const std::string value =
        utf16le("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"x\"=\"");
    const std::string before = value + std::string("\x00\xD8", 2) + utf16le("\"\r\n").substr(2) + "\x41";
    writeFileBytes("settings.reg", before);
    EXPECT_EQ(openKeyInChild("settings.reg", true).output, "no value\n");
    const std::string added = utf16le("\n" + portSection + "\n").substr(2);
    EXPECT_TRUE(fileBytes("settings.reg") == before.substr(0, before.size() - 1) + added + "\x41")
        << "the file's other bytes changed";
    EXPECT_EQ(openKeyInChild("settings.reg", false).output, "no value\n") << "the key reads back";
}

// A settings file another user could have written (owned by someone else, or writable by
// others or by a group that is not the owner's own) would choose the reader that hears the
// user's card traffic: its settings are ignored, and it is never written.
TEST(RegistrySettings, AFileOthersCouldWriteIsRefused)
{
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string message;
    } cases[] = {
        {"writable by another group", 0664, geteuid(), otherUser, "is writable by other users (mode 664), ignored"},
        {"writable by others", 0606, geteuid(), getegid(), "is writable by other users (mode 606), ignored"},
        {"another user's", 0644, otherUser, otherUser, "belongs to user "},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        const std::string path = (scratch.path / "registry.reg").string();
        writeFileBytes(path, portSettings);
        chmod(path.c_str(), c.mode);
        if ((c.owner != geteuid() || c.group != getegid()) && lchown(path.c_str(), c.owner, c.group) != 0) {
            printf("(%s: needs root, not tried)\n", c.what);
            continue;
        }
        const std::string prefix = "qvrun: settings file " + path + ": ";
        const std::string output = openKeyInChild(path, true).output;
        EXPECT_EQ(output.substr(0, prefix.size() + c.message.size()), prefix + c.message) << c.what << ": " << output;
        EXPECT_NE(output.find("\nno value\n" + prefix + "not written, as it was not read whole\n"), std::string::npos)
            << c.what << ": " << output;
        EXPECT_EQ(fileBytes(path), portSettings) << c.what;
    }
}

// Where every user has a group of their own (a umask of 002), the group's write bit lets
// no one else in: such a file is read as any other.
TEST(RegistrySettings, AFileWritableByTheOwnersOwnGroupIsRead)
{
    if (!privateGroupOf(geteuid(), getegid())) GTEST_SKIP() << "the user's primary group names other users";
    ScratchDirectory scratch;
    const std::string path = (scratch.path / "registry.reg").string();
    writeFileBytes(path, portSettings);
    chmod(path.c_str(), 0664);
    EXPECT_EQ(openKeyInChild(path, false).output, "port 3\n");
}

// Without HOME the settings come from the home the password database gives; a user it
// does not know has no settings file at all, and the current folder (perhaps anyone's)
// is never used in its place.
TEST(RegistrySettings, WithoutAHomeTheCurrentFolderIsNeverUsed)
{
    constexpr uid_t unknownUser = 3999999;
    if (geteuid() != 0 || getpwuid(unknownUser)) GTEST_SKIP() << "needs root and a user id the system does not know";
    ScratchDirectory scratch;
    chmod(scratch.path.c_str(), 0777);
    EXPECT_EQ(openKeyInChild("", true, unknownUser).output,
              "qvrun: no settings file: HOME is not set and user 3999999 has no home folder\nno value\n");
    EXPECT_EQ(entriesIn(scratch.path), 0u) << "a settings file was made in the current folder";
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
