/*
 * Starts the runner as a child process and captures what it prints, with helpers around such runs
 * for files, test audio and stray processes. A RunnerProcess reads two pipes through read_some(),
 * which appends to one buffer per stream; wait_for() searches these buffers and finish() returns
 * them once running() has seen the exit. run_runner_at() instead blocks until the exit and
 * captures through files. adopt_orphans() has to come before a run for collect_leftover_children()
 * to find what the runner itself left behind.
 */
#include "tests/runner/runner_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "host/runner/monotonic_clock.h"

namespace runner_test {

namespace {

// A file that cannot be opened gives an empty string, as an empty file does. Reading to the end
// suits /proc, whose files report size 0.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr int kWatchdogMs = 60000;

}  // namespace

RunnerProcess::RunnerProcess(const std::string &folder, const std::vector<std::string> &args,
                             const std::string &tmpdir, const std::string &stderrTerminal) {
    std::string cwd = work_folder(folder);
    mkdir(cwd.c_str(), 0755);
    std::vector<std::string> argvStrings = {HUSHTONE_RUNNER_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argvStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string tmp = "TMPDIR=" + tmpdir;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original pipe ends at execv(); the dup2() copies lack the flag and stay
    // open as the runner's output.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int err = errPipe[1];
        // Opened before chdir(), so a relative path counts from the test's folder. The error pipe
        // then has no writer after execv(), and err_ just reaches its end.
        if (!stderrTerminal.empty()) err = open(stderrTerminal.c_str(), O_RDWR | O_NOCTTY);
        // _exit() keeps the forked copy of the test from running its exit handlers or flushing its
        // buffers a second time. 126 means the setup failed, 127 that execv() did.
        if (err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        putenv(&tmp[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Set on both sides of the fork: whichever process runs first, the group exists before a
    // signal is sent to -pid_.
    if (pid_ > 0) setpgid(pid_, pid_);
    // While the test held a write end, the pipe could not reach its end.
    close(outPipe[1]);
    close(errPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
}

RunnerProcess::~RunnerProcess() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (out_.fd >= 0) close(out_.fd);
    if (err_.fd >= 0) close(err_.fd);
}

// True means that calling again may help: data came, a stream ended or a signal interrupted. False
// means time-out, poll error or both streams closed.
bool RunnerProcess::read_some(int timeoutMs) {
    // poll() skips negative descriptors, so a closed stream can keep its slot.
    struct pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    if (out_.fd < 0 && err_.fd < 0) return false;
    int ready = poll(fds, 2, timeoutMs);
    if (ready <= 0) return ready < 0 && errno == EINTR;
    Stream *streams[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = read(streams[i]->fd, buffer, sizeof(buffer));
        if (n > 0) {
            streams[i]->text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(streams[i]->fd);
            streams[i]->fd = -1;
        }
    }
    return true;
}

// Reads both streams while looking at one, so that the runner cannot block on a full pipe. Text
// that arrived before the call counts too, as nothing is removed from the buffer.
bool RunnerProcess::wait_for(Stream *stream, const std::string &text) {
    int64_t deadline = hushtone_runner::monotonic_ms() + kWatchdogMs;
    while (stream->text.find(text) == std::string::npos) {
        int64_t left = deadline - hushtone_runner::monotonic_ms();
        if (left <= 0 || !read_some(static_cast<int>(left))) return stream->text.find(text) != std::string::npos;
    }
    return true;
}

void RunnerProcess::signal_group(int signo) {
    if (pid_ > 0) kill(-pid_, signo);
}

bool RunnerProcess::running() {
    if (reaped_ || pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

RunnerRun RunnerProcess::finish() {
    // Reads while the runner runs; once it has exited, what it wrote is all
    // in the pipes (a process it left behind may still hold them open).
    int64_t deadline = hushtone_runner::monotonic_ms() + kWatchdogMs;
    while (running()) {
        if (hushtone_runner::monotonic_ms() >= deadline) {
            ADD_FAILURE() << "the runner did not exit within the watchdog's 60 s";
            kill(-pid_, SIGKILL);
        }
        // With both streams closed read_some() returns at once; the 10 ms pause keeps the loop
        // from spinning.
        if (!read_some(100)) {
            struct timespec pause = {0, 10000000};
            nanosleep(&pause, nullptr);
        }
    }
    while ((out_.fd >= 0 || err_.fd >= 0) && read_some(0)) {
    }
    RunnerRun run;
    if (WIFEXITED(status_)) run.exitStatus = WEXITSTATUS(status_);
    run.out = out_.text;
    run.err = err_.text;
    return run;
}

void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

int collect_leftover_children() {
    int count = 0;
    // Those that have exited.
    siginfo_t info;
    while (true) {
        memset(&info, 0, sizeof(info));
        // When the remaining children still run, waitid() succeeds and si_pid stays 0; with no
        // children left it fails. Both end the loop.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
        ++count;
    }
    // Those still running: found through /proc, ended and collected.
    DIR *proc = opendir("/proc");
    while (proc != nullptr) {
        struct dirent *entry = readdir(proc);
        if (entry == nullptr) break;
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = read_all("/proc/" + std::string(entry->d_name) + "/stat");
        // The name in parentheses may itself contain spaces or ')'. From "12 (a) b) S 7" the last
        // ')' leaves " S 7", so ppid becomes 7.
        size_t close = stat.rfind(')');
        int ppid = 0;
        if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
        if (ppid != getpid()) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ++count;
    }
    if (proc != nullptr) closedir(proc);
    return count;
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string read_text(const std::string &path) { return read_all(path); }

std::string work_folder(const std::string &folder) { return folder + "/run"; }

RunnerRun run_runner(const std::string &folder, const std::vector<std::string> &args) {
    return run_runner_at(HUSHTONE_RUNNER_PATH, folder, args);
}

RunnerRun run_runner_at(const std::string &executable, const std::string &folder,
                        const std::vector<std::string> &args) {
    std::string cwd = work_folder(folder);
    mkdir(cwd.c_str(), 0755);
    std::string outPath = folder + "/runner.out";
    std::string errPath = folder + "/runner.err";
    std::vector<std::string> argvStrings = {executable};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argvStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunnerRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.out = read_all(outPath);
    run.err = read_all(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

std::vector<std::string> list_folder(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

void write_test_wav(const std::string &path, const std::vector<short> &samples, int rate, int channels) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return;
    // Counts frames, not samples: 6 samples in 2 channels make 3 frames.
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
}

std::vector<short> noise_at(double dbfs, size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    // With mean 0 the deviation equals the RMS: -20 dBFS gives 3276.8.
    std::normal_distribution<double> gauss(0.0, 32768.0 * pow(10.0, dbfs / 20.0));
    std::vector<short> out(samples);
    for (short &s : out) {
        double v = gauss(random);
        // Clipped first, since converting a value outside the range of short is undefined.
        s = static_cast<short>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return out;
}

}  // namespace runner_test
