#include "host/runner/worker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/runner/monotonic_clock.h"
#include "host/runner/stop_signal.h"
#include "host/runner/wire.h"

namespace hushtone_runner {

namespace {

// How long the processes of an ended worker's group get to go after
// SIGTERM before they are killed.
constexpr int kEndGraceMs = 2000;

// The lock of this process's private folder; a worker closes its copy, so
// that the lock goes with the main process.
int g_folderLockFd = -1;

enum MessageKind : uint32_t { kPhase = 1, kAdvance = 2, kResult = 3, kOutput = 4 };

struct MessageHeader {
    uint32_t kind;
    uint32_t size;
};

// ---- the worker's side --------------------------------------------------

void write_fully(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);  // the main process has gone
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void send_message(int fd, uint32_t kind, const void *data, size_t size) {
    MessageHeader header = {kind, static_cast<uint32_t>(size)};
    write_fully(fd, &header, sizeof(header));
    write_fully(fd, data, size);
}

class PipeProgress : public RunProgress {
public:
    explicit PipeProgress(int fd) : fd_(fd) {}
    void phase(const std::string &text) override { send_message(fd_, kPhase, text.data(), text.size()); }
    // At most one message per percent.
    void advance(size_t done, size_t total) override {
        size_t percent = total > 0 ? done * 100 / total : 100;
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        uint64_t counts[2] = {done, total};
        send_message(fd_, kAdvance, counts, sizeof(counts));
    }

private:
    int fd_;
    size_t lastPercent_ = static_cast<size_t>(-1);
};

void put_result(const RunResult &r, WireWriter *w) {
    w->put_string(r.libraryPath);
    w->put_string(r.libraryName);
    w->put_string(r.libraryImplementor);
    w->put_string(r.effectName);
    w->put_string(r.effectImplementor);
    w->put(r.libraryVersion);
    w->put(r.controlVersion);
    w->put_string(r.daemonDescription);
    w->put(r.roomRaw);
    w->put(r.level);
    w->put(r.rawLogged);
    w->put(r.fallback);
    w->put_string(r.fallbackReason);
    w->put(r.path);
    w->put(r.speakerLevelSent);
    w->put(r.latencySent);
    w->put(r.latencyMs);
    w->put(r.entry);
    w->put(r.inputDbfs);
    w->put(r.outputDbfs);
    w->put(r.inputLufs);
    w->put(r.outputLufs);
    w->put(r.stats);
    w->put(r.bufferFrames);
    w->put_strings(r.libraryLog);
    w->put_string(r.daemonLog);
    w->put_string(r.effectDump);
    w->put_vector(r.bufferLevels);
    w->put_vector(r.bufferGains);
    w->put_vector(r.bufferSpeakerLevels);
    w->put(r.estimatesFollowed);
}

void get_result(WireReader *w, RunResult *r) {
    r->libraryPath = w->get_string();
    r->libraryName = w->get_string();
    r->libraryImplementor = w->get_string();
    r->effectName = w->get_string();
    r->effectImplementor = w->get_string();
    r->libraryVersion = w->get<uint32_t>();
    r->controlVersion = w->get<uint32_t>();
    r->daemonDescription = w->get_string();
    r->roomRaw = w->get<uint32_t>();
    r->level = w->get<int>();
    r->rawLogged = w->get<int>();
    r->fallback = w->get<bool>();
    r->fallbackReason = w->get_string();
    r->path = w->get<GainPath>();
    r->speakerLevelSent = w->get<int32_t>();
    r->latencySent = w->get<bool>();
    r->latencyMs = w->get<int32_t>();
    r->entry = w->get<GainEntry>();
    r->inputDbfs = w->get<double>();
    r->outputDbfs = w->get<double>();
    r->inputLufs = w->get<double>();
    r->outputLufs = w->get<double>();
    r->stats = w->get<ProcessStats>();
    r->bufferFrames = w->get<int>();
    r->libraryLog = w->get_strings();
    r->daemonLog = w->get_string();
    r->effectDump = w->get_string();
    r->bufferLevels = w->get_vector<int32_t>();
    r->bufferGains = w->get_vector<float>();
    r->bufferSpeakerLevels = w->get_vector<int32_t>();
    r->estimatesFollowed = w->get<uint32_t>();
}

[[noreturn]] void worker_main(int fd, const Options &options, const RunInputs &inputs,
                              const std::string &privateFolder, bool wantOutput) {
    PipeProgress progress(fd);
    Pcm16Stereo output;
    RunResult result;
    std::string error;
    bool ok = run_once(options, inputs, privateFolder, &progress, &output, &result, &error);
    if (ok && wantOutput) {
        send_message(fd, kOutput, output.samples.data(), output.samples.size() * sizeof(int16_t));
    }
    WireWriter w;
    w.put(ok);
    w.put_string(error);
    put_result(result, &w);
    send_message(fd, kResult, w.bytes().data(), w.bytes().size());
    close(fd);
    // Straight out: the library's connection is closed, and nothing of this
    // copy of the main process is to run its exit handlers.
    _exit(0);
}

// ---- the main process's side --------------------------------------------

std::string describe_end(const siginfo_t &info) {
    if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
    return std::string("signal ") + strsignal(info.si_status);
}

// Ends whatever is left of the worker's group, the simulator included, and
// collects every child. The worker must not have been reaped yet (a zombie
// keeps the group's number from being reused).
void end_group_and_reap(pid_t group) {
    kill(-group, SIGTERM);
    int64_t deadline = monotonic_ms() + kEndGraceMs;
    bool killed = false;
    while (true) {
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) break;  // no child left
        if (!killed && monotonic_ms() >= deadline) {
            kill(-group, SIGKILL);
            killed = true;
        }
        usleep(2000);
    }
}

// Waits until the worker has exited, leaving it unreaped. False if a stop
// signal came first.
bool wait_for_exit(pid_t pid, siginfo_t *info) {
    while (true) {
        memset(info, 0, sizeof(*info));
        if (waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOWAIT) == 0) return true;
        if (errno != EINTR) return true;
        if (stop_requested()) return false;
    }
}

