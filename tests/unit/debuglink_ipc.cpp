// The Linux layer of the debugger link: named segments, mutexes and events between processes.
#include "debuglink_processes.h"
#include "platform/Exceptions.h"
#include "platform/IpcEvent.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

namespace tessaline {

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A child that takes the named mutex, says 'h' and then waits for 'q' (release and
// end), or 'd' (end while holding it).
int holdMutex(ChildProcess& parent, const char* name)
{
    NamedMutex mutex;
    bool existed = false;
    // create() with true gives ownership only when it makes the mutex. If the name existed, the
    // mutex has to be taken with a wait, and wait(0) fails at once if someone else holds it.
    if (mutex.create(name, true, existed) != 0 || (existed && mutex.wait(0) != WaitResult::signalled)) return 1;
    // Sent only once the mutex is held, so a test that has received 'h' can rely on that.
    parent.send('h');
    const char order = parent.receive(10000);
    // Any order but 'q', and also the 0 that receive() gives after 10 s of silence, leaves without
    // a release.
    if (order == 'q') mutex.release();
    return 0;
}

TEST(LinkMutex, HeldByAnotherProcessThenAbandonedWhenItsOwnerDies)
{
    ChildProcess owner([](ChildProcess& p) { return holdMutex(p, "mutex A"); });
    ASSERT_EQ(owner.receive(), 'h');

    NamedMutex mutex;
    bool existed = false;
    ASSERT_EQ(mutex.create("mutex A", true, existed), 0);
    EXPECT_TRUE(existed);
    // The mutex existed, so asking for ownership in create() gave none: the wait times out and the
    // release fails.
    EXPECT_EQ(mutex.wait(0), WaitResult::timeout);
    EXPECT_FALSE(mutex.release()) << "only the owner may release";
    EXPECT_EQ(mutex.error, EPERM);
    const auto start = Clock::now();
    EXPECT_EQ(mutex.wait(30), WaitResult::timeout);
    // 25 rather than 30 leaves room for timer rounding and for msSince() cutting off fractions of
    // a millisecond.
    EXPECT_GE(msSince(start), 25);

    owner.send('d');  // ends without releasing
    EXPECT_EQ(owner.join(), 0);
    // An abandoned result still hands over ownership, which is why the release below must succeed.
    EXPECT_EQ(mutex.wait(5000), WaitResult::abandoned);
    ASSERT_TRUE(mutex.release());
    EXPECT_EQ(mutex.wait(0), WaitResult::signalled) << "usable again after the abandonment";
    EXPECT_TRUE(mutex.release());
}

TEST(LinkMutex, ReleasedByItsOwnerIsFreeNotAbandoned)
{
    ChildProcess owner([](ChildProcess& p) { return holdMutex(p, "mutex B"); });
    ASSERT_EQ(owner.receive(), 'h');
    NamedMutex mutex;
    // Opened while the owner still lives: the name goes away with its last user, and open() does
    // not make a mutex.
    ASSERT_EQ(mutex.open("mutex B"), 0);
    owner.send('q');
    EXPECT_EQ(owner.join(), 0);
    EXPECT_EQ(mutex.wait(1000), WaitResult::signalled);
    EXPECT_TRUE(mutex.release());
}

TEST(LinkMutex, OwnerTakesItAgainAndReleasesEachTake)
{
    NamedMutex mutex;
    // Starts as true so that the check below shows create() itself wrote false.
    bool existed = true;
    ASSERT_EQ(mutex.create("mutex C", true, existed), 0);
    EXPECT_FALSE(existed);
    // Second take by the same owner, after the one in create(). The count goes 1, 2, then 1 and 0
    // with the two releases, so a third release has nothing to give back.
    EXPECT_EQ(mutex.wait(0), WaitResult::signalled);
    EXPECT_TRUE(mutex.release());
    EXPECT_TRUE(mutex.release());
    EXPECT_FALSE(mutex.release());
}

TEST(LinkMutex, OpeningNeedsAnExistingMutex)
{
    NamedMutex mutex;
    EXPECT_EQ(mutex.open("mutex nobody made"), ENOENT);

    // One left behind by a process that died is gone as well.
    ChildProcess owner([](ChildProcess& p) { return holdMutex(p, "mutex D"); });
    ASSERT_EQ(owner.receive(), 'h');
    owner.send('d');
    EXPECT_EQ(owner.join(), 0);
    // The child was the only user of the name, so its end removed it and open() reports ENOENT
    // instead of an abandoned mutex.
    EXPECT_EQ(mutex.open("mutex D"), ENOENT);
}

TEST(LinkEvent, AutoResetBetweenProcesses)
{
    NamedEvent event;
    ASSERT_EQ(event.create("event A"), 0);
    auto start = Clock::now();
    EXPECT_EQ(event.wait(30), WaitResult::timeout) << "not set when made";
    EXPECT_GE(msSince(start), 25);

    ChildProcess setter([](ChildProcess& p) {
        NamedEvent other;
        // The name exists already, so create() joins the parent's event here.
        if (other.create("event A") != 0) return 1;
        // A 0 from receive(), after 10 s without an order or when the parent's end is closed,
        // leaves the loop with exit code 3.
        while (char order = p.receive(10000)) {
            if (order == 's' && !other.set()) return 2;
            if (order == 'S') {
                if (!other.set() || !other.set()) return 2;
                // Sent after both sets, so the parent can check with wait(0) and needs no time
                // allowance.
                p.send('k');
            }
            if (order == 'q') return 0;
        }
        return 3;
    });
    setter.send('s');
    EXPECT_EQ(event.wait(5000), WaitResult::signalled);
    EXPECT_EQ(event.wait(0), WaitResult::timeout) << "one set releases one wait";

    setter.send('S');
    ASSERT_EQ(setter.receive(), 'k');
    EXPECT_EQ(event.wait(0), WaitResult::signalled);
    EXPECT_EQ(event.wait(0), WaitResult::timeout) << "two sets before a wait count once";

    ASSERT_TRUE(event.set());
    // Reset takes back a set that no wait has used yet.
    ASSERT_TRUE(event.reset());
    EXPECT_EQ(event.wait(0), WaitResult::timeout);
    setter.send('q');
    EXPECT_EQ(setter.join(), 0);
}

// Waiters killed at any point of their wait leave nothing that stops a set or the
// next wait: the event holds no lock while a process sleeps on it.
TEST(LinkEvent, WaitersKilledInTheirWaitWedgeNobody)
{
    NamedEvent event;
    ASSERT_EQ(event.create("event C"), 0);
    for (int round = 0; round < 20; ++round) {
        ChildProcess waiter([](ChildProcess& p) {
            NamedEvent other;
            if (other.create("event C") != 0) return 1;
            // Sent before the wait starts, so the kill may land ahead of the wait, on its way in
            // or during the sleep; the 20 rounds give it a chance to hit different points.
            p.send('w');
            other.wait(ipcInfinite);
            return 0;
        });
        ASSERT_EQ(waiter.receive(), 'w');
        waiter.kill();
        // Reaped before the set, so the dead waiter cannot use up the signal that this process
        // waits for next.
        waiter.join();
        ASSERT_TRUE(event.set());
        EXPECT_EQ(event.wait(5000), WaitResult::signalled) << "round " << round;
    }
}

TEST(LinkWait, EndsWithTheEventOrWithTheMutexOwnersDeath)
{
    NamedEvent event;
    ASSERT_EQ(event.create("event B"), 0);
    ChildProcess owner([](ChildProcess& p) { return holdMutex(p, "mutex E"); });
    ASSERT_EQ(owner.receive(), 'h');
    NamedMutex mutex;
    ASSERT_EQ(mutex.open("mutex E"), 0);

    bool abandoned = false;
    int error = 0;
    // -1 means that the time ran out: the event is not set and the child holds the mutex.
    EXPECT_EQ(waitForEventOrMutex(event, mutex, 20, abandoned, error), -1);
    ASSERT_TRUE(event.set());
    // 0 stands for the event. This wait also uses up the set; otherwise the call after the owner's
    // death would return 0 again.
    EXPECT_EQ(waitForEventOrMutex(event, mutex, 5000, abandoned, error), 0);

    owner.send('d');
    // 1 stands for the mutex. There is no join() first, so the owner may die while this call is
    // already sleeping. The caller owns the mutex afterwards and has to release it.
    EXPECT_EQ(waitForEventOrMutex(event, mutex, 5000, abandoned, error), 1);
    EXPECT_TRUE(abandoned);
    EXPECT_TRUE(mutex.release());
    EXPECT_EQ(owner.join(), 0);
}

TEST(LinkSegment, SharedWhileOpenMadeAnewOnceEveryUserHasGone)
{
    IpcSegment segment;
    ASSERT_EQ(segment.open(ipcName("segment A"), 64, true), 0);
    ASSERT_EQ(segment.map(), 0);
    EXPECT_TRUE(segment.madeAnew());

    ChildProcess writer([](ChildProcess& p) {
        IpcSegment other;
        // Being told that the segment is new would mean that the child got one of its own instead
        // of the parent's, so that counts as a failure too.
        if (other.open(ipcName("segment A"), 64, true) != 0 || other.map() != 0 || other.madeAnew()) return 1;
        memcpy(other.view(), "hello", 5);
        p.send('w');
        return 0;
    });
    ASSERT_EQ(writer.receive(), 'w');
    EXPECT_EQ(writer.join(), 0);
    // The writer has ended, but this process still has the segment open, so the bytes stay.
    EXPECT_EQ(memcmp(segment.view(), "hello", 5), 0);

    // Closes the last use, so the next open must make a fresh segment. A zero first byte shows
    // that the 'h' of the old content is gone.
    segment.close();
    IpcSegment again;
    ASSERT_EQ(again.open(ipcName("segment A"), 64, true), 0);
    ASSERT_EQ(again.map(), 0);
    EXPECT_TRUE(again.madeAnew());
    EXPECT_EQ(static_cast<const char*>(again.view())[0], 0);
}

// A handler that was there before the link objects (installed before any test opens
// one): one that returns lets the process go on, so the names it still uses must stay
// (and the next signal reaches the handler again); one that puts the default back and
// raises the signal again ends the process, and its names go with it.
volatile sig_atomic_t handled = 0;
// Set only in a forked child, which changes its own copy; in the test program it stays 0. The same
// goes for the count in handled, which therefore starts at 0 in the child.
volatile sig_atomic_t endsTheProcess = 0;
void earlierHandler(int signal)
{
    handled = handled + 1;
    if (!endsTheProcess) return;
    ::signal(signal, SIG_DFL);
    raise(signal);
}
// Initialised before main() runs the tests, so the handler is in place before a test opens a link
// object. The comma expression only gives the call a place in an initialiser.
const bool earlierHandlerInstalled = (signal(SIGUSR2, earlierHandler), true);

TEST(LinkSegment, SignalsEndingTheProcessTakeTheNamesOthersLeaveThem)
{
    const std::string name = ipcName("segment S");
    const std::string path = ipcPath(name);
    ChildProcess goesOn([&](ChildProcess&) {
        IpcSegment segment;
        if (segment.open(name, 64, true) != 0 || segment.map() != 0) return 1;
        raise(SIGUSR2);
        // The second signal shows that the first one left the handler installed.
        raise(SIGUSR2);
        if (handled != 2) return 2;
        // The segment is still open here, so its name must still exist.
        if (access(path.c_str(), F_OK) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(goesOn.join(), 0) << "1: no segment, 2: handler not reached twice, 3: name removed";

    ChildProcess ends([&](ChildProcess& p) {
        endsTheProcess = 1;
        IpcSegment segment;
        if (segment.open(name, 64, true) != 0 || segment.map() != 0) return 1;
        // Tells the test that the segment was opened, so a name missing later was removed and not
        // simply never made.
        p.send('o');
        raise(SIGUSR2);
        // Reached only if the process outlives the signal; join() then gives 2 instead of 128 +
        // SIGUSR2.
        return 2;
    });
    EXPECT_EQ(ends.receive(), 'o');
    EXPECT_EQ(ends.join(), 128 + SIGUSR2);
    // No destructor runs in a process ended by a signal, so the name has to be removed while the
    // signal is being handled.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the name stayed after the process ended";
}

TEST(LinkSegment, NamesCarryTheUserAndTheTag)
{
    const std::string name = ipcName("Quorvantine Polyinspector Mutex 9");
    // With user id 1000 and tag ut42 the name ends in "@1000.ut42". LinkObjectsLeftCheck looks for
    // this same suffix in /dev/shm, so the two must change together.
    EXPECT_EQ(name, "/Quorvantine Polyinspector Mutex 9@" + std::to_string(getuid()) + "." + getenv("QVLINKTAG"));
    // The search starts at 1 to pass the leading slash, the only one a shared memory name may
    // portably hold.
    EXPECT_EQ(ipcName("a/b").find("/", 1), std::string::npos);
}

// A tag is never cut to fit: two long tags that differ only after the cut would meet in
// one name space. The longest allowed still makes the longest name.
TEST(LinkSegment, ATagTooLongForANameIsRefused)
{
    const std::string ownTag = getenv("QVLINKTAG");
    const std::string longest = ownTag + std::string(maxLinkTag - ownTag.size(), 'x');
    setenv("QVLINKTAG", longest.c_str(), 1);
    {
        NamedMutex mutex;
        bool existed = false;
        EXPECT_EQ(mutex.create("Quorvantine Polyinspector Shared Memory Mutex", false, existed), 0);
    }
    setenv("QVLINKTAG", (longest + "y").c_str(), 1);
    std::string refusal;
    try {
        ipcName("Quorvantine Polyinspector Mutex 9");
    } catch (const FatalError& e) {
        refusal = e.what();
    }
    setenv("QVLINKTAG", ownTag.c_str(), 1);
    EXPECT_EQ(refusal, "QVLINKTAG is longer than 128 characters: refused");
}

}  // namespace

}  // namespace tessaline
