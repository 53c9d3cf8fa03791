#include "host/runner/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "host/runner/stop_signal.h"

namespace hushtone_runner {

namespace {

constexpr size_t kWriteChunk = 1 << 20;
// How often a FIFO without a reader is tried again.
constexpr int kReaderRetryMs = 20;
// Temporary names stay within a file system's 255-byte name limit.
constexpr size_t kMaxTempStem = 200;

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_null_device(const struct stat &st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// A terminal: the device of a standard stream that is one, or one of
// Linux's terminal devices (virtual consoles and serial lines, /dev/tty and
// the console, pseudo-terminals).
bool is_terminal_device(const struct stat &st) {
    if (!S_ISCHR(st.st_mode)) return false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream;
        if (isatty(fd) && fstat(fd, &stream) == 0 && stream.st_rdev == st.st_rdev) return true;
    }
    unsigned kind = major(st.st_rdev);
    return kind == 4 || kind == 5 || (kind >= 136 && kind <= 143);
}

const char *kind_of(const struct stat &st) {
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (is_terminal_device(st)) return "a terminal";
    if (S_ISCHR(st.st_mode)) return "a character device";
    return "neither a file nor a FIFO";
}

// Why a path is refused: what it is, and what an output may be. A terminal
// would show the binary result as garbage.
std::string refusal_of(const struct stat &st) {
    if (is_terminal_device(st)) {
        return "it is a terminal, and the result is a binary WAV file; redirect it (> out.wav, | aplay) or name a "
               "file";
    }
    return std::string("it is ") + kind_of(st) +
           "; an output is a regular file, a FIFO or /dev/null, and nothing else is replaced";
}

bool folder_writable(const std::string &shown, const std::string &file, std::string *error) {
    std::string folder = folder_of(file);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *error = "cannot write " + shown + ": the folder " + folder + " does not exist";
        } else if (errno == ENOTDIR) {
            *error = "cannot write " + shown + ": a part of the folder " + folder + " is not a folder";
        } else {
            *error = "cannot write " + shown + ": " + strerror(errno);
        }
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "cannot write " + shown + ": " + folder + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        *error = "cannot write " + shown + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool same_file_as_an_input(const std::string &path, const char *what, const struct stat &st,
                           const std::vector<InputIdentity> &inputs, std::string *error) {
    for (const InputIdentity &input : inputs) {
        if (input.device == st.st_dev && input.inode == st.st_ino) {
            *error = std::string("the ") + what + " " + path + " is the same file as the " + input.role + " " +
                     input.path + "; name another " + what + " (nothing was written)";
            return true;
        }
    }
    return false;
}

// "--output -": the runner's own standard output, whatever it is open on,
// as long as a path to it would be taken.
bool resolve_standard_output(const char *what, const std::vector<InputIdentity> &inputs, OutputTarget *target,
                             std::string *error) {
    const std::string shown = std::string("the standard output (") + what + " -)";
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        *error = "cannot write " + shown + ": " + strerror(errno);
        return false;
    }
    if (same_file_as_an_input("-", what, st, inputs, error)) return false;
    if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode) && !is_null_device(st)) {
        *error = "cannot write " + shown + ": " + refusal_of(st);
        return false;
    }
    OutputTarget t;
    t.path = "-";
    t.what = what;
    t.kind = OutputKind::kStandardOutput;
    t.filePath = "-";
    t.device = st.st_dev;
    t.inode = st.st_ino;
    *target = t;
    return true;
}

bool write_failed(const std::string &shown, const std::string &bytes, size_t done, int err, std::string *error) {
    if (err == EPIPE) {
        *error = "cannot write " + shown + ": its reader went away after " + std::to_string(done) + " of " +
                 std::to_string(bytes.size()) + " bytes" + (done > 0 ? ", so what it read is cut short" : "");
    } else {
        *error = "cannot write " + shown + ": " + strerror(err);
    }
    return false;
}