class MessageReader {
public:
    // Takes every complete message out of `pending`.
    template <typename Handler>
    void take(Handler handle) {
        size_t at = 0;
        while (pending_.size() - at >= sizeof(MessageHeader)) {
            MessageHeader header;
            memcpy(&header, pending_.data() + at, sizeof(header));
            if (pending_.size() - at - sizeof(header) < header.size) break;
            handle(header.kind, pending_.data() + at + sizeof(header), header.size);
            at += sizeof(header) + header.size;
        }
        pending_.erase(0, at);
    }
    void append(const char *data, size_t size) { pending_.append(data, size); }

private:
    std::string pending_;
};

}  // namespace

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

WorkerOutcome run_in_worker(const Options &options, const RunInputs &inputs, const std::string &privateFolder,
                            RunProgress *progress, Pcm16Stereo *output, RunResult *result, std::string *error) {
    if (stop_requested()) return WorkerOutcome::kStopped;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot start a run: ") + strerror(errno);
        return WorkerOutcome::kFailed;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start a run: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return WorkerOutcome::kFailed;
    }
    if (pid == 0) {
        close(fds[0]);
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        if (g_folderLockFd >= 0) close(g_folderLockFd);
        reset_stop_handlers_in_child();
        // A background group may write to the terminal even with tostop.
        signal(SIGTTOU, SIG_IGN);
        worker_main(fds[1], options, inputs, privateFolder, output != nullptr);
    }
    close(fds[1]);
    setpgid(pid, pid);  // also here, so that it holds before anything is sent

    MessageReader reader;
    bool haveResult = false, ok = false;
    std::string failure;
    bool stopped = false;
    auto handle = [&](uint32_t kind, const char *data, uint32_t size) {
        if (kind == kPhase) {
            progress->phase(std::string(data, size));
        } else if (kind == kAdvance && size == 2 * sizeof(uint64_t)) {
            uint64_t counts[2];
            memcpy(counts, data, sizeof(counts));
            progress->advance(static_cast<size_t>(counts[0]), static_cast<size_t>(counts[1]));
        } else if (kind == kOutput && output != nullptr) {
            output->samples.resize(size / sizeof(int16_t));
            memcpy(output->samples.data(), data, output->samples.size() * sizeof(int16_t));
        } else if (kind == kResult) {
            std::string bytes(data, size);
            WireReader w(bytes);
            ok = w.get<bool>();
            failure = w.get_string();
            get_result(&w, result);
            haveResult = w.ok() && w.at_end();
        }
    };
    char buffer[1 << 16];
    while (true) {
        if (stop_requested()) {
            stopped = true;
            break;
        }
        struct pollfd pfds[2] = {{fds[0], POLLIN, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        int ready = poll(pfds, pfds[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || pfds[0].revents == 0) continue;
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the worker is done (or gone)
        reader.append(buffer, static_cast<size_t>(n));
        reader.take(handle);
    }
    close(fds[0]);
    siginfo_t info;
    if (!stopped) stopped = !wait_for_exit(pid, &info);
    end_group_and_reap(pid);
    if (stopped) return WorkerOutcome::kStopped;
    if (!haveResult) {
        *error = "the run ended without a result (" + describe_end(info) + ")";
        return WorkerOutcome::kFailed;
    }
    if (!ok) {
        *error = failure;
        return WorkerOutcome::kFailed;
    }
    return WorkerOutcome::kDone;
}

namespace {

// Private folders are <base>/hushtone-XXXXXX. Each holds a lock file that
// its runner keeps locked (flock) while it lives: the kernel drops the lock
// when the runner dies, however it dies, so a folder whose lock can be
// taken belongs to a runner that is gone (kill -9) and may be removed.
constexpr char kFolderPrefix[] = "hushtone-";
constexpr size_t kFolderNameSize = sizeof(kFolderPrefix) - 1 + 6;
constexpr char kLockName[] = ".runner-lock";
// Tries at making a folder that no other runner's clean-up took meanwhile.
constexpr int kCreateTries = 8;

std::string private_folder_base() {
    const char *base = getenv("TMPDIR");
    std::string folder = base != nullptr && base[0] != '\0' ? base : "/tmp";
    // Socket paths are short.
    if (folder.size() + 1 + kFolderNameSize > 80) folder = "/tmp";
    return folder;
}

// Unlinks what a folder holds (the runner puts only files there).
void empty_folder(int folderFd) {
    int copy = dup(folderFd);
    if (copy < 0) return;
    DIR *dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) unlinkat(folderFd, name.c_str(), 0);
}

// Removes the private folders of runners that are gone. Only folders of
// this user that hold a lock file are looked at; one without (being made
// right now, or not a runner's) is left alone.
void remove_stale_folders(const std::string &base) {
    DIR *dir = opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> candidates;
    while (struct dirent *entry = readdir(dir)) {
        if (strlen(entry->d_name) == kFolderNameSize &&
            strncmp(entry->d_name, kFolderPrefix, sizeof(kFolderPrefix) - 1) == 0) {
            candidates.push_back(entry->d_name);
        }
    }
    int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    closedir(dir);
    if (baseFd < 0) return;
    for (const std::string &name : candidates) {
        int folderFd = openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0) continue;
        struct stat st;
        int lockFd = -1;
        if (fstat(folderFd, &st) == 0 && st.st_uid == geteuid()) {
            lockFd = openat(folderFd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        struct stat lockSt;
        // Taken, and still in the folder (another clean-up may have just
        // removed it): its runner is gone.
        if (lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) == 0 && fstat(lockFd, &lockSt) == 0 &&
            S_ISREG(lockSt.st_mode) && lockSt.st_nlink > 0) {
            empty_folder(folderFd);
            unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
        }
        if (lockFd >= 0) close(lockFd);
        close(folderFd);
    }
    close(baseFd);
}

}  // namespace

PrivateFolder::~PrivateFolder() { remove(); }

bool PrivateFolder::create(std::string *error) {
    std::string base = private_folder_base();
    remove_stale_folders(base);
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        std::string pattern = base + "/" + kFolderPrefix + "XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            *error = "cannot make a private folder for the daemon's socket: " + std::string(strerror(errno));
            return false;
        }
        std::string lockPath = pattern + "/" + kLockName;
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Another runner's clean-up may have removed the new folder.
            int err = errno;
            rmdir(pattern.c_str());
            if (err == ENOENT) continue;
            *error = "cannot make a private folder for the daemon's socket: " + std::string(strerror(err));
            return false;
        }
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
            path_ = pattern;
            lockFd_ = fd;
            g_folderLockFd = fd;
            return true;
        }
        // A clean-up got there between the two steps and removes the folder.
        close(fd);
    }
    *error = "cannot make a private folder for the daemon's socket: other runners kept removing it";
    return false;
}

void PrivateFolder::remove() {
    if (path_.empty()) return;
    if (DIR *dir = opendir(path_.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            unlink((path_ + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
    path_.clear();
    if (lockFd_ >= 0) {
        if (g_folderLockFd == lockFd_) g_folderLockFd = -1;
        close(lockFd_);
        lockFd_ = -1;
    }
}

}  // namespace hushtone_runner
