// The list of instances waiting for a noise level, and the hand-over of a
// level to every one of them.
//
// Lock order: gNoiseListLock first, then one context's lock at a time (only
// the delivery nests them). The withdrawal releases the context's lock
// before it takes gNoiseListLock.
#include <pthread.h>
#include <stdint.h>

#include <new>
#include <set>

#include "effect/EffectHushtone.h"
#include "noise/noise.h"
#include "platform/android_log.h"

using android::EffectHushtoneContext;

namespace {

const char kTag[] = "EffectHushtone";

// Ascending order of the pointer taken as an unsigned address.
struct ByAddress {
    bool operator()(const EffectHushtoneContext *a, const EffectHushtoneContext *b) const {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }
};

using NoiseList = std::set<EffectHushtoneContext *, ByAddress>;

// Never destroyed: a delivery on the client's reader thread may still run
// while the process exits, and must not find a destroyed container.
NoiseList &gNoiseList = *new NoiseList();
pthread_mutex_t gNoiseListLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void dsp_join_noise_list(EffectHushtoneContext *context) {
    pthread_mutex_lock(&gNoiseListLock);
    try {
        gNoiseList.insert(context);
    } catch (const std::bad_alloc &) {
        // Left unlisted: its wait runs out and it takes the default level.
    }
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
    gNoiseList.erase(context);
    pthread_mutex_unlock(&gNoiseListLock);
}

void dsp_deliver_noise_estimate(int32_t level, uint8_t source) {
    pthread_mutex_lock(&gNoiseListLock);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "noise list size: %u",
                        static_cast<unsigned>(gNoiseList.size()));
    for (EffectHushtoneContext *context : gNoiseList) {
        pthread_mutex_lock(&context->lock);
        context->noiseEstimate.store(level, std::memory_order_relaxed);
        context->noiseEstimateSource.store(source, std::memory_order_relaxed);
        context->estimateReady.store(1, std::memory_order_release);
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "dsp_noise_est_cb: session %p, estimate received",
                            static_cast<void *>(context));
        pthread_cond_signal(&context->estimateCond);
        pthread_mutex_unlock(&context->lock);
    }
    gNoiseList.clear();
    pthread_mutex_unlock(&gNoiseListLock);
}

size_t dsp_noise_list_size() {
    pthread_mutex_lock(&gNoiseListLock);
    size_t size = gNoiseList.size();
    pthread_mutex_unlock(&gNoiseListLock);
    return size;
}
