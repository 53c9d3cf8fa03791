/*
 * Wraps the C library's malloc() so that one request of an armed size fails: the first matching
 * call on any thread disarms the size and sets the flag the test reads.
 */
#include "tests/harkd/malloc_hook.h"

#include <errno.h>

#include <atomic>

#include "tests/harkd/sanitizer_build.h"

namespace {

std::atomic<size_t> gFailSize{0};
std::atomic<bool> gFailed{false};

}  // namespace

namespace harkd_test {

#if defined(HARKD_TEST_SANITIZER_BUILD)
bool MallocHookAvailable() { return false; }
#else
bool MallocHookAvailable() { return true; }
#endif

void FailNextMallocOf(size_t size) {
    // Cleared before arming, so a failure that follows at once is not wiped out.
    gFailed.store(false);
    gFailSize.store(size);
}

bool MallocFailed() { return gFailed.load(); }

}  // namespace harkd_test

#if !defined(HARKD_TEST_SANITIZER_BUILD)
extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size) {
    size_t armed = gFailSize.load(std::memory_order_relaxed);
    // Zero means unarmed. The exchange lets only one of several racing calls fail.
    if (armed != 0 && size == armed && gFailSize.compare_exchange_strong(armed, 0)) {
        gFailed.store(true);
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif
