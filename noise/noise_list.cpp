// The list of hand-overs waiting for a noise level.
//
// The list is intrusive: each listed hand-over holds the link to the next
// one (listNext) and its listed mark, so joining never allocates and cannot
// fail. Entries stand in ascending order of their owners' addresses, each
// hand-over at most once.
//
// Lock order: gNoiseListLock first, then one hand-over's lock at a time
// (only the delivery nests them). The withdrawal releases the hand-over's
// lock before it takes gNoiseListLock. Every link, every listed mark and
// gNoiseListSize are guarded by gNoiseListLock.
#include "noise/noise_list.h"

#include <pthread.h>
#include <stdint.h>

#include "platform/android_log.h"

namespace {

const char kTag[] = "EffectHushtone";

// Plain data with static initialisation only: nothing to construct before
// the first entry point or to destroy while a delivery may still run at exit.
LevelHandover *gNoiseListHead = nullptr;
size_t gNoiseListSize = 0;
pthread_mutex_t gNoiseListLock = PTHREAD_MUTEX_INITIALIZER;
// The queue of requests still to go out (oldest first, linked through
// queueNext), its length, and the request the link is serving.
LevelHandover *gRequestQueueHead = nullptr;
LevelHandover *gRequestQueueTail = nullptr;
size_t gRequestQueueSize = 0;
LevelHandover *gRequestInFlight = nullptr;
// Every enabled hand-over (linked through ringNext), and whether a request
// has gone out whose answer is still to come.
LevelHandover *gRingListHead = nullptr;
bool gAnswerAwaited = false;

uintptr_t address_of(const LevelHandover *handover) {
    return reinterpret_cast<uintptr_t>(handover->owner);
}

// The link to write when inserting `handover` in ascending address order.
LevelHandover **link_before(const LevelHandover *handover) {
    LevelHandover **link = &gNoiseListHead;
    while (*link != nullptr && address_of(*link) < address_of(handover)) {
        link = &(*link)->listNext;
    }
    return link;
}

// The link that points at a listed `handover`.
LevelHandover **link_to(const LevelHandover *handover) {
    LevelHandover **link = &gNoiseListHead;
    while (*link != handover) link = &(*link)->listNext;
    return link;
}

void list_add(LevelHandover *handover) {
    if (handover->listed) return;
    LevelHandover **link = link_before(handover);
    handover->listNext = *link;
    handover->listed = true;
    *link = handover;
    ++gNoiseListSize;
}

void list_remove(LevelHandover *handover) {
    if (!handover->listed) return;
    LevelHandover **link = link_to(handover);
    *link = handover->listNext;
    handover->listNext = nullptr;
    handover->listed = false;
    --gNoiseListSize;
}

void queue_append(LevelHandover *handover) {
    if (handover->queued) return;
    handover->queueNext = nullptr;
    handover->queued = true;
    if (gRequestQueueTail != nullptr) {
        gRequestQueueTail->queueNext = handover;
    } else {
        gRequestQueueHead = handover;
    }
    gRequestQueueTail = handover;
    ++gRequestQueueSize;
}

void queue_remove(LevelHandover *handover) {
    if (!handover->queued) return;
    LevelHandover *previous = nullptr;
    LevelHandover **link = &gRequestQueueHead;
    while (*link != handover) {
        previous = *link;
        link = &(*link)->queueNext;
    }
    *link = handover->queueNext;
    if (gRequestQueueTail == handover) gRequestQueueTail = previous;
    handover->queueNext = nullptr;
    handover->queued = false;
    --gRequestQueueSize;
}

void ring_add(LevelHandover *handover) {
    if (handover->ringListed) return;
    handover->ringNext = gRingListHead;
    handover->ringListed = true;
    gRingListHead = handover;
}

void ring_remove(LevelHandover *handover) {
    if (!handover->ringListed) return;
    LevelHandover **link = &gRingListHead;
    while (*link != handover) link = &(*link)->ringNext;
    *link = handover->ringNext;
    handover->ringNext = nullptr;
    handover->ringListed = false;
}

// Takes a hand-over listed for a new estimate off the list: its level stays.
void unlist_refresh(LevelHandover *handover) {
    if (!handover->refreshListed) return;
    handover->refreshListed = false;
    list_remove(handover);
}

class ListGuard {
public:
    ListGuard() { pthread_mutex_lock(&gNoiseListLock); }
    ~ListGuard() { pthread_mutex_unlock(&gNoiseListLock); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

}  // namespace

void noise_list_join(LevelHandover *handover) {
    if (handover == nullptr) return;
    pthread_mutex_lock(&gNoiseListLock);
    list_add(handover);
    pthread_mutex_unlock(&gNoiseListLock);
}

void dsp_cancel_noise_estimate(LevelHandover *handover) {
    if (handover == nullptr) return;
    level_handover_withdraw(handover);  // ends a wait in progress
    pthread_mutex_lock(&gNoiseListLock);
    list_remove(handover);
    queue_remove(handover);
    ring_remove(handover);
    handover->refreshListed = false;
    if (gRequestInFlight == handover) gRequestInFlight = nullptr;
    handover->requestSent = false;
    pthread_mutex_unlock(&gNoiseListLock);
}

namespace {

// Serves every listed hand-over with `serve` and empties the list; the
// answer awaited has come. Each hand-over leaves the list as it is served;
// none can be withdrawn (or freed) before the lock is released.
template <typename Serve>
void serve_listed(Serve serve) {
    ListGuard guard;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "noise list size: %u",
                        static_cast<unsigned>(gNoiseListSize));
    gAnswerAwaited = false;
    LevelHandover *handover = gNoiseListHead;
    while (handover != nullptr) {
        LevelHandover *next = handover->listNext;
        serve(handover);
        handover->listNext = nullptr;
        handover->listed = false;
        handover->requestSent = false;
        handover->refreshListed = false;
        handover = next;
    }
    gNoiseListHead = nullptr;
    gNoiseListSize = 0;
}

}  // namespace

void noise_list_deliver(int32_t level, uint8_t source) {
    serve_listed([&](LevelHandover *handover) { level_handover_deliver(handover, level, source); });
}

void noise_list_deliver_answer(const NoiseAnswer &answer) {
    serve_listed([&](LevelHandover *handover) {
        if (handover->refreshListed) {
            level_handover_follow(handover, answer);
        } else {
            level_handover_deliver_answer(handover, answer);
        }
    });
}

size_t noise_list_size() {
    pthread_mutex_lock(&gNoiseListLock);
    size_t size = gNoiseListSize;
    pthread_mutex_unlock(&gNoiseListLock);
    return size;
}

void noise_list_queue_request(LevelHandover *handover) {
    if (handover == nullptr) return;
    ListGuard guard;
    queue_append(handover);
    ring_add(handover);
    // The enable has just cleared it: listed again, it waits for this
    // ring's first level.
    handover->refreshListed = false;
}

LevelHandover *noise_list_take_request() {
    ListGuard guard;
    LevelHandover *handover = gRequestQueueHead;
    if (handover != nullptr) queue_remove(handover);
    gRequestInFlight = handover;
    return handover;
}

bool noise_list_list_in_flight(LevelHandover *handover) {
    ListGuard guard;
    if (handover == nullptr || gRequestInFlight != handover) return false;
    list_add(handover);
    handover->requestSent = true;
    return true;
}

void noise_list_finish_in_flight(LevelHandover *handover, bool noAnswer) {
    ListGuard guard;
    if (handover == nullptr || gRequestInFlight != handover) return;
    gRequestInFlight = nullptr;
    if (noAnswer) level_handover_take_default(handover);
}

void noise_list_connection_lost() {
    ListGuard guard;
    gAnswerAwaited = false;
    LevelHandover *h = gNoiseListHead;
    while (h != nullptr) {
        LevelHandover *next = h->listNext;
        if (h->refreshListed) {
            unlist_refresh(h);  // keeps its level
        } else if (h->requestSent) {
            h->requestSent = false;
            level_handover_take_default(h);
        }
        h = next;
    }
}

size_t noise_list_fail_queued_requests() {
    ListGuard guard;
    size_t failed = 0;
    while (LevelHandover *handover = gRequestQueueHead) {
        queue_remove(handover);
        list_add(handover);
        level_handover_take_default(handover);
        ++failed;
    }
    return failed;
}

size_t noise_list_requests_pending() {
    ListGuard guard;
    return gRequestQueueSize + (gRequestInFlight != nullptr ? 1 : 0);
}

void noise_list_end_ring(LevelHandover *handover) {
    if (handover == nullptr) return;
    ListGuard guard;
    ring_remove(handover);
    handover->refreshWanted.store(0, std::memory_order_relaxed);
    unlist_refresh(handover);
}

bool noise_list_take_refreshes() {
    ListGuard guard;
    bool asked = false;
    bool askedAgain = false;
    for (LevelHandover *h = gRingListHead; h != nullptr; h = h->ringNext) {
        if (h->refreshWanted.exchange(0, std::memory_order_acquire) == 0) continue;
        asked = true;
        // Still listed for the last new estimate it asked: a whole interval
        // of its audio has passed without an answer.
        askedAgain = askedAgain || h->refreshListed;
        // Listed still for its ring's first level, which never came (the
        // ring has begun): from now on it follows the room.
        h->refreshListed = true;
        list_add(h);
    }
    return asked && (!gAnswerAwaited || askedAgain);
}

void noise_list_expect_answer() {
    ListGuard guard;
    gAnswerAwaited = true;
}

void noise_list_expect_no_answer() {
    ListGuard guard;
    gAnswerAwaited = false;
}

void noise_list_drop_refreshes() {
    ListGuard guard;
    LevelHandover *h = gNoiseListHead;
    while (h != nullptr) {
        LevelHandover *next = h->listNext;
        unlist_refresh(h);
        h = next;
    }
}

bool noise_list_refresh_wanted() {
    ListGuard guard;
    for (LevelHandover *h = gRingListHead; h != nullptr; h = h->ringNext) {
        if (h->refreshWanted.load(std::memory_order_relaxed) != 0) return true;
    }
    return false;
}

void noise_list_reset_in_child() {
    pthread_mutex_init(&gNoiseListLock, nullptr);
    while (gRequestQueueHead != nullptr) queue_remove(gRequestQueueHead);
    gRequestInFlight = nullptr;
    gAnswerAwaited = false;
}
