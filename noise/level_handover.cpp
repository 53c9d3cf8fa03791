// The hand-over of a noise level to one waiting instance (see the header).
#include "noise/level_handover.h"

#include <pthread.h>
#include <time.h>

#include "noise/noise_level.h"
#include "platform/android_log.h"

namespace {

// Carries one noise level from the threads that obtain it to the audio thread that plays it. An
// enable clears the hand-over and counts a new ring; the ring's first buffer then sleeps on the
// condition until a delivery, a default or a withdrawal sets the ready flag, or the deadline
// passes. Later answers go through the guard and replace the level while the ring plays. Level,
// source, flag and guard change under the hand-over's lock, while atomics let other threads read
// the results without it.
const char kTag[] = "EffectHushtone";

// How long the first buffer waits for a level.
constexpr int kWaitSeconds = HUSHTONE_LEVEL_WAIT_SECONDS;

// The wait measures its second on the monotonic clock, so a change of the
// wall clock can neither stretch nor cut it.
void init_monotonic_cond(pthread_cond_t *cond) {
    // The clock set here must be the one monotonic_now_ns reads, because pthread_cond_timedwait
    // compares its absolute deadline against the condition's own clock. The attributes are needed
    // only during initialisation, so they can be destroyed at once.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

int64_t monotonic_now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: where time_t has 32 bits, even 3 seconds (3000000000 ns) would
    // overflow it.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The deadline set by the latest clearing, or one second from now.
timespec wait_deadline(const LevelHandover *handover) {
    // Zero means no clearing has set a deadline yet.
    int64_t ns = handover->waitDeadlineNs.load(std::memory_order_relaxed);
    if (ns == 0) ns = monotonic_now_ns() + kWaitSeconds * 1000000000LL;
    timespec deadline;
    // Split so that tv_nsec stays below one second, as the timed wait requires: 5250000000 ns
    // becomes 5 s and 250000000 ns.
    deadline.tv_sec = static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

void *session_of(const LevelHandover *handover) { return const_cast<void *>(handover->owner); }

// Stores a level with its source and marks the hand-over ready; `lock` held.
void store_ready_level(LevelHandover *handover, int32_t level, uint8_t source) {
    handover->level.store(level, std::memory_order_relaxed);
    handover->levelSource.store(source, std::memory_order_relaxed);
    // Stored last, with release order: a thread that sees 1 through level_handover_ready also sees
    // the level and source stored above.
    handover->levelReady.store(1, std::memory_order_release);
}

// What the dump shows of the guard; `lock` held.
void publish_guard(LevelHandover *handover) {
    // The guard itself is plain data that only a holder of the lock may touch, hence these copies.
    // They are stored one by one, so a reader without the lock may see values from two different
    // updates.
    handover->guardCoupling.store(static_cast<float>(handover->guard.coupling),
                                  std::memory_order_relaxed);
    handover->guardLearnt.store(handover->guard.learnt ? 1 : 0, std::memory_order_relaxed);
    handover->guardRoomDb.store(static_cast<float>(handover->guard.roomDb),
                                std::memory_order_relaxed);
}

// Publishes after resetting, so that the dump does not go on showing the last ring's guard. Apart
// from initialisation, the caller holds the lock.
void reset_guard(LevelHandover *handover) {
    room_guard_reset(&handover->guard);
    handover->estimatesFollowed.store(0, std::memory_order_relaxed);
    publish_guard(handover);
}

void log_received(const LevelHandover *handover) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "dsp_noise_est_cb: session %p, estimate received",
                        session_of(handover));
}

}  // namespace

