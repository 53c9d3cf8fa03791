#include "host/harkd-ctl/events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "host/harkd-ctl/interrupt.h"

namespace {

// A reader slower to start than interrupt_chain_after_connect waits for
// installs the library's SIGINT handler later; the wait looks at least this
// often whether harkd-ctl's handler is still in front.
const int kChainCheckMs = 200;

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
        interrupt_chain();
        if (interrupt_requested()) return WaitResult::Interrupted;
        if (pop(event)) return WaitResult::Event;

        int wait = kChainCheckMs;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return WaitResult::TimedOut;
            if (left < wait) wait = static_cast<int>(left);
        }
        struct pollfd pfd = {gWakeRead, POLLIN, 0};
        if (poll(&pfd, 1, wait) > 0) drain_wake_pipe();
    }
}
