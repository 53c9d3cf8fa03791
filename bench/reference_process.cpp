// The processing steps, one by one, in plain scalar C++ (see
// reference_process.h). It runs on a context of its own, so that its work
// buffer is not the library's.
#include "bench/reference_process.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/kivra_speaker_helper.h"

#ifndef HUSHTONE_REF_NAMESPACE
// The default is for the build with the project's flags. A second build has to define the macro
// itself: both objects hold a function of the same name and signature, and the namespace alone
// keeps them apart at link time.
#define HUSHTONE_REF_NAMESPACE hushtone_ref
#endif

namespace HUSHTONE_REF_NAMESPACE {

using android::EffectHushtoneContext;

namespace {

// The sum is formed in 32 bits, where two 16-bit values cannot overflow, and then clamped: 30000 +
// 10000 gives 32767, not a wrapped negative sample.
int16_t saturating_add(int16_t a, int16_t b) {
    int32_t sum = static_cast<int32_t>(a) + static_cast<int32_t>(b);
    if (sum > 32767) sum = 32767;
    if (sum < -32768) sum = -32768;
    return static_cast<int16_t>(sum);
}

// 1. The ring's first buffer waits.
void wait_once(EffectHushtoneContext *context) {
    LevelHandover &handover = context->handover;
    pthread_mutex_lock(&handover.lock);
    const uint32_t ring = handover.ring.load(std::memory_order_relaxed);
    // The two counts differ only until a ring's first buffer has been here. Storing the count
    // before the wait means that later buffers of the same ring skip it, even when this one timed
    // out.
    const bool ringBegins = handover.ringBegun.load(std::memory_order_relaxed) != ring;
    handover.ringBegun.store(ring, std::memory_order_relaxed);
    if (ringBegins && handover.levelReady.load(std::memory_order_relaxed) == 0) {
        // The deadline is absolute, so a spurious wakeup does not lengthen the wait. The condition
        // has to be set up for the monotonic clock too, since pthread_cond_timedwait reads the
        // deadline on the condition's own clock.
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 1;
        while (handover.levelReady.load(std::memory_order_relaxed) == 0) {
            if (pthread_cond_timedwait(&handover.levelCond, &handover.lock, &deadline) != 0) {
                break;
            }
        }
        // Tested again because a level may arrive just as the wait times out; the default must not
        // overwrite it. levelReady stays 0 when the default is used.
        if (handover.levelReady.load(std::memory_order_relaxed) == 0) {
            handover.level.store(android::HUSHTONE_DEFAULT_LEVEL,
                                         std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&handover.lock);
}

// NaN is the one value unequal to itself. It becomes 0 (silence) first, because it would pass both
// range tests unchanged; infinities end at the bounds.
float sanitized_gain(const android::HushtoneGainEntry &entry) {
    float gain = entry.gain.load(std::memory_order_relaxed);
    if (gain != gain) gain = 0.0f;
    if (gain > 65535.0f) gain = 65535.0f;
    if (gain < -65535.0f) gain = -65535.0f;
    return gain;
}

int reference_hushtone_process(int16_t *in, int16_t *out, int frameCount,
                               EffectHushtoneContext *context) {
    wait_once(context);
    LevelHandover &handover = context->handover;

    // 2. The work buffer.
    if (context->workBuffer == nullptr || context->workBufferFrames != frameCount) {
        // Any change of frame count reallocates, a smaller one included. A frame is two 16-bit
        // samples, so 480 frames take 1920 bytes. On failure the output is untouched and the -1
        // goes with a null buffer, so the next call tries again.
        free(context->workBuffer);
        context->workBuffer = static_cast<int16_t *>(malloc(4 * static_cast<size_t>(frameCount)));
        if (context->workBuffer == nullptr) {
            context->workBufferFrames = -1;
            return -ENOMEM;
        }
        context->workBufferFrames = frameCount;
    }

    // 3. Copy the input.
    memcpy(context->workBuffer, in, 4 * static_cast<size_t>(frameCount));

    // 4. Accumulate it into the output.
    const int samples = 2 * frameCount;
    // Reads the copy, so writing the output cannot alter input still to be added, even if the two
    // buffers overlap.
    for (int i = 0; i < samples; ++i) out[i] = saturating_add(out[i], context->workBuffer[i]);

    // 5. The level.
    const int32_t level = handover.level.load(std::memory_order_relaxed);
    // The level is loaded once, so the reported level and the table entry agree even if a new one
    // is delivered in between. It must lie within the table's range, as the index is not checked.
    context->lastLevel.store(level, std::memory_order_relaxed);
    const android::HushtoneGainEntry &entry =
        context->gainTable[level - android::HUSHTONE_MIN_LEVEL];

    // 6. Apply it.
    if (KivraSpeakerHelper_isRingtoneMode() != 0 &&
        context->forceSoftwareGain.load(std::memory_order_relaxed) == 0) {
        // The output keeps the plain sum here. The cast drops the fraction: 6.7 is sent as 6.
        KivraSpeakerHelper_setRingtoneModeLevel(
            static_cast<int32_t>(entry.speakerLevel.load(std::memory_order_relaxed)));
        context->softwareGainApplied.store(0, std::memory_order_relaxed);
        return 0;
    }
    const float gain = sanitized_gain(entry);
    for (int i = 0; i < samples; ++i) {
        // The gain acts on the sum already clamped: 20000 + 20000 at gain 0.5 gives 16383, not
        // 20000. Clamping comes before the cast because converting an out-of-range float to an
        // integer is undefined; the cast truncates towards zero.
        float product = static_cast<float>(out[i]) * gain;
        if (product > 32767.0f) product = 32767.0f;
        if (product < -32768.0f) product = -32768.0f;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(product));
    }
    context->softwareGainApplied.store(1, std::memory_order_relaxed);
    return 0;
}

// The same steps for float samples, which need no copy of the input (the
// buffers here do not overlap): the sum, then the gain, in single precision.
int reference_float_process(const float *in, float *out, int frameCount,
                            EffectHushtoneContext *context) {
    wait_once(context);
    const int samples = 2 * frameCount;
    const int32_t level = context->handover.level.load(std::memory_order_relaxed);
    context->lastLevel.store(level, std::memory_order_relaxed);
    const android::HushtoneGainEntry &entry =
        context->gainTable[level - android::HUSHTONE_MIN_LEVEL];
    if (KivraSpeakerHelper_isRingtoneMode() != 0 &&
        context->forceSoftwareGain.load(std::memory_order_relaxed) == 0) {
        for (int i = 0; i < samples; ++i) out[i] = out[i] + in[i];
        KivraSpeakerHelper_setRingtoneModeLevel(
            static_cast<int32_t>(entry.speakerLevel.load(std::memory_order_relaxed)));
        context->softwareGainApplied.store(0, std::memory_order_relaxed);
        return 0;
    }
    const float gain = sanitized_gain(entry);
    for (int i = 0; i < samples; ++i) {
        // Unlike the 16-bit path, nothing is clamped: 0.8 + 0.8 at gain 0.5 gives 0.8.
        const float sum = out[i] + in[i];
        out[i] = sum * gain;
    }
    context->softwareGainApplied.store(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int32_t reference_effect_process(EffectHushtoneContext *context, audio_buffer_t *in,
                                 audio_buffer_t *out) {
    // The null tests come first, as the later ones read through the pointers. A rejected call
    // changes neither buffer nor context.
    if (context == nullptr || in == nullptr || in->raw == nullptr || out == nullptr ||
        out->raw == nullptr || in->frameCount != out->frameCount || in->frameCount == 0) {
        return -EINVAL;
    }
    const bool active =
        context->state.load(std::memory_order_relaxed) == android::HUSHTONE_STATE_ACTIVE;
    const size_t samples = 2 * in->frameCount;
    // Any format other than float is processed as 16-bit.
    if (context->sampleFormat.load(std::memory_order_relaxed) == AUDIO_FORMAT_PCM_FLOAT) {
        float *o = static_cast<float *>(out->raw);
        const float *i = static_cast<const float *>(in->raw);
        if (active) return reference_float_process(i, o, static_cast<int>(in->frameCount), context);
        for (size_t k = 0; k < samples; ++k) o[k] = o[k] + i[k];
        return -ENODATA;
    }
    if (active) {
        return reference_hushtone_process(in->s16, out->s16, static_cast<int>(in->frameCount),
                                          context);
    }
    // Not active: the sum (at the server's unity volume, as the benchmarks
    // leave it), and the ring's end handed back.
    for (size_t i = 0; i < samples; ++i) out->s16[i] = saturating_add(out->s16[i], in->s16[i]);
    // The output already holds the sum; this status only says that the instance is not active.
    return -ENODATA;
}

}  // namespace HUSHTONE_REF_NAMESPACE
