/*
 * Makes one chosen ppoll() fail by defining that function in the executable, ahead of the C
 * library's. A test arms the failure for a thread, that thread's next call takes it and disarms
 * it, and the other calls are passed on.
 */
#include "tests/harkd/wait_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>

#include <atomic>

#include "tests/harkd/sanitizer_build.h"

namespace {

pthread_t gTarget;  // written before gArmed is set, read after it is seen
std::atomic<bool> gArmed{false};
std::atomic<bool> gFailed{false};

}  // namespace

namespace harkd_test {

#if defined(HARKD_TEST_SANITIZER_BUILD)
bool WaitHookAvailable() { return false; }
#else
bool WaitHookAvailable() { return true; }
#endif

// A ppoll() already under way is not affected. The target is stored before the release store, so a
// thread that sees gArmed set reads the new target.
void FailNextWaitOn(pthread_t thread) {
    gFailed.store(false);
    gTarget = thread;
    gArmed.store(true, std::memory_order_release);
}

bool WaitFailed() { return gFailed.load(); }

}  // namespace harkd_test

#if !defined(HARKD_TEST_SANITIZER_BUILD)
namespace {

using PpollFn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);

// RTLD_NEXT looks past this executable's own ppoll(), which would otherwise call itself.
PpollFn real_ppoll() {
    static PpollFn fn = reinterpret_cast<PpollFn>(dlsym(RTLD_NEXT, "ppoll"));
    return fn;
}

bool take_armed_failure() {
    if (!gArmed.load(std::memory_order_acquire) || !pthread_equal(gTarget, pthread_self())) {
        return false;
    }
    // The exchange lets one arming fail one call only.
    bool armed = true;
    return gArmed.compare_exchange_strong(armed, false);
}

}  // namespace

extern "C" int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                     const sigset_t *mask) {
    if (take_armed_failure()) {
        gFailed.store(true);
        errno = ENOMEM;
        return -1;
    }
    PpollFn next = real_ppoll();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fds, nfds, timeout, mask);
}
#endif
