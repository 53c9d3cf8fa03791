// The hand-over of a noise level to one waiting instance: the level, where
// it came from, the ready flag and the one-time wait of the instance's first
// buffer, under the hand-over's own lock and condition. The waiting list
// (noise/noise_list.h) holds hand-overs; each effect instance owns one.
//
// Threads: the enabling thread (the audio server's playback thread) clears
// the hand-over for a new request; the DSP link's thread gives it the
// default level when no answer can come; the client's reader thread
// delivers (through the waiting list) and gives the default when the
// connection is lost; the instance's audio thread is the only one that
// waits. Lock order: the waiting list's lock first, then
// one hand-over's lock; nothing here takes the list's lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "noise/room_guard.h"

// Where the level a hand-over holds came from (levelSource).
enum {
    HUSHTONE_LEVEL_NONE = 0,       // nothing yet: the 0 of a new hand-over
    HUSHTONE_LEVEL_DELIVERED = 1,  // the daemon's answer
    HUSHTONE_LEVEL_FAILED = 2,     // the default: no connection, a failed request or answer
    HUSHTONE_LEVEL_TIMED_OUT = 3,  // the default: the first buffer's wait ran out
    HUSHTONE_LEVEL_FOLLOWED = 4,   // a later answer, through the guard (following the room)
};

// One answer of the daemon as the waiting list hands it over: a failure, or
// the raw value and the level it converts to.
struct NoiseAnswer {
    bool failed;
    uint32_t raw;
    int32_t level;
};

struct LevelHandover {
    // Guards the ready flag, the waited-once mark and every store of the
    // level; the mutex of levelCond.
    pthread_mutex_t lock;
    // Signalled when levelReady becomes 1; waits on the monotonic clock.
    pthread_cond_t levelCond;
    // 1 once a level has been delivered since the last clearing, or once no
    // answer can come. Stored with release order under `lock` (except by
    // the clearing), so that the audio thread may test it without the lock.
    std::atomic<uint8_t> levelReady;
    // The level (decibels, 20..50 once one has been stored; 0 before), read
    // by the audio thread without the lock.
    std::atomic<int32_t> level;
    // HUSHTONE_LEVEL_..., stored with every level.
    std::atomic<uint8_t> levelSource;
    // The ring: counted up by each clearing (an enable), under `lock`. A
    // ring's first buffer waits for its level once (ringBegun then holds
    // the ring's count; UINT32_MAX before any buffer).
    std::atomic<uint32_t> ring;
    // The ring whose first buffer has been processed: written under `lock`
    // by the audio thread; read by it without the lock, and by the reader
    // thread under the lock.
    std::atomic<uint32_t> ringBegun;
    // When the first buffer's wait ends at the latest: one second after the
    // enable that cleared the hand-over (monotonic nanoseconds; 0 before the
    // first clearing). Written by the enabling thread, read by the waiter.
    std::atomic<int64_t> waitDeadlineNs;
    // The waiting list's: the next listed hand-over, and whether this one is
    // listed; the queue of requests still to go out: the next queued
    // hand-over, and whether this one is queued; and whether its request has
    // gone out on the current connection without an answer yet. Guarded by
    // the list's lock (noise/noise_list.cpp).
    LevelHandover *listNext;
    bool listed;
    LevelHandover *queueNext;
    bool queued;
    bool requestSent;
    // Following the room. The audio thread asks for a new estimate by
    // storing the power of its output (requestPower, the mean square over
    // about the last second) and then refreshWanted; the link's thread
    // takes the flag. Both lock-free.
    std::atomic<uint8_t> refreshWanted;
    std::atomic<float> requestPower;
    // The ring list (every enabled hand-over, which a request for a new
    // estimate may come from) and whether the hand-over is listed for a new
    // estimate rather than for its ring's first level. Guarded by the
    // list's lock.
    LevelHandover *ringNext;
    bool ringListed;
    bool refreshListed;
    // The guard against the ring hearing itself (noise/room_guard.h),
    // under `lock`; what the dump shows of it, as atomics.
    RoomGuard guard;
    std::atomic<float> guardCoupling;
    std::atomic<uint8_t> guardLearnt;
    std::atomic<float> guardRoomDb;
    std::atomic<uint32_t> estimatesFollowed;
    // Whose hand-over this is: the address the "session %p" log lines print
    // and the waiting list orders by.
    const void *owner;
};

