#include "host/harkd-ctl/interrupt.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "host/harkd-ctl/events.h"

namespace {

using Handler = void (*)(int);
using Action = void (*)(int, siginfo_t *, void *);

static_assert(ATOMIC_POINTER_LOCK_FREE == 2 && ATOMIC_INT_LOCK_FREE == 2, "the handler uses these");

// Watchdog of the wait for a started reader to install its handler: 30 s.
const int kReaderStartPolls = 30000;
const useconds_t kReaderStartPollUs = 1000;

// Set by the handler, which runs on whichever thread the signal reaches:
// the main thread for Ctrl-C, the reader for the library's own stop signal.
std::atomic<int> gInterrupted{0};
// The SIGINT handler that was installed before ours; at most one is set.
// Written only while ours is not installed, read by ours.
std::atomic<Handler> gPreviousHandler{nullptr};
std::atomic<Action> gPreviousAction{nullptr};

void on_signal(int sig, siginfo_t *info, void *context) {
    int saved = errno;
    gInterrupted.store(1);
    events_wake();
    if (sig == SIGINT) {
        if (Action action = gPreviousAction.load(std::memory_order_relaxed)) {
            action(sig, info, context);
        } else if (Handler handler = gPreviousHandler.load(std::memory_order_relaxed)) {
            handler(sig);
        }
    }
    errno = saved;
}

// SA_RESTART keeps the writes to stdout whole when a signal lands in them;
// the waits (poll, and the library's ppoll) are interrupted all the same.
struct sigaction our_action() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    return sa;
}

bool is_ours(const struct sigaction &sa) {
    return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_signal;
}

bool ours_in_front() {
    struct sigaction current;
    return sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current);
}

}  // namespace

void interrupt_install() {
    struct sigaction sa = our_action();
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void interrupt_chain() {
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
    Handler handler = nullptr;
    Action action = nullptr;
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        action = current.sa_sigaction;
    } else if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
        handler = current.sa_handler;
    }
    gPreviousHandler.store(handler, std::memory_order_relaxed);
    gPreviousAction.store(action, std::memory_order_relaxed);
    struct sigaction sa = our_action();
    sigaction(SIGINT, &sa, nullptr);
}

void interrupt_chain_after_connect() {
    for (int i = 0; i < kReaderStartPolls && ours_in_front() && !interrupt_requested(); ++i) {
        usleep(kReaderStartPollUs);
    }
    interrupt_chain();
}

bool interrupt_requested() { return gInterrupted.load() != 0; }
