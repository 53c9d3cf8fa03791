/*
 * Spawns a program with its standard output and errors on two pipes, collects what it writes and
 * turns its wait status into one number. The constructor starts it, ReadLine takes single lines
 * while it runs, and Finish drains both pipes and reaps it. ReadLine and Finish share
 * outBuffered_, so bytes read past a returned line are kept for the next call. A pid_ above zero
 * stands for a child not yet reaped; once Finish has reset it, Signal and the destructor send
 * nothing.
 */
#include "tests/ctl/ctl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/support/test_env.h"

extern char **environ;

namespace ctl_test {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of the test, with the daemon's path and a quiet host log.
std::vector<std::string> child_environment(const std::string &socketPath) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        // Inherited entries are dropped, not just followed by new ones, because a lookup may stop
        // at the first of two equal names. The lengths 22 and 14 include the equals sign, so a
        // longer name with the same beginning is kept.
        if (strncmp(*e, "HUSHTONE_HARKD_SOCKET=", 22) == 0 || strncmp(*e, "HOSTLOG_QUIET=", 14) == 0) continue;
        env.push_back(*e);
    }
    env.push_back("HUSHTONE_HARKD_SOCKET=" + socketPath);
    env.push_back("HOSTLOG_QUIET=1");
    return env;
}

// The pointers borrow the strings' own buffers: `strings` must outlive the result and stay
// unchanged until the spawn. The null at the end is what marks the end of argv and envp.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (std::string &s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Never negative, since poll takes a negative time-out as a wait without end.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

CtlProcess::CtlProcess(const std::string &socketPath, const std::vector<std::string> &args,
                       const std::string &terminal) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    std::vector<std::string> argv = hushtone_test::SplitText(HARKD_CTL_EMULATOR, '|');
    argv.push_back(HARKD_CTL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_environment(socketPath);
    std::vector<char *> argvp = pointers(argv);
    std::vector<char *> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks close-on-exec, so the child keeps just descriptors 1 and 2 of
    // the pipes.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Opened after the new session is made, so that it becomes the
    // session's controlling terminal.
    if (!terminal.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    // The program starts with the default dispositions whatever the test
    // runner ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (!terminal.empty()) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // Failure is a non-zero return value, and pid_ may then hold anything, hence the reset.
    if (posix_spawnp(&pid_, argvp[0], &actions, &attr, argvp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the pipes would never reach their end and Finish would
    // wait for the watchdog.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

CtlProcess::~CtlProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// Appends what the stream has; false at its end or when nothing came in
// time.
bool CtlProcess::ReadMore(int fd, std::string *into, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
    return true;
}

bool CtlProcess::ReadLine(std::string *line) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
    for (;;) {
        size_t newline = outBuffered_.find('\n');
        if (newline != std::string::npos) {
            *line = outBuffered_.substr(0, newline);
            outBuffered_.erase(0, newline + 1);
            return true;
        }
        if (!ReadMore(out_, &outBuffered_, ms_left(deadline))) return false;
    }
}

void CtlProcess::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

CtlRun CtlProcess::Finish() {
    CtlRun run;
    run.out = outBuffered_;
    outBuffered_.clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
    bool outOpen = out_ >= 0, errOpen = err_ >= 0;
    while ((outOpen || errOpen) && ms_left(deadline) > 0) {
        // poll skips a negative descriptor, so a stream that has ended no longer wakes the loop.
        struct pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (poll(p, 2, ms_left(deadline)) <= 0) break;
        // Any event counts, a hang-up too: ReadMore then reads what is left, or finds the end and
        // returns false.
        if (p[0].revents != 0) outOpen = ReadMore(out_, &run.out, 0);
        if (p[1].revents != 0) errOpen = ReadMore(err_, &run.err, 0);
    }
    if (pid_ <= 0) return run;
    if (outOpen || errOpen) kill(pid_, SIGKILL);  // the watchdog
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
        // An exit with 130 gives 130, a death by SIGKILL gives -9.
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    pid_ = -1;
    return run;
}

CtlRun RunCtl(const std::string &socketPath, const std::vector<std::string> &args) {
    CtlProcess process(socketPath, args);
    return process.Finish();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace ctl_test