// Sets up a hand-over for `owner`: lock and condition initialised, level 0
// from nowhere, not ready, not waited, not listed.
void level_handover_init(LevelHandover *handover, const void *owner);
// Destroys the lock and the condition. Only once no thread can reach the
// hand-over any more: withdrawn from the list (dsp_cancel_noise_estimate)
// and no wait in progress.
void level_handover_destroy(LevelHandover *handover);

// A new ring begins (an enable): its request is about to be made. Under the
// lock, the level is forgotten (0 from nowhere, not ready), so that no
// earlier ring's level is applied or reported as this ring's, the ring is
// counted, and its first buffer's wait is bounded by one second from now.
// No delivery for the new request can come before, as the hand-over is
// listed only afterwards.
void level_handover_clear(LevelHandover *handover);

// The first buffer of the ring; see level_handover_wait_once.
bool level_handover_begin_ring(LevelHandover *handover);

// Whether the ring's first buffer is still to come; the audio thread's test.
inline bool level_handover_ring_beginning(const LevelHandover *handover) {
    return handover->ringBegun.load(std::memory_order_relaxed) !=
           handover->ring.load(std::memory_order_acquire);
}

// Once in each ring (since the latest clearing; a hand-over never cleared is
// in its first ring), the ring's first buffer waits for a level until one
// second after the clearing (so instances enabled together wait that
// second together, not one each; without a clearing, one second from now):
// when no level is ready, logs "EffectHushtone_process: session %p, waiting
// for estimate" and waits; if the deadline passes first, logs the time-out
// line and takes the default level. Either way the ring is marked begun.
// Returns true when the wait ran out. Costs one comparison once the ring has
// begun.
inline bool level_handover_wait_once(LevelHandover *handover) {
    if (!level_handover_ring_beginning(handover)) return false;
    return level_handover_begin_ring(handover);
}

// Stores `level` from `source`, marks the hand-over ready, logs
// "dsp_noise_est_cb: session %p, estimate received" and wakes the waiter.
// The guard starts without a reference (the raw value is not known).
void level_handover_deliver(LevelHandover *handover, int32_t level, uint8_t source);

// The answer to the ring's first request: its level (the default for a
// failed answer) delivered as above, and the guard's reference, the room
// alone, taken from it.
void level_handover_deliver_answer(LevelHandover *handover, const NoiseAnswer &answer);

// The answer to a request for a new estimate while the ring follows the
// room: through the guard, with the power the request was made at, it may
// give the ring a new level (logged as "dsp_noise_est_cb: session %p, room
// followed: ..."); a failed answer keeps the level the ring plays
// ("... new estimate failed, level %d kept"). Then the "estimate received"
// line, after the store.
void level_handover_follow(LevelHandover *handover, const NoiseAnswer &answer);

// The owner is going away: marks the hand-over ready and wakes a wait in
// progress; the level stays as it is.
void level_handover_withdraw(LevelHandover *handover);

// No answer can come for the request just made: unless a level has been
// delivered since the clearing, takes the default level (as a failure) and
// is marked ready, so that the first buffer does not wait (a wait already
// begun ends).
void level_handover_take_default(LevelHandover *handover);

// The level the hand-over holds, and where it came from; any thread, no lock.
inline int32_t level_handover_level(const LevelHandover *handover) {
    return handover->level.load(std::memory_order_relaxed);
}
inline uint8_t level_handover_source(const LevelHandover *handover) {
    return handover->levelSource.load(std::memory_order_relaxed);
}
// Whether a level is ready (or the owner withdrawn); any thread, no lock.
inline bool level_handover_ready(const LevelHandover *handover) {
    return handover->levelReady.load(std::memory_order_acquire) != 0;
}
