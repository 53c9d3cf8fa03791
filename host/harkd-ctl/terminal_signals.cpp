/*
 * Turns the stop signals into a descriptor for poll() and remembers the first one read in gSignal.
 * Installing comes before the fork: the child inherits the blocked mask and then undoes it itself.
 */
#include "host/harkd-ctl/terminal_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int gFd = -1;
int gSignal = 0;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

bool terminal_signals_install() {
    const sigset_t set = stop_set();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    gFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (gFd < 0) {
        // sigprocmask may change errno, and the caller reports the one from signalfd.
        const int error = errno;
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        errno = error;
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void terminal_signals_leave_in_worker() {
    // Ignoring must come before unblocking, or a pending SIGINT would end the worker at the
    // unblock.
    for (int sig : kStopSignals) signal(sig, SIG_IGN);
    const sigset_t set = stop_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (gFd >= 0) close(gFd);
    gFd = -1;
    gSignal = 0;
}

int terminal_signal() {
    struct signalfd_siginfo info;
    // Reads until empty, so poll() does not wake again for old signals; later ones never replace
    // the first.
    while (gFd >= 0 && read(gFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        if (gSignal == 0) gSignal = static_cast<int>(info.ssi_signo);
    }
    return gSignal;
}

int terminal_signals_fd() { return gFd; }
