// Helpers for the debugger-link tests: a child process that runs a function and talks
// to the test over two pipes, waits with a limit (never a fixed sleep), and a private
// name space for the link's named objects so that test runs never meet.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaline {

// Gives this test program its own names ($QVLINKTAG) before any object is made; a
// child that has ended must not end the test when it is told something.
inline const bool linkTagSet = [] {
    std::string tag = "ut";  // appended: GCC 12 -O3 falsely reports -Wrestrict for "ut" + temporary
    tag += std::to_string(getpid());
    setenv("QVLINKTAG", tag.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// At the end of the test program: every object this program's tests made is gone again
// (a test that kills a process removes what that process made). Whatever is left fails
// the run and is removed, so that nothing stays in /dev/shm.
class LinkObjectsLeftCheck : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::string suffix = "@";
        suffix += std::to_string(getuid()) + "." + getenv("QVLINKTAG");
        std::string left;
        if (DIR* folder = opendir("/dev/shm")) {
            while (const dirent* entry = readdir(folder)) {
                const std::string name = entry->d_name;
                const bool ours = name.size() > suffix.size() &&
                                  name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
                if (ours) {
                    left += " '" + name + "'";
                    unlink(("/dev/shm/" + name).c_str());
                }
            }
            closedir(folder);
        }
        EXPECT_EQ(left, "") << "link objects left behind";
    }
};
inline ::testing::Environment* const linkObjectsLeftCheck =
    ::testing::AddGlobalTestEnvironment(new LinkObjectsLeftCheck);

class ChildProcess {
public:
    // The body runs in the child; its return value is the child's exit code.
    explicit ChildProcess(const std::function<int(ChildProcess&)>& body)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) abort();
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            toOther = up[1];
            fromOther = down[0];
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
            }
            _exit(code);
        }
        close(up[1]);
        close(down[0]);
        toOther = down[1];
        fromOther = up[0];
    }
    ~ChildProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            join();
        }
        close(toOther);
        close(fromOther);
    }

    void send(char c) { (void)!write(toOther, &c, 1); }
    // The next byte from the other side, or 0 when none comes in time (or it ended).
    char receive(int timeoutMs = 5000)
    {
        pollfd p{fromOther, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, timeoutMs) == 1 && read(fromOther, &c, 1) == 1) return c;
        return 0;
    }
    void kill() { ::kill(pid, SIGKILL); }
    // The child's exit code, or 128 + signal.
    int join()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid = -1;
    int toOther = -1;
    int fromOther = -1;
};

}  // namespace tessaline