// Takes no lock and orders none of its stores, so no other thread may use the hand-over until this
// has returned.
void level_handover_init(LevelHandover *handover, const void *owner) {
    pthread_mutex_init(&handover->lock, nullptr);
    init_monotonic_cond(&handover->levelCond);
    handover->levelReady.store(0, std::memory_order_relaxed);
    handover->level.store(0, std::memory_order_relaxed);
    handover->levelSource.store(HUSHTONE_LEVEL_NONE, std::memory_order_relaxed);
    handover->ring.store(0, std::memory_order_relaxed);
    // Differs from ring 0, so the first buffer enters level_handover_begin_ring even if no
    // clearing came before it.
    handover->ringBegun.store(UINT32_MAX, std::memory_order_relaxed);
    handover->waitDeadlineNs.store(0, std::memory_order_relaxed);
    handover->listNext = nullptr;
    handover->listed = false;
    handover->queueNext = nullptr;
    handover->queued = false;
    handover->requestSent = false;
    handover->refreshWanted.store(0, std::memory_order_relaxed);
    handover->requestPower.store(0.0f, std::memory_order_relaxed);
    handover->ringNext = nullptr;
    handover->ringListed = false;
    handover->refreshListed = false;
    reset_guard(handover);
    handover->owner = owner;
}

void level_handover_clear(LevelHandover *handover) {
    pthread_mutex_lock(&handover->lock);
    // Fixed at the enable, not at the first buffer: with a clearing at 10.0 s and a first buffer
    // at 10.3 s, the wait lasts 0.7 s at most.
    handover->waitDeadlineNs.store(monotonic_now_ns() + kWaitSeconds * 1000000000LL,
                                   std::memory_order_relaxed);
    handover->level.store(0, std::memory_order_relaxed);
    handover->levelSource.store(HUSHTONE_LEVEL_NONE, std::memory_order_relaxed);
    handover->levelReady.store(0, std::memory_order_relaxed);
    // A request for a new estimate of the last ring goes no further.
    handover->refreshWanted.store(0, std::memory_order_relaxed);
    reset_guard(handover);
    // Counted last, with release order: an audio thread that sees the new count without the lock
    // also sees the old level gone. If ring 4 had begun, the count becomes 5 and the next buffer
    // finds 4 != 5.
    handover->ring.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&handover->lock);
}

void level_handover_destroy(LevelHandover *handover) {
    pthread_cond_destroy(&handover->levelCond);
    pthread_mutex_destroy(&handover->lock);
}

// Kept out of line: the per-buffer path only compares the two counts.
__attribute__((noinline)) bool level_handover_begin_ring(LevelHandover *handover) {
    bool timedOut = false;
    pthread_mutex_lock(&handover->lock);
    // Read before the wait, which gives up the lock while it sleeps. If an enable raises the count
    // from 4 to 5 meanwhile, 4 is marked as begun and the next buffer comes here again for ring 5.
    const uint32_t ring = handover->ring.load(std::memory_order_relaxed);
    if (handover->levelReady.load(std::memory_order_relaxed) == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "EffectHushtone_process: session %p, waiting for estimate",
                            session_of(handover));
        // Taken once: a clearing during the wait does not extend it.
        const timespec deadline = wait_deadline(handover);
        // Tests the flag again after each wake-up, since a condition may wake without a signal.
        // The deadline is absolute, so repeated waits do not add up.
        while (handover->levelReady.load(std::memory_order_relaxed) == 0) {
            // Any error ends the wait, not only a time-out, so a failing call cannot keep the
            // audio thread looping.
            if (pthread_cond_timedwait(&handover->levelCond, &handover->lock, &deadline) != 0) {
                break;
            }
        }
        // A delivery may take the lock between the deadline and this thread's return from the
        // wait; its level is then kept and no time-out is reported.
        if (handover->levelReady.load(std::memory_order_relaxed) == 0) {
            // Logged and stored under the lock, so that a delivery coming
            // just after is logged after it and replaces the default.
            __android_log_print(
                ANDROID_LOG_ERROR, kTag,
                "EffectHushtone_process: session %p, timed out waiting for estimate",
                session_of(handover));
            // levelReady stays 0 here, so level_handover_take_default can still act later and
            // record the failure as the source.
            handover->level.store(HUSHTONE_DEFAULT_LEVEL, std::memory_order_relaxed);
            handover->levelSource.store(HUSHTONE_LEVEL_TIMED_OUT, std::memory_order_relaxed);
            timedOut = true;
        }
    }
    // The ring that was current when the wait began: an enable during the
    // wait starts a ring whose first buffer is still to come.
    handover->ringBegun.store(ring, std::memory_order_relaxed);
    pthread_mutex_unlock(&handover->lock);
    return timedOut;
}

