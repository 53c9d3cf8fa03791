/*
 * Carries events from the threads that queue them to the one that waits, through a deque under a
 * mutex and a non-blocking pipe whose bytes serve only as wake-ups. The wait looks for a stop,
 * then at the queue, and polls when it finds neither. events_init has to run first: without the
 * pipe a push still queues its event but wakes nobody.
 */
#include "host/harkd-ctl/events.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "host/harkd-ctl/stop_request.h"

namespace {

std::mutex gLock;
std::deque<Event> gQueue;
int gWakeRead = -1;
int gWakeWrite = -1;

bool pop(Event *event) {
    std::lock_guard<std::mutex> guard(gLock);
    if (gQueue.empty()) return false;
    *event = std::move(gQueue.front());
    gQueue.pop_front();
    return true;
}

void drain_wake_pipe() {
    char buf[64];
    while (read(gWakeRead, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

bool events_init() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    return true;
}

void events_wake() {
    if (gWakeWrite < 0) return;
    // Also runs inside a signal handler, where the interrupted code must find its errno unchanged.
    int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    ssize_t n = write(gWakeWrite, &byte, 1);
    (void)n;
    errno = saved;
}

void events_push(Event event) {
    clock_gettime(CLOCK_REALTIME, &event.when);
    {
        std::lock_guard<std::mutex> guard(gLock);
        gQueue.push_back(std::move(event));
    }
    events_wake();
}

WaitResult events_wait(Event *event, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // A stop that came with an event still queued wins.
        if (stop_request_check()) return WaitResult::Interrupted;
        if (pop(event)) return WaitResult::Event;

        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return WaitResult::TimedOut;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd pfds[2] = {{gWakeRead, POLLIN, 0}, {stop_request_fd(), POLLIN, 0}};
        // Draining comes before the next look at the queue: an event pushed later writes a new
        // byte, so its wake-up is not lost.
        if (poll(pfds, 2, wait) > 0 && pfds[0].revents != 0) drain_wake_pipe();
    }
}
