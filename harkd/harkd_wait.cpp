// Bounded waits on the daemon's socket: every read or write that has to wait
// for the daemon does so against one deadline on the monotonic clock.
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

int harkd_wait_ready(int fd, short events, int64_t deadlineMs, const sigset_t *mask) {
    int64_t left = deadlineMs - harkd_now_ms();
    if (left <= 0) return 0;
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(left / 1000);
    timeout.tv_nsec = static_cast<long>((left % 1000) * 1000000);
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    return ppoll(&pfd, 1, &timeout, mask);
}
