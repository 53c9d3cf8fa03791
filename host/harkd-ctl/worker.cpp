#include "host/harkd-ctl/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host/harkd-ctl/events.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/run.h"
#include "host/harkd-ctl/stop_request.h"
#include "host/harkd-ctl/terminal_signals.h"

namespace {

// How long a worker gets to end its connection after a stop before it is
// killed. Ending it takes a join of the library's reader, which the stop
// wakes at once; the grace covers a callback that is slow to return.
const int kStopGraceMs = 10000;

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What a stop means when the worker never got to say it itself.
int stopped_status(const Options &options, int sig) {
    if (options.watch) return kExitOk;
    return sig == SIGHUP ? kExitHangup : kExitInterrupted;
}

[[noreturn]] void worker_main(const Options &options, int stopFd, int aliveFd, pid_t parent) {
    terminal_signals_leave_in_worker();
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kExitNotSent);
    // Now out of the terminal's foreground group: SIGTERM may end the
    // worker itself. SIGINT stays ignored (the library keeps an ignored
    // SIGINT as it is); the stop comes through the stop pipe.
    signal(SIGTERM, SIG_DFL);
    // A background group may write to the terminal even with tostop.
    signal(SIGTTOU, SIG_IGN);
    (void)aliveFd;  // held open until exit; its end tells the main process

    stop_request_init(stopFd);
    if (options.json) json_failures_for(options.watch ? "watch" : options.request.subcommand->name);
    int status;
    if (!events_init()) {
        print_error("cannot start: %s", strerror(errno));
        status = kExitNotSent;
    } else {
        status = options.watch ? run_watch(options) : run_request(options);
    }
    print_json_failure(status);
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

int status_of(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return kExitNotSent;
}

void close_pipe(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

// Waits for the worker's end (its end of the alive pipe closing), passing
// a stop signal on to it. Returns the signal passed on, 0 if none; true in
// *killed when the worker had to be killed.
int wait_for_worker(pid_t pid, int stopFd, int aliveFd, bool *killed) {
    int forwarded = 0;
    int64_t deadline = 0;
    *killed = false;
    for (;;) {
        const int sig = terminal_signal();
        if (sig != 0 && forwarded == 0) {
            const unsigned char byte = static_cast<unsigned char>(sig);
            ssize_t n = write(stopFd, &byte, 1);
            (void)n;  // a worker that has gone is seen below
            forwarded = sig;
            deadline = monotonic_ms() + kStopGraceMs;
        }
        int timeout = -1;
        if (forwarded != 0) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                kill(-pid, SIGKILL);
                *killed = true;
                return forwarded;
            }
            timeout = static_cast<int>(left);
        }
        // The signalfd is read by terminal_signal() above.
        struct pollfd pfds[2] = {{aliveFd, POLLIN, 0}, {terminal_signals_fd(), POLLIN, 0}};
        const int ready = poll(pfds, 2, timeout);
        if (ready < 0 && errno != EINTR) return forwarded;
        if (ready > 0 && pfds[0].revents != 0) {
            char byte;
            if (read(aliveFd, &byte, 1) <= 0) return forwarded;
        }
    }
}

int reap(pid_t pid) {
    int waitStatus = 0;
    pid_t r;
    do {
        r = waitpid(pid, &waitStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status_of(waitStatus) : kExitNotSent;
}

}  // namespace

int run_in_worker(const Options &options) {
    // The main process prints only when the worker could not: its own
    // failures to start one, and a worker it had to end.
    if (options.json) json_failures_for(options.watch ? "watch" : options.request.subcommand->name);
    auto failed = [](int status) {
        print_json_failure(status);
        return status;
    };
    if (!terminal_signals_install()) {
        print_error("cannot start: %s", strerror(errno));
        return failed(kExitNotSent);
    }
    int stopPipe[2] = {-1, -1};
    int alivePipe[2] = {-1, -1};
    if (pipe2(stopPipe, O_CLOEXEC) != 0 || pipe2(alivePipe, O_CLOEXEC) != 0) {
        print_error("cannot start: %s", strerror(errno));
        close_pipe(stopPipe);
        return failed(kExitNotSent);
    }
    // The worker reads without waiting; the main process's writes never
    // fill the pipe (one byte).
    fcntl(stopPipe[0], F_SETFL, O_NONBLOCK);

    // The stop signals are blocked (terminal_signals.h), so none lands in
    // the worker before it has left the terminal's process group and
    // ignores them.
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(stopPipe[1]);
        close(alivePipe[0]);
        worker_main(options, stopPipe[0], alivePipe[1], parent);
    }
    const int forkError = errno;
    if (pid > 0) setpgid(pid, pid);  // also here, so that it holds before a stop is sent
    close(stopPipe[0]);
    close(alivePipe[1]);
    if (pid < 0) {
        close(stopPipe[1]);
        close(alivePipe[0]);
        print_error("cannot start: %s", strerror(forkError));
        return failed(kExitNotSent);
    }

    bool killed = false;
    const int sig = wait_for_worker(pid, stopPipe[1], alivePipe[0], &killed);
    close(stopPipe[1]);
    close(alivePipe[0]);
    const int status = reap(pid);
    if (!killed) return status;
    if (options.watch) {
        print_error("the connection did not end within %d ms of the stop; ended it", kStopGraceMs);
    } else {
        print_error("interrupted before the reply to %s came", options.request.subcommand->name);
    }
    return failed(stopped_status(options, sig));
}
