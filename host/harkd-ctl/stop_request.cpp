#include "host/harkd-ctl/stop_request.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "host/harkd-ctl/exit_codes.h"

namespace {

int gFd = -1;
// The signal that stopped the worker, once seen; read by the reader's
// disconnect_cb.
std::atomic<int> gSignal{0};

}  // namespace

void stop_request_init(int fd) { gFd = fd; }

int stop_request_fd() { return gFd; }

bool stop_request_check() {
    if (gSignal.load() != 0) return true;
    if (gFd < 0) return false;
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = read(gFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        gSignal.store(byte != 0 ? byte : SIGTERM);
    } else if (n == 0) {
        gSignal.store(SIGHUP);  // the main process has gone
    }
    return gSignal.load() != 0;
}

bool stop_requested() { return gSignal.load() != 0; }

int stop_exit_status() { return gSignal.load() == SIGHUP ? kExitHangup : kExitInterrupted; }
