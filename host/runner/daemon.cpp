/*
 * Runs the daemon simulator as a child process, from fork to the removal of its files, and checks
 * or finds the paths the runner needs. start() forks and execs, learns from one pipe whether the
 * exec worked, then reads the child's standard output until the listening line comes. If either
 * wait fails it calls stop(), as the destructor does. pid_ and stdoutFd_ tell stop() what is still
 * to be released, and -1 marks each as done.
 */
#include "host/runner/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "host/harkd-sim/sim_room.h"
#include "host/runner/monotonic_clock.h"

namespace hushtone_runner {

namespace {

// Bounds two waits: for the exit after SIGTERM, and for the exit of a child that has closed its
// output.
constexpr int kStopTimeoutMs = 3000;

std::string exe_folder() {
    char path[PATH_MAX];
    // readlink adds no terminator, hence the byte held back and the explicit '\0'. A program at
    // /opt/x/bin/runner gives /opt/x/bin.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Waits for the child for at most `timeoutMs`; true once it has been reaped.
bool reap_within(pid_t pid, int timeoutMs, int *status) {
    // Polls every 5 ms with WNOHANG, and at least once even with a timeout of 0.
    int64_t deadline = monotonic_ms() + timeoutMs;
    while (true) {
        pid_t r = waitpid(pid, status, WNOHANG);
        // An error other than EINTR, such as ECHILD, also counts as gone, since there is nothing
        // left to wait for; *status then keeps the caller's value.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (monotonic_ms() >= deadline) return false;
        usleep(5000);
    }
}

}  // namespace

bool check_daemon_socket(const std::string &path, std::string *error) {
    struct stat st;
    // stat follows symbolic links, so a link to a socket passes. No connection is tried, so a
    // socket file whose daemon has exited passes too.
    if (stat(path.c_str(), &st) != 0) {
        *error = "--daemon-socket " + path + ": " + strerror(errno) +
                 "; start the daemon first, or leave the option out to use the simulator";
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        const char *kind = S_ISREG(st.st_mode) ? "a regular file" : S_ISDIR(st.st_mode) ? "a folder" : nullptr;
        *error = "--daemon-socket " + path +
                 (kind != nullptr ? std::string(": it is ") + kind + ", not a daemon's socket" : ": it is not a socket");
        return false;
    }
    return true;
}

std::string default_simulator_path() { return exe_folder() + "/harkd-sim"; }

std::string default_library_path() {
    std::string path = exe_folder() + "/../lib/libhushtone.so";
    char resolved[PATH_MAX];
    // realpath works only on an existing file; otherwise the path is returned with its "/../"
    // still in it.
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

SimulatedDaemon::~SimulatedDaemon() { stop(); }

bool SimulatedDaemon::start(const std::string &simulator, const std::string &folder,
                            const std::vector<std::string> &extraArgs, bool keepLog, std::string *error) {
    if (access(simulator.c_str(), X_OK) != 0) {
        *error = "cannot start the daemon simulator " + simulator + ": " + strerror(errno) +
                 " (build the harkd-sim target, or name one with --simulator)";
        return false;
    }
    socketPath_ = folder + "/harkd.sock";
    logPath_ = keepLog ? folder + "/harkd-sim.log" : "";

    // Its standard output, for the listening line; and a pipe that closes
    // on exec, through which a failed exec reports its errno.
    int outFds[2], execFds[2];
    // Close-on-exec shuts these descriptors in the child once exec succeeds. The copy that dup2
    // puts on standard output doesn't inherit the flag, so that one stays open.
    if (pipe2(outFds, O_CLOEXEC) != 0) {
        *error = "cannot start the daemon simulator: " + std::string(strerror(errno));
        return false;
    }
    if (pipe2(execFds, O_CLOEXEC) != 0) {
        *error = "cannot start the daemon simulator: " + std::string(strerror(errno));
        close(outFds[0]);
        close(outFds[1]);
        return false;
    }
    std::vector<std::string> args = {simulator, "--socket", socketPath_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (keepLog) {
        args.push_back("--verbose");
        args.push_back("--log");
        args.push_back(logPath_);
    } else {
        args.push_back("--quiet");
    }
    // The pointers lead into the strings of `args`, which must not change or go away before the
    // exec. Both vectors are built before the fork because the child must not allocate memory.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Taken before the fork: if the parent dies before prctl takes effect, no death signal will
    // come, and the child notices only by its changed parent.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = "cannot start the daemon simulator: " + std::string(strerror(errno));
        for (int fd : {outFds[0], outFds[1], execFds[0], execFds[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        dup2(outFds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv has failed. _exit then ends the child without running exit
        // handlers or flushing stdio buffers copied from the parent.
        int err = errno;
        ssize_t ignored = write(execFds[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its write ends first: while it held them, the reads below would never
    // see end of file, and a successful exec would block wait_until_running() forever.
    close(outFds[1]);
    close(execFds[1]);
    // Set before the waits, so that stop() can end the child and close the pipe if one of them
    // fails.
    pid_ = pid;
    stdoutFd_ = outFds[0];
    bool running = wait_until_running(execFds[0], error);
    close(execFds[0]);
    if (!running || !wait_until_listening(error)) {
        stop();
        return false;
    }
    return true;
}

// Waits for the exec: the pipe closes on success, or carries its errno.
bool SimulatedDaemon::wait_until_running(int execFd, std::string *error) {
    int err = 0;
    ssize_t n;
    do {
        n = read(execFd, &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    // A whole int is the errno of a failed exec. A read of 0 bytes means the pipe closed on exec,
    // which is success.
    if (n == static_cast<ssize_t>(sizeof(err))) {
        *error = "cannot start the daemon simulator: " + std::string(strerror(err));
        return false;
    }
    return true;
}

// Collects output until one complete line equals the expected text, socket path included. The
// deadline covers the whole wait, so other lines don't extend it.
bool SimulatedDaemon::wait_until_listening(std::string *error) {
    const std::string expected = "harkd-sim: listening on " + socketPath_;
    std::string received;
    int64_t deadline = monotonic_ms() + kListenTimeoutMs;
    while (true) {
        // Lines already received are used up before the next read, as one read may bring several.
        // A partial line stays in `received` until its newline arrives.
        size_t newline = received.find('\n');
        if (newline != std::string::npos) {
            std::string line = received.substr(0, newline);
            if (line == expected) return true;
            received.erase(0, newline + 1);
            continue;  // some other line: keep waiting for the listening one
        }
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            *error = "the daemon simulator did not start listening within " +
                     std::to_string(kListenTimeoutMs / 1000) + " s";
            return false;
        }
        struct pollfd pfd = {stdoutFd_, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // After a timeout or a poll error the loop goes round again, and the deadline check above
        // ends it.
        if (r <= 0) continue;
        char buffer[256];
        ssize_t n = read(stdoutFd_, buffer, sizeof(buffer));
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of its output: the simulator has gone.
        int status = 0;
        if (reap_within(pid_, kStopTimeoutMs, &status)) {
            // The child has been reaped, so its pid may be given to another process; clearing it
            // keeps stop() from signalling that one. If the reaping times out, pid_ stays set and
            // stop() ends the child.
            pid_ = -1;
            *error = "the daemon simulator stopped (" + describe_exit(status) +
                     ") before it was listening";
        } else {
            *error = "the daemon simulator closed its output before it was listening";
        }
        return false;
    }
}

// Reads the file afresh at each call. Once stop() has removed it, the result is empty, so the log
// must be fetched before that, and none is left after a failed start().
std::string SimulatedDaemon::log_text() const {
    if (logPath_.empty()) return "";
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks with SIGTERM, and after 3 s without an exit forces it with SIGKILL, where the blocking wait
// collects the child. A second call finds both members at -1 and only tries the files again.
void SimulatedDaemon::stop() {
    if (pid_ > 0) {
        int status = 0;
        kill(pid_, SIGTERM);
        if (!reap_within(pid_, kStopTimeoutMs, &status)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    // Comes after the child's end, as a running simulator could still be using these files.
    remove_files();
}

// The paths stay set, so a repeated call unlinks names that are already gone, and the results are
// ignored.
void SimulatedDaemon::remove_files() {
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
    // The ring control socket, which a simulator that was killed leaves.
    if (!socketPath_.empty()) unlink(sim_ring_control_path(socketPath_).c_str());
    if (!logPath_.empty()) unlink(logPath_.c_str());
}

}  // namespace hushtone_runner
