// Bounded waits on the daemon's socket: every read or write that has to wait
// for the daemon does so against one deadline on the monotonic clock, and
// the reader's waits end as soon as a stop is asked for.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include "harkd/harkd_internal.h"

int64_t harkd_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int harkd_wait_ready(int fd, short events, int64_t deadlineMs, int stopFd, const sigset_t *mask) {
    struct timespec timeout;
    const struct timespec *bound = nullptr;
    if (deadlineMs >= 0) {
        int64_t left = deadlineMs - harkd_now_ms();
        if (left <= 0) return HARKD_WAIT_DEADLINE;
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>((left % 1000) * 1000000);
        bound = &timeout;
    }
    struct pollfd pfd[2];
    pfd[0].fd = fd;
    pfd[0].events = events;
    pfd[0].revents = 0;
    pfd[1].fd = stopFd;  // a negative descriptor is ignored by poll
    pfd[1].events = POLLIN;
    pfd[1].revents = 0;
    int n = ppoll(pfd, 2, bound, mask);
    if (n < 0) return HARKD_WAIT_FAILED;
    if (n == 0) return HARKD_WAIT_DEADLINE;
    if (pfd[1].revents != 0) return HARKD_WAIT_STOP;
    return HARKD_WAIT_READY;
}
