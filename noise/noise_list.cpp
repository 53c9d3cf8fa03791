// The list of instances waiting for a noise level, and the hand-over of a
// level to every one of them.
//
// The list is intrusive: each listed context holds the link to the next one
// (noiseListNext), so joining never allocates and cannot fail. Entries stand
// in ascending address order and each context is listed at most once.
// Membership is found by walking the list, never from the context's own
// fields: a context that is not listed may hold anything in its link.
//
// Lock order: gNoiseListLock first, then one context's lock at a time (only
// the delivery nests them). The withdrawal releases the context's lock
// before it takes gNoiseListLock. Every link and gNoiseListSize are guarded
// by gNoiseListLock.
#include <pthread.h>
#include <stdint.h>

#include "effect/EffectHushtone.h"
#include "noise/noise.h"
#include "platform/android_log.h"

using android::EffectHushtoneContext;

namespace {

const char kTag[] = "EffectHushtone";

// Plain data with static initialisation only: nothing to construct before
// the first entry point or to destroy while a delivery may still run at exit.
EffectHushtoneContext *gNoiseListHead = nullptr;
size_t gNoiseListSize = 0;
pthread_mutex_t gNoiseListLock = PTHREAD_MUTEX_INITIALIZER;

uintptr_t address_of(const EffectHushtoneContext *context) {
    return reinterpret_cast<uintptr_t>(context);
}

// The link that points, or would point, at `context` in ascending address
// order: the one to write when inserting it, or to rewrite when removing it.
EffectHushtoneContext **link_before(const EffectHushtoneContext *context) {
    EffectHushtoneContext **link = &gNoiseListHead;
    while (*link != nullptr && address_of(*link) < address_of(context)) {
        link = &(*link)->noiseListNext;
    }
    return link;
}

void list_add(EffectHushtoneContext *context) {
    EffectHushtoneContext **link = link_before(context);
    if (*link == context) return;  // already listed
    context->noiseListNext = *link;
    *link = context;
    ++gNoiseListSize;
}

void list_remove(EffectHushtoneContext *context) {
    EffectHushtoneContext **link = link_before(context);
    if (*link != context) return;  // not listed
    *link = context->noiseListNext;
    context->noiseListNext = nullptr;
    --gNoiseListSize;
}

// Hands the level to one listed context under its own lock.
void deliver_to(EffectHushtoneContext *context, int32_t level, uint8_t source) {
    pthread_mutex_lock(&context->lock);
    context->noiseEstimate.store(level, std::memory_order_relaxed);
    context->noiseEstimateSource.store(source, std::memory_order_relaxed);
    context->estimateReady.store(1, std::memory_order_release);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "dsp_noise_est_cb: session %p, estimate received",
                        static_cast<void *>(context));
    pthread_cond_signal(&context->estimateCond);
    pthread_mutex_unlock(&context->lock);
}

}  // namespace

void dsp_join_noise_list(EffectHushtoneContext *context) {
    if (context == nullptr) return;
    pthread_mutex_lock(&gNoiseListLock);
    list_add(context);
    pthread_mutex_unlock(&gNoiseListLock);
}

void dsp_cancel_noise_estimate(EffectHushtoneContext *context) {
    if (context == nullptr) return;
    // Ends a one-time wait in progress. The release stores of the ready flag
    // pair with the audio thread's lock-free check of it.
    pthread_mutex_lock(&context->lock);
    context->estimateReady.store(1, std::memory_order_release);
    pthread_cond_signal(&context->estimateCond);
    pthread_mutex_unlock(&context->lock);

    pthread_mutex_lock(&gNoiseListLock);
    list_remove(context);
    pthread_mutex_unlock(&gNoiseListLock);
}

void dsp_deliver_noise_estimate(int32_t level, uint8_t source) {
    pthread_mutex_lock(&gNoiseListLock);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "noise list size: %u",
                        static_cast<unsigned>(gNoiseListSize));
    // Each context leaves the list as it is served; none can be withdrawn
    // (or freed) before the lock is released below.
    EffectHushtoneContext *context = gNoiseListHead;
    while (context != nullptr) {
        EffectHushtoneContext *next = context->noiseListNext;
        deliver_to(context, level, source);
        context->noiseListNext = nullptr;
        context = next;
    }
    gNoiseListHead = nullptr;
    gNoiseListSize = 0;
    pthread_mutex_unlock(&gNoiseListLock);
}

size_t dsp_noise_list_size() {
    pthread_mutex_lock(&gNoiseListLock);
    size_t size = gNoiseListSize;
    pthread_mutex_unlock(&gNoiseListLock);
    return size;
}
