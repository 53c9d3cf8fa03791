#include "host/runner/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "host/runner/stop_signal.h"

namespace hushtone_runner {

namespace {

std::string interrupted_text(const char *what, const std::string &path) {
    return std::string("reading ") + what + " " + path + " was interrupted";
}

}  // namespace

int open_input(const std::string &path, const char *what, struct stat *st, std::string *error) {
    // Without O_NONBLOCK a FIFO's open would wait for a writer, and a stop
    // signal that lands just before the call would not end that wait. With
    // it the open returns at once, and read_all_input waits in poll().
    int fd = -1;
    while (true) {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) break;
        if (errno == EINTR && !stop_requested()) continue;
        if (errno == EINTR) {
            *error = interrupted_text(what, path);
        } else if (errno == EISDIR) {
            *error = std::string("cannot read ") + what + " " + path + ": it is a folder";
        } else {
            *error = std::string("cannot open ") + what + " " + path + ": " + strerror(errno);
        }
        return -1;
    }
    if (fstat(fd, st) != 0) {
        *error = std::string("cannot read ") + what + " " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    if (S_ISDIR(st->st_mode)) {
        *error = std::string("cannot read ") + what + " " + path + ": it is a folder";
        close(fd);
        return -1;
    }
    // A regular file is read in place by its decoder, which expects
    // blocking reads.
    if (S_ISREG(st->st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_all_input(int fd, const std::string &path, const char *what, size_t maxBytes, std::string *bytes,
                    std::string *error) {
    bytes->clear();
    char buffer[65536];
    while (true) {
        if (stop_requested()) {
            *error = interrupted_text(what, path);
            return false;
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            *error = std::string("cannot read ") + what + " " + path + ": " + strerror(errno);
            return false;
        }
        if (fds[0].revents == 0) continue;  // only the stop wake-up
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            *error = std::string("cannot read ") + what + " " + path + ": " + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (bytes->size() + static_cast<size_t>(n) > maxBytes) {
            *error = std::string(what) + " " + path + " is larger than " + std::to_string(maxBytes >> 20) +
                     " MiB, too large for a " + what;
            return false;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace hushtone_runner
