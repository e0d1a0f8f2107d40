// The debugger session: the shared block's signature and versions, the participant
// numbers and their mutexes, the window handles, and the session's misuse reports.
#include "debuglink_processes.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/LinkBlock.h"
#include "platform/Exceptions.h"
#include "platform/IpcEvent.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tessaline {

namespace {

// A process that takes a PID as a participant, says 'h', and ends on 'q' or when killed.
int holdPid(ChildProcess& parent, int pid)
{
    DebuggerSession session;
    if (session.Open(pid, 0x1000 + uint32_t(pid)) != 0) return 1;
    parent.send('h');
    parent.receive(10000);
    session.Close();
    return 0;
}

class SessionTest : public ::testing::Test {
protected:
    void TearDown() override { debuggerSession.Close(); }
};

TEST_F(SessionTest, FirstOpenSignsTheBlockLaterOpensOnlyCount)
{
    ASSERT_EQ(debuggerSession.Open(-1, 0), 0);
    const uint8_t* view = debuggerSession.view;
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(memcmp(view, "QVSM\x04\x15\x04\x10", 8), 0);
    uint32_t marker;
    memcpy(&marker, view + 7560, 4);
    EXPECT_EQ(marker, 0xFFFFFFFFu);

    ASSERT_EQ(debuggerSession.Open(-1, 0), 0);
    EXPECT_EQ(debuggerSession.view, view);
    EXPECT_EQ(debuggerSession.openCount, 2);
    debuggerSession.Unuse();
    EXPECT_NE(debuggerSession.view, nullptr);
    debuggerSession.Unuse();
    EXPECT_EQ(debuggerSession.view, nullptr);
    EXPECT_EQ(debuggerSession.openCount, 0);
}

TEST_F(SessionTest, VersionsOfAnExistingBlock)
{
    struct Case {
        uint8_t versions[4];
        int result;
    } cases[] = {
        {{4, 15, 4, 10}, 5},  // creator older than 4.16
        {{5, 0, 4, 22}, 5},  // needs 4.22 or later
        {{4, 30, 4, 16}, 0},
        {{4, 16, 4, 21}, 0},
    };
    for (const Case& c : cases) {
        IpcSegment existing;  // keeps the block alive with the versions written here
        ASSERT_EQ(existing.open(ipcName(LinkBlock::name), LinkBlock::size, true), 0);
        ASSERT_EQ(existing.map(), 0);
        auto* bytes = static_cast<uint8_t*>(existing.view());
        memcpy(bytes, "QVSM", 4);
        memcpy(bytes + 4, c.versions, 4);
        EXPECT_EQ(debuggerSession.Open(-1, 0), c.result) << int(c.versions[0]) << "." << int(c.versions[1]);
        EXPECT_EQ(debuggerSession.view != nullptr, c.result == 0);
        EXPECT_EQ(memcmp(bytes + 4, c.versions, 4), 0) << "an existing block keeps its versions";
        debuggerSession.Close();
    }
}

TEST_F(SessionTest, PidsOfThisProcess)
{
    EXPECT_EQ(debuggerSession.LockPID(3, 0), 0);
    EXPECT_EQ(debuggerSession.LockPID(3, 0), 0);
    EXPECT_EQ(debuggerSession.pidLockCount, 2);
    EXPECT_EQ(debuggerSession.LockPID(4, 0), 4);
    EXPECT_EQ(debuggerSession.pid, 3);

    // Another process sees PID 3 taken, and free again once this one closes.
    ChildProcess observer([](ChildProcess& p) {
        DebuggerSession session;
        p.send(session.PIDExists(3) ? 'y' : 'n');
        p.receive(10000);
        p.send(session.PIDExists(3) ? 'y' : 'n');
        return 0;
    });
    EXPECT_EQ(observer.receive(), 'y');
    debuggerSession.Close();
    observer.send('c');
    EXPECT_EQ(observer.receive(), 'n');
    EXPECT_EQ(observer.join(), 0);
}

TEST_F(SessionTest, PidsHeldElsewhere)
{
    ChildProcess zero([](ChildProcess& p) { return holdPid(p, 0); });
    ASSERT_EQ(zero.receive(), 'h');
    EXPECT_EQ(debuggerSession.LockPID(9, 0), 2) << "PID 0 excludes PID 9";
    EXPECT_EQ(debuggerSession.pid, -1);
    EXPECT_EQ(debuggerSession.pidMutex, nullptr);
    EXPECT_EQ(debuggerSession.LockPID(0, 0), 1);
    EXPECT_NE(debuggerSession.PIDExists(0), nullptr);

    // Once its holder dies the PID is free, and so is its partner.
    zero.kill();
    zero.join();
    EXPECT_EQ(debuggerSession.PIDExists(0), nullptr);
    EXPECT_EQ(debuggerSession.LockPID(9, 0), 0);
}

TEST_F(SessionTest, WindowHandlesOfTheHeldPid)
{
    ASSERT_EQ(debuggerSession.Open(9, 0x12345678), 0);
    uint32_t entry;
    memcpy(&entry, debuggerSession.view + 44, 4);
    EXPECT_EQ(entry, 0x12345678u);
    debuggerSession.SetWindowHandle(0xCAFE);
    memcpy(&entry, debuggerSession.view + 44, 4);
    EXPECT_EQ(entry, 0xCAFEu);

    // Another participant's handle shows in the same block.
    ChildProcess five([](ChildProcess& p) { return holdPid(p, 5); });
    ASSERT_EQ(five.receive(), 'h');
    memcpy(&entry, debuggerSession.view + 8 + 4 * 5, 4);
    EXPECT_EQ(entry, 0x1005u);
    five.send('q');
    EXPECT_EQ(five.join(), 0);
}

std::string fatalText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "";
}

