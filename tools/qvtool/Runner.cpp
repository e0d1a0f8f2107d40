#include "tools/qvtool/Runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/qvtool/Binder.h"
#include "tools/qvtool/ImageSource.h"

namespace tessaline {

namespace qvtool {
namespace {

constexpr int failure = 2;

volatile sig_atomic_t childPid = 0;

// A termination request to the tool is passed on, so that the program cleans up (its
// terminal, its card session) and the tool can still remove the executable.
void forwardSignal(int signal)
{
    if (childPid > 0) kill(childPid, signal);
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The bound program as an executable only this process can reach: an anonymous memory
// file, which vanishes with its last descriptor even if the tool is killed; where the
// kernel has none, a mode-0700 file in the temporary folder, removed after the run.
class PrivateExecutable {
public:
    explicit PrivateExecutable(const std::vector<uint8_t>& program)
    {
        int fd = memfd_create("qvrun", MFD_CLOEXEC);
        if (fd >= 0) {
            bool written = writeAll(fd, program) && fchmod(fd, 0700) == 0;
            // Executing a file that is open for writing fails, so keep a read-only descriptor.
            std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (written) fd_ = open(self.c_str(), O_RDONLY | O_CLOEXEC);
            close(fd);
            if (fd_ >= 0) return;
        }
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/qvrun.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            throw InputError("cannot make a temporary program in " + pattern + ": " + std::strerror(errno), failure);
        path_ = name.data();
        bool written = writeAll(fd, program) && fchmod(fd, 0700) == 0;
        if (close(fd) != 0 || !written) {
            unlink(path_.c_str());
            throw InputError("cannot write the temporary program " + path_, failure);
        }
    }
    ~PrivateExecutable()
    {
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    PrivateExecutable(const PrivateExecutable&) = delete;
    PrivateExecutable& operator=(const PrivateExecutable&) = delete;

    // In the child: replaces the process with the program.
    void execute(char* const* argv) const
    {
        if (fd_ >= 0)
            fexecve(fd_, argv, environ);
        else
            execv(path_.c_str(), argv);
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

int runImage(const std::string& input, const std::vector<std::string>& arguments, const std::string& runner)
{
    std::vector<uint8_t> container = imageContainerOf(input);
    auto program = boundProgram(container, runner);
    if (!program) throw InputError("cannot read the runner " + runner, failure);
    PrivateExecutable executable(*program);

    // The program is named after its input, so that its load errors name what the user typed.
    std::vector<std::string> words{input};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Like system(): Ctrl-C and Ctrl-\ reach the program through the terminal; the tool
    // waits for it instead of dying first.
    struct sigaction ignore {
    }, forward{}, oldInt{}, oldQuit{}, oldTerm{}, oldHup{};
    ignore.sa_handler = SIG_IGN;
    forward.sa_handler = forwardSignal;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    sigaction(SIGTERM, &forward, &oldTerm);
    sigaction(SIGHUP, &forward, &oldHup);
    // A termination request between fork and noting the child's id would be lost: hold
    // it back until the id is known.
    sigset_t held, oldMask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &oldMask);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
        sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        executable.execute(argv.data());
        std::fprintf(stderr, "qvtool: cannot start %s: %s\n", input.c_str(), std::strerror(errno));
        _exit(failure);
    }
    int forkError = errno;
    int status = 0;
    if (pid > 0) childPid = pid;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        childPid = 0;
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    if (pid < 0) throw InputError(std::string("cannot start a process: ") + std::strerror(forkError), failure);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : failure;
}

}  // namespace qvtool

}  // namespace tessaline