// For a regular file, whose writes do not wait on anyone. `done` counts
// the bytes written.
bool write_all(int fd, const std::string &shown, const std::string &bytes, std::string *error, size_t *doneOut) {
    size_t &done = *doneOut;
    done = 0;
    while (done < bytes.size()) {
        if (stop_requested()) {
            *error = "writing " + shown + " was interrupted";
            return false;
        }
        size_t chunk = std::min(bytes.size() - done, kWriteChunk);
        ssize_t n = write(fd, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return write_failed(shown, bytes, done, n < 0 ? errno : EIO, error);
        done += static_cast<size_t>(n);
    }
    return true;
}

// For a FIFO, a pipe or a socket, whose reader sets the pace: each write
// waits in poll() together with the stop signal's wake-up, and writes no
// more than a pipe takes at once when poll() says it has room. `done`
// counts the bytes its reader has been given.
bool write_all_paced(int fd, const std::string &shown, const std::string &bytes, std::string *error,
                     size_t *doneOut) {
    size_t &done = *doneOut;
    done = 0;
    while (done < bytes.size()) {
        if (stop_requested()) {
            *error = "writing " + shown + " was interrupted";
            return false;
        }
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return write_failed(shown, bytes, done, errno, error);
        if (fds[0].revents == 0) continue;
        if (fds[0].revents & POLLERR) return write_failed(shown, bytes, done, EPIPE, error);
        size_t chunk = std::min(bytes.size() - done, static_cast<size_t>(PIPE_BUF));
        ssize_t n = write(fd, bytes.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return write_failed(shown, bytes, done, n < 0 ? errno : EIO, error);
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file in the target's folder, renamed onto it once complete.
bool write_through_temporary(const OutputTarget &t, const std::string &bytes, std::string *error) {
    std::string temp = folder_of(t.filePath) + "/." + name_of(t.filePath).substr(0, kMaxTempStem) + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write " + t.path + ": " + strerror(errno);
        return false;
    }
    if (t.kind == OutputKind::kReplaceFile) {
        // The replacement keeps the old file's owner where allowed, and its
        // permissions (without set-id bits).
        if (fchown(fd, t.owner, t.group) != 0) {
            // Not allowed to give it away: it stays ours.
        }
        fchmod(fd, t.mode & 0777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    size_t done = 0;
    bool ok = write_all(fd, t.path, bytes, error, &done);
    if (ok && fsync(fd) != 0 && errno != EINVAL) {
        *error = "cannot write " + t.path + ": " + strerror(errno);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        *error = "cannot write " + t.path + ": " + strerror(errno);
        ok = false;
    }
    if (ok && stop_requested()) {
        *error = "writing " + t.path + " was interrupted";
        ok = false;
    }
    if (ok && rename(temp.c_str(), t.filePath.c_str()) != 0) {
        *error = "cannot write " + t.path + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) unlink(temp.c_str());
    return ok;
}

// A FIFO or the null device: opened as it is, never created or truncated.
// A FIFO opens only once it has a reader; the open is retried without
// blocking, so that a stop signal always ends the wait.
bool write_in_place(const OutputTarget &t, const std::string &bytes, std::string *error, size_t *done) {
    int fd = -1;
    while (true) {
        fd = open(t.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != ENXIO && errno != EINTR) {
            *error = "cannot write " + t.path + ": " + strerror(errno);
            return false;
        }
        if (stop_requested()) {
            *error = "writing " + t.path + " was interrupted";
            return false;
        }
        struct pollfd wake = {stop_wakeup_fd(), POLLIN, 0};
        poll(&wake, wake.fd >= 0 ? 1 : 0, kReaderRetryMs);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != t.device || st.st_ino != t.inode) {
        *error = "cannot write " + t.path + ": it changed while the run went on; nothing written";
        close(fd);
        return false;
    }
    bool ok = write_all_paced(fd, t.path, bytes, error, done);
    if (close(fd) != 0 && ok) {
        *error = "cannot write " + t.path + ": " + strerror(errno);
        ok = false;
    }
    return ok;
}

// The runner's standard output: paced unless it is a regular file.
bool write_standard_output(const OutputTarget &t, const std::string &bytes, std::string *error, size_t *done) {
    const std::string shown = output_name(t);
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return write_all(STDOUT_FILENO, shown, bytes, error, done);
    return write_all_paced(STDOUT_FILENO, shown, bytes, error, done);
}

}  // namespace

void add_input_identity(const std::string &role, const std::string &path, std::vector<InputIdentity> *inputs) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return;
    inputs->push_back(InputIdentity{role, path, st.st_dev, st.st_ino});
}

bool resolve_output(const std::string &path, const char *what, const std::vector<InputIdentity> &inputs,
                    OutputTarget *target, std::string *error) {
    if (path == "-") return resolve_standard_output(what, inputs, target, error);
    OutputTarget t;
    t.path = path;
    t.what = what;
    t.filePath = path;
    if (!path.empty() && path.back() == '/') {
        *error = "cannot write " + path + ": the name ends in '/', so it names a folder, not a file";
        return false;
    }
    struct stat link;
    if (lstat(path.c_str(), &link) != 0) {
        // ENOTDIR: part of the folder is a file; the folder check says which.
        if (errno != ENOENT && errno != ENOTDIR) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        if (!folder_writable(path, path, error)) return false;
        t.kind = OutputKind::kNewFile;
        *target = t;
        return true;
    }
    struct stat st = link;
    if (S_ISLNK(link.st_mode) && stat(path.c_str(), &st) != 0) {
        *error = "cannot write " + path + ": it is a symbolic link to nothing (" + strerror(errno) +
                 "); the runner does not create files through a dangling link";
        return false;
    }
    if (same_file_as_an_input(path, what, st, inputs, error)) return false;
    t.device = st.st_dev;
    t.inode = st.st_ino;
    struct stat out;
    bool isStdout = fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
    if (S_ISDIR(st.st_mode)) {
        *error = "cannot write " + path + ": " + strerror(EISDIR);
        return false;
    }
    if (is_null_device(st)) {
        t.kind = OutputKind::kWriteThrough;
    } else if (isStdout && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode))) {
        t.kind = OutputKind::kStandardOutput;
    } else if (S_ISFIFO(st.st_mode)) {
        t.kind = OutputKind::kWriteThrough;
    } else if (S_ISREG(st.st_mode)) {
        // Through a link, the file it names is replaced, in its own folder.
        char resolved[PATH_MAX];
        if (S_ISLNK(link.st_mode)) {
            if (realpath(path.c_str(), resolved) == nullptr) {
                *error = "cannot write " + path + ": " + strerror(errno);
                return false;
            }
            t.filePath = resolved;
        }
        if (!folder_writable(path, t.filePath, error)) return false;
        // A file its owner made read-only is not replaced behind its back.
        // The mode bits decide, since access(2) grants root everything.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            char mode[16];
            snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
            *error = "cannot write " + path + ": the file is read-only (mode " + mode +
                     "); make it writable or name another output (nothing was written)";
            return false;
        }
        if (access(t.filePath.c_str(), W_OK) != 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        t.kind = OutputKind::kReplaceFile;
        t.mode = st.st_mode;
        t.owner = st.st_uid;
        t.group = st.st_gid;
    } else {
        *error = "cannot write " + path + ": " + refusal_of(st);
        return false;
    }
    *target = t;
    return true;
}

std::string output_name(const OutputTarget &target) {
    return target.path == "-" ? "the standard output" : target.path;
}

bool write_output(const OutputTarget &target, const std::string &bytes, const std::vector<InputIdentity> &inputs,
                  std::string *error, size_t *delivered) {
    size_t done = 0;
    if (delivered == nullptr) delivered = &done;
    *delivered = 0;
    // The path may have changed during the run: decide again and write only
    // if it still holds what it held when the run began.
    OutputTarget now;
    if (!resolve_output(target.path, target.what.c_str(), inputs, &now, error)) return false;
    if (now.kind != target.kind || now.device != target.device || now.inode != target.inode ||
        now.filePath != target.filePath) {
        *error = "cannot write " + target.path + ": it changed while the run went on; nothing written";
        return false;
    }
    switch (target.kind) {
    case OutputKind::kNewFile:
    case OutputKind::kReplaceFile:
        return write_through_temporary(target, bytes, error);
    case OutputKind::kWriteThrough:
        return write_in_place(target, bytes, error, delivered);
    case OutputKind::kStandardOutput:
        return write_standard_output(target, bytes, error, delivered);
    }
    return false;
}

}  // namespace hushtone_runner