TEST_F(SessionTest, MisuseReports)
{
    DebuggerSession session;
    EXPECT_EQ(fatalText([&] { session.SetWindowHandle(1); }), "PID = -1 in SetWindowHandle");

    ASSERT_EQ(session.Open(-1, 0), 0);
    session.Lock();
    session.Lock();
    session.Unlock();
    EXPECT_EQ(fatalText([&] { session.Close(); }), "SharedMemory::Close() called while still locked!");
    EXPECT_EQ(session.view, nullptr);

    session.pidLockCount = 1;
    EXPECT_EQ(fatalText([&] { session.LockPID(1, 0); }), "*** Internal error at line 82 in file Dbgshare ***");
    session.pidLockCount = 0;
    session.pid = 2;
    EXPECT_EQ(fatalText([&] { session.LockPID(1, 0); }), "*** Internal error at line 90 in file Dbgshare ***");
    session.pid = -1;
    session.openCount = 1;
    EXPECT_EQ(fatalText([&] { session.Open(-1, 0); }), "*** Internal error at line 27 in file Dbgshare ***");
    session.openCount = 0;
    session.view = reinterpret_cast<uint8_t*>(&session);
    EXPECT_EQ(fatalText([&] { session.Open(-1, 0); }), "*** Internal error at line 31 in file Dbgshare ***");
    session.view = nullptr;
}

std::string ownUser()
{
    const passwd* entry = getpwuid(geteuid());
    return (entry ? std::string(entry->pw_name) + " (" : "") + std::to_string(geteuid()) + (entry ? ")" : "");
}

// The user that makes the objects first: nobody, where it exists.
constexpr uid_t otherUser = 65534;

