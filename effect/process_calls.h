// The process calls inside an instance, counted so that its release frees
// it only once none is left, and is woken by the last one to leave.
//
// One 32-bit word holds both halves of the protocol: the number of calls
// inside (the low 31 bits) and the mark that release has begun (the top
// bit). A call counts itself in with one atomic increment, whose result
// also tells whether release has begun, and out with one decrement; only
// the call that leaves a marked instance empty makes a system call, a
// private futex wake on the word. Release marks the word, then sleeps on it
// in a futex wait until the count is 0.
//
// A call touches nothing of the context after its decrement: release may
// free the context at once. The wake is safe even then, as a private futex
// wake only names the address and reads nothing there; the worst it can do
// to a reused address is a spurious wake-up, which every futex user
// tolerates.
#pragma once

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

// A 32-bit target built with 64-bit time has only the time64 call; with no
// time-out given it is the same call.
#if !defined(SYS_futex) && defined(SYS_futex_time64)
#define SYS_futex SYS_futex_time64
#endif

namespace android {

constexpr uint32_t kProcessCallsReleasing = 0x80000000u;
constexpr uint32_t kProcessCallsCountMask = 0x7fffffffu;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the word is a plain 32-bit futex word");

// Wakes a release sleeping on the word. Only the address is used.
inline __attribute__((noinline, cold)) void process_calls_wake(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Counts a call out. The context may be gone as soon as the decrement is
// done: only the address goes on to the wake.
inline void process_call_leave(std::atomic<uint32_t> *word) {
    const uint32_t before = word->fetch_sub(1, std::memory_order_release);
    if (before == (kProcessCallsReleasing | 1u)) process_calls_wake(word);
}

// Counts a call in; the call counts itself out with process_call_leave
// whatever this returns. False when release has begun: the call then reads
// only the sample format, to add its input into its output, and changes
// nothing of the context.
inline bool process_call_enter(std::atomic<uint32_t> *word) {
    const uint32_t before = word->fetch_add(1, std::memory_order_acq_rel);
    return (before & kProcessCallsReleasing) == 0;
}

// Release has begun: every call that counts itself in from now on leaves
// the context alone.
inline void process_calls_mark_releasing(std::atomic<uint32_t> *word) {
    word->fetch_or(kProcessCallsReleasing, std::memory_order_acq_rel);
}

// Sleeps until no call is inside; the word must be marked first, so that
// the last call to leave wakes this wait. Everything the calls did happens
// before the return.
inline void process_calls_wait_until_none(std::atomic<uint32_t> *word) {
    for (;;) {
        const uint32_t seen = word->load(std::memory_order_acquire);
        if ((seen & kProcessCallsCountMask) == 0) return;
        // Returns at once when the word no longer holds `seen`; a signal
        // or a spurious wake-up just looks again.
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, nullptr,
                nullptr, 0);
    }
}

// The calls inside, and whether release has begun; any thread, no lock.
inline uint32_t process_calls_inside(const std::atomic<uint32_t> *word) {
    return word->load(std::memory_order_relaxed) & kProcessCallsCountMask;
}
inline bool process_calls_releasing(const std::atomic<uint32_t> *word) {
    return (word->load(std::memory_order_relaxed) & kProcessCallsReleasing) != 0;
}

}  // namespace android
