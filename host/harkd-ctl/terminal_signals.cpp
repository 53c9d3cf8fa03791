#include "host/harkd-ctl/terminal_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t gSignal = 0;
int gWakeup[2] = {-1, -1};

void on_stop_signal(int sig) {
    const int saved = errno;
    if (gSignal == 0) gSignal = sig;
    if (gWakeup[1] >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        ssize_t n = write(gWakeup[1], &byte, 1);
        (void)n;
    }
    errno = saved;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

bool terminal_signals_install() {
    if (pipe2(gWakeup, O_CLOEXEC | O_NONBLOCK) != 0) {
        gWakeup[0] = gWakeup[1] = -1;
        return false;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sa.sa_mask = stop_set();
    sa.sa_flags = 0;  // no SA_RESTART: the main process's poll() ends at once
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void terminal_signals_block(sigset_t *saved) {
    const sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, saved);
}

void terminal_signals_restore(const sigset_t &saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

void terminal_signals_leave_in_worker() {
    for (int sig : kStopSignals) signal(sig, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    for (int &fd : gWakeup) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    gSignal = 0;
}

int terminal_signal() { return gSignal; }

int terminal_signals_wakeup_fd() { return gWakeup[0]; }