// Makes the segment of a name as another user, in a child that gives up root first.
bool makeAsOtherUser(const std::string& segmentName)
{
    ChildProcess maker([&segmentName](ChildProcess&) {
        if (setgroups(0, nullptr) != 0 || setgid(otherUser) != 0 || setuid(otherUser) != 0) return 1;
        const int handle = shm_open(segmentName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        return handle >= 0 && ftruncate(handle, 9120) == 0 ? 0 : 2;
    });
    return maker.join() == 0;
}

// Every object of the link, each made first by another user (who could then read the
// card traffic, rewrite answers or hold a mutex): the process that comes to make or open
// it stops with a message naming the object and its owner.
TEST_F(SessionTest, ObjectsMadeFirstByAnotherUserAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can make objects as another user here";
    char portEvent[64];
    snprintf(portEvent, sizeof portEvent, portEventFormat, 201);
    struct Case {
        std::string text;
        std::function<void()> use;
    };
    const std::string blockMutex = std::string(LinkBlock::name) + " Mutex";
    const passwd* entry = getpwuid(otherUser);
    const std::string owner =
        entry ? std::string(entry->pw_name) + " (" + std::to_string(otherUser) + ")" : std::to_string(otherUser);
    const Case cases[] = {
        {LinkBlock::name, [] { debuggerSession.Open(-1, 0); }},
        {blockMutex, [] { debuggerSession.Open(-1, 0); }},
        {pidMutexName(9), [] { debuggerSession.LockPID(9, 0); }},
        {pidMutexName(5), [] { debuggerSession.PIDExists(5); }},
        {portEvent, [&portEvent] { NamedEvent().create(portEvent); }},
        {terminalEventName, [] { NamedEvent().create(terminalEventName); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = ipcName(c.text);
        ASSERT_TRUE(makeAsOtherUser(name)) << "cannot make " << name << " as user " << otherUser;
        const std::string refusal = fatalText(c.use);
        EXPECT_NE(refusal.find(ipcPath(name)), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("belongs to user " + owner), std::string::npos) << refusal;
        debuggerSession.Close();
        shm_unlink(name.c_str());
    }
}

// One of our own that other users may read or write, or a link in its place, is
// refused as well.
TEST_F(SessionTest, ObjectsOpenToOthersOrNotPlainFilesAreRefused)
{
    const std::string name = ipcName(terminalEventName);
    const int handle = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(handle, 0);
    fchmod(handle, 0666);
    close(handle);
    EXPECT_EQ(fatalText([] { NamedEvent().create(terminalEventName); }),
              "link object " + ipcPath(name) + " is open to other users (mode 666): refused");
    shm_unlink(name.c_str());

    ASSERT_EQ(symlink("/etc/passwd", ipcPath(name).c_str()), 0);
    EXPECT_EQ(fatalText([] { NamedEvent().create(terminalEventName); }),
              "link object " + ipcPath(name) + " is a symbolic link owned by user " + ownUser() + ": refused");
    unlink(ipcPath(name).c_str());
}

// Something other than a segment planted at a name (a folder, a FIFO, a socket) is named
// for what it is and whose, in a message that fits the fatal message's 127 characters
// however long the tag makes the name.
TEST_F(SessionTest, ThingsPlantedAtANameAreToldWithTheirOwner)
{
    const std::string ownTag = getenv("QVLINKTAG");
    const std::string longTag = ownTag + std::string(maxLinkTag - ownTag.size(), 'x');
    const auto folder = [](const char* path) { return mkdir(path, 0700); };
    const auto makeEvent = [] { NamedEvent().create(terminalEventName); };
    struct Case {
        const char* kind;
        const std::string& tag;
        std::string text;  // the system's name of the object
        std::function<int(const char*)> plant;  // 0 when made
        std::function<void()> use;
    } cases[] = {
        {"a directory", ownTag, terminalEventName, folder, makeEvent},
        {"a directory", ownTag, pidMutexName(5), folder, [] { debuggerSession.PIDExists(5); }},
        {"a FIFO", ownTag, terminalEventName, [](const char* path) { return mkfifo(path, 0600); }, makeEvent},
        {"a socket", ownTag, terminalEventName,
         [](const char* path) {
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             if (strlen(path) >= sizeof address.sun_path) return -1;
             strcpy(address.sun_path, path);
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             const int made = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
             close(s);
             return made;
         },
         makeEvent},
        {"a directory", longTag, pidMutexName(9), folder, [] { debuggerSession.LockPID(9, 0); }},
    };
    for (const Case& c : cases) {
        setenv("QVLINKTAG", c.tag.c_str(), 1);
        const std::string path = ipcPath(ipcName(c.text));
        SCOPED_TRACE(path);
        ASSERT_EQ(c.plant(path.c_str()), 0) << strerror(errno);
        const std::string refusal = fatalText(c.use);
        const std::string tail = std::string(" is ") + c.kind + " owned by user " + ownUser() + ": refused";
        if (c.tag == ownTag) {
            EXPECT_EQ(refusal, "link object " + path + tail);
        } else {
            EXPECT_EQ(refusal.size(), 127u) << refusal;
            EXPECT_EQ(refusal.rfind("link object " + path.substr(0, 40), 0), 0u) << refusal;
            EXPECT_EQ(refusal.substr(refusal.size() - std::min(refusal.size(), tail.size() + 3)), "..." + tail)
                << refusal;
        }
        debuggerSession.Close();
        remove(path.c_str());
    }
    setenv("QVLINKTAG", ownTag.c_str(), 1);
}

}  // namespace

}  // namespace tessaline
