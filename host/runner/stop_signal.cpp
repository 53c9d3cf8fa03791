#include "host/runner/stop_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace hushtone_runner {

namespace {

volatile sig_atomic_t gStopSignal = 0;
int gWakeupPipe[2] = {-1, -1};

// Ctrl-C, a kill, a closed terminal and Ctrl-\ all end a run the same way,
// with everything it made removed (Ctrl-\ dumps no core).
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_stop_signal(int signo) {
    // write() may change errno under the interrupted code, so it is restored. The result is
    // ignored because a full pipe is readable already.
    int saved = errno;
    if (gStopSignal == 0) gStopSignal = signo;
    if (gWakeupPipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(gWakeupPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

void install_stop_handlers() {
    if (gWakeupPipe[0] < 0 && pipe2(gWakeupPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe the flag still works; poll() ignores a descriptor of -1.
        gWakeupPipe[0] = gWakeupPipe[1] = -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Blocks the other stop signals during the handler, so the first one recorded stays.
    for (int signo : kStopSignals) sigaddset(&sa.sa_mask, signo);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked open or read returns EINTR
    for (int signo : kStopSignals) sigaction(signo, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void reset_stop_handlers_in_child() {
    for (int signo : kStopSignals) signal(signo, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    for (int &fd : gWakeupPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    gStopSignal = 0;
}

bool stop_requested() { return gStopSignal != 0; }

int stop_signal() { return gStopSignal; }

int stop_wakeup_fd() { return gWakeupPipe[0]; }

std::string stop_signal_name() {
    switch (gStopSignal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
    }
}

// SIGTERM (15) gives 143.
int stop_exit_status() { return 128 + (gStopSignal != 0 ? gStopSignal : SIGINT); }

}  // namespace hushtone_runner