void level_handover_deliver(LevelHandover *handover, int32_t level, uint8_t source) {
    pthread_mutex_lock(&handover->lock);
    store_ready_level(handover, level, source);
    room_guard_no_estimate(&handover->guard, level);
    publish_guard(handover);
    log_received(handover);
    // With no wait in progress the signal has no effect, but the flag remains set and a first
    // buffer coming later does not sleep.
    pthread_cond_signal(&handover->levelCond);
    pthread_mutex_unlock(&handover->lock);
}

void level_handover_deliver_answer(LevelHandover *handover, const NoiseAnswer &answer) {
    pthread_mutex_lock(&handover->lock);
    // For a failed answer neither raw nor level is read.
    if (answer.failed) {
        store_ready_level(handover, HUSHTONE_DEFAULT_LEVEL, HUSHTONE_LEVEL_FAILED);
        room_guard_no_estimate(&handover->guard, HUSHTONE_DEFAULT_LEVEL);
    } else {
        store_ready_level(handover, answer.level, HUSHTONE_LEVEL_DELIVERED);
        room_guard_first_estimate(&handover->guard, answer.raw, answer.level);
    }
    publish_guard(handover);
    log_received(handover);
    pthread_cond_signal(&handover->levelCond);
    pthread_mutex_unlock(&handover->lock);
}

void level_handover_follow(LevelHandover *handover, const NoiseAnswer &answer) {
    pthread_mutex_lock(&handover->lock);
    const int32_t before = handover->level.load(std::memory_order_relaxed);
    // A failure leaves the source, the guard and the count of followed estimates untouched too.
    if (answer.failed) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "dsp_noise_est_cb: session %p, new estimate failed, level %d kept",
                            session_of(handover), static_cast<int>(before));
    } else {
        const double power = handover->requestPower.load(std::memory_order_relaxed);
        // The guard works from the raw value; answer.level is not used on this path.
        const int32_t level = room_guard_follow(&handover->guard, answer.raw, power);
        store_ready_level(handover, level, HUSHTONE_LEVEL_FOLLOWED);
        // Counts each successful answer, even one that leaves the level unchanged.
        handover->estimatesFollowed.fetch_add(1, std::memory_order_relaxed);
        publish_guard(handover);
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "dsp_noise_est_cb: session %p, room followed: raw %u, own output "
                            "power %.6f, coupling %.0f%s, room %.1f, level %d -> %d",
                            session_of(handover), static_cast<unsigned>(answer.raw), power,
                            handover->guard.coupling, handover->guard.learnt ? " learnt" : "",
                            handover->guard.roomDb, static_cast<int>(before),
                            static_cast<int>(level));
    }
    log_received(handover);
    pthread_mutex_unlock(&handover->lock);
}

void level_handover_withdraw(LevelHandover *handover) {
    pthread_mutex_lock(&handover->lock);
    // Sets the flag alone, so after a clearing the hand-over can be ready with level 0 and no
    // source. A waiting first buffer then returns false and stores no default.
    handover->levelReady.store(1, std::memory_order_release);
    pthread_cond_signal(&handover->levelCond);
    pthread_mutex_unlock(&handover->lock);
}

void level_handover_take_default(LevelHandover *handover) {
    pthread_mutex_lock(&handover->lock);
    // Tested under the lock, so a delivery that came first wins: a level of 37 already stored is
    // not replaced by the default 50. Calling this again changes nothing.
    if (handover->levelReady.load() == 0) {
        store_ready_level(handover, HUSHTONE_DEFAULT_LEVEL, HUSHTONE_LEVEL_FAILED);
        room_guard_no_estimate(&handover->guard, HUSHTONE_DEFAULT_LEVEL);
        publish_guard(handover);
        pthread_cond_signal(&handover->levelCond);
    }
    pthread_mutex_unlock(&handover->lock);
}
