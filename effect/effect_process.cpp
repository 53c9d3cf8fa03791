// Per-buffer processing: accumulate the input into the output and, when
// active, apply the noise-dependent level, in the sample format that
// SET_CONFIG accepted (16-bit PCM or 32-bit float).
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "effect/EffectHushtone.h"
#include "effect/gain_lookup.h"
#include "effect/process_calls.h"
#include "effect/sample_ops.h"
#include "effect/room_follow.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "platform/android_log.h"
#include "platform/kivra_speaker_helper.h"

namespace android {

namespace {

const char kTag[] = "EffectHushtone";

constexpr int kSamplesPerFrame = 2;
constexpr size_t kBytesPerFrame = kSamplesPerFrame * sizeof(int16_t);
constexpr size_t kBytesPerFloatFrame = kSamplesPerFrame * sizeof(float);

// Frame counts the audio path can address: within int, and with the byte
// count of a buffer within size_t (which is 32 bits wide on the device).
bool frame_count_ok(size_t frameCount) {
    return frameCount >= 1 && frameCount <= static_cast<size_t>(INT32_MAX) &&
           frameCount <= SIZE_MAX / kBytesPerFrame;
}

// Float buffers also need their twice larger byte count within size_t, and
// addresses aligned for floats: 32-bit ARM faults on a misaligned float load.
bool float_buffers_ok(const void *in, const void *out, size_t frameCount) {
    const uintptr_t addresses = reinterpret_cast<uintptr_t>(in) | reinterpret_cast<uintptr_t>(out);
    return frameCount <= SIZE_MAX / kBytesPerFloatFrame && (addresses & (alignof(float) - 1)) == 0;
}

// The kernels of each format, under one name for the steps below.
inline void accumulate(int16_t *out, const int16_t *in, size_t sampleCount) {
    accumulate_saturate_i16(out, in, sampleCount);
}

inline void accumulate(float *out, const float *in, size_t sampleCount) {
    accumulate_f32(out, in, sampleCount);
}

inline void accumulate_gain(int16_t *out, const int16_t *in, size_t sampleCount, float gain) {
    accumulate_saturate_gain_i16(out, in, sampleCount, gain);
}

inline void accumulate_gain(float *out, const float *in, size_t sampleCount, float gain) {
    accumulate_gain_f32(out, in, sampleCount, gain);
}

// Adds the input into the output, in the buffer's format.
inline void accumulate_buffer(bool isFloat, audio_buffer_t *in, audio_buffer_t *out,
                              size_t sampleCount) {
    if (isFloat) {
        accumulate(static_cast<float *>(out->raw), static_cast<const float *>(in->raw),
                   sampleCount);
    } else {
        accumulate(out->s16, in->s16, sampleCount);
    }
}

// The same with the input scaled by the volume the server asked for, per
// channel; overlapping buffers give what the unscaled accumulation gives
// (16-bit: the loop in index order; float: the input as it stood).
__attribute__((noinline)) void accumulate_with_volume(const EffectHushtoneContext *context,
                                                      bool isFloat, audio_buffer_t *in,
                                                      audio_buffer_t *out, size_t frameCount) {
    const float left = context->serverVolume[0].load(std::memory_order_relaxed);
    const float right = context->serverVolume[1].load(std::memory_order_relaxed);
    if (isFloat) {
        accumulate_scaled_f32(static_cast<float *>(out->raw), static_cast<const float *>(in->raw),
                              frameCount, left, right);
        return;
    }
    accumulate_saturate_scaled_i16(out->s16, in->s16, frameCount, left, right);
}

// The accumulation of an instance that is not active: the input added into
// the output, scaled by the server's volume once it asked for one other
// than unity.
inline void accumulate_inactive(const EffectHushtoneContext *context, bool isFloat,
                                audio_buffer_t *in, audio_buffer_t *out, size_t frameCount) {
    if (context->serverVolumeUnity.load(std::memory_order_acquire) != 0) {
        accumulate_buffer(isFloat, in, out, frameCount * kSamplesPerFrame);
    } else {
        accumulate_with_volume(context, isFloat, in, out, frameCount);
    }
}

// Grows the work buffer to frameCount frames. On failure the context keeps
// the buffer it had, which still serves every frame count it holds.
__attribute__((noinline)) bool grow_work_buffer(EffectHushtoneContext *context, int frameCount) {
    void *buffer = malloc(static_cast<size_t>(frameCount) * kBytesPerFrame);
    if (buffer == nullptr) return false;
    free(context->workBuffer);
    context->workBuffer = static_cast<int16_t *>(buffer);
    context->workBufferFrames.store(frameCount, std::memory_order_relaxed);
    return true;
}

// Makes sure the work buffer holds at least frameCount frames. It is never
// shrunk: only a frame count larger than every one before allocates, so a
// stream whose buffers vary in size allocates once, at its largest.
inline bool ensure_work_buffer(EffectHushtoneContext *context, int frameCount) {
    // -1 without a buffer, and every frame count is at least 1.
    if (frameCount <= context->workBufferFrames.load(std::memory_order_relaxed)) return true;
    return grow_work_buffer(context, frameCount);
}

// True when the input starts inside the output before the output's start:
// accumulating in index order would then read input samples already
// overwritten, so the input goes through the work buffer first. For any
// other layout (the same buffer, disjoint buffers, input after output) the
// kernels read every input sample before its place is written, and the copy
// would give the same result.
bool input_trails_output(const int16_t *in, const int16_t *out, size_t byteCount) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(in);
    const uintptr_t o = reinterpret_cast<uintptr_t>(out);
    return i < o && o - i < byteCount;
}

inline void accumulate_gain_ramp(int16_t *out, const int16_t *in, size_t frames,
                                 const GainRamp &ramp, uint32_t first) {
    accumulate_saturate_gain_ramp_i16(out, in, frames, ramp, first);
}

inline void accumulate_gain_ramp(float *out, const float *in, size_t frames, const GainRamp &ramp,
                                 uint32_t first) {
    accumulate_gain_ramp_f32(out, in, frames, ramp, first);
}

// True when `in` starts inside `out` before its start (only float buffers
// come here so; a 16-bit one has been copied to the work buffer).
template <typename Sample>
bool trails(const Sample *in, const Sample *out, size_t sampleCount) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(in);
    const uintptr_t o = reinterpret_cast<uintptr_t>(out);
    return i < o && o - i < sampleCount * sizeof(Sample);
}

// A buffer of the software gain path whose gain moves: a ramp under way, a
// new target, or a ring's first level. The ramp's frames of the buffer go
// through the ramp kernel, the rest at the target's gain; of an input that
// trails its output, the later part goes first, so that no input sample is
// overwritten before it is read.
template <typename Sample>
__attribute__((noinline)) void accumulate_ramping_gain(EffectHushtoneContext *context,
                                                       const Sample *in, Sample *out,
                                                       size_t sampleCount, float tableGain) {
    LevelRampState &ramp = context->gainRamp;
    const uint32_t bits = float_bits(tableGain);
    const float target = sanitize_gain(tableGain);
    if (ramp.framesLeft == kRampSnap || (bits != ramp.targetBits && target == ramp.applied)) {
        ramp.framesLeft = 0;
    } else if (bits != ramp.targetBits) {
        ramp.from = ramp.applied;
        ramp.to = target;
        ramp.length = gain_ramp_length(
            ramp.from, ramp.to, counting_rate(context->frameRate.load(std::memory_order_relaxed)));
        ramp.done = 0;
        ramp.framesLeft = ramp.length;
    }
    ramp.targetBits = bits;
    if (ramp.framesLeft == 0) {
        ramp.applied = target;
        accumulate_gain(out, in, sampleCount, tableGain);
        return;
    }
    const size_t frames = sampleCount / kSamplesPerFrame;
    const size_t ramped = frames < ramp.framesLeft ? frames : ramp.framesLeft;
    const size_t split = ramped * kSamplesPerFrame;
    const GainRamp line = {ramp.from, ramp.to, ramp.length};
    if (trails(in, out, sampleCount)) {
        accumulate_gain(out + split, in + split, sampleCount - split, ramp.to);
        accumulate_gain_ramp(out, in, ramped, line, ramp.done);
    } else {
        accumulate_gain_ramp(out, in, ramped, line, ramp.done);
        accumulate_gain(out + split, in + split, sampleCount - split, ramp.to);
    }
    ramp.done += static_cast<uint32_t>(ramped);
    ramp.framesLeft -= static_cast<uint32_t>(ramped);
    ramp.applied = gain_ramp_at(line, ramp.done);
}

// The speaker helper path: the sum as it is, and the helper told the level
// of the buffer's last frame (a ramp's value while one runs). The software
// gain's ramp starts afresh when the path changes back.
template <typename Sample>
__attribute__((noinline)) void accumulate_for_helper(EffectHushtoneContext *context,
                                                     const HushtoneGainEntry &entry,
                                                     const Sample *in, Sample *out,
                                                     size_t sampleCount) {
    accumulate(out, in, sampleCount);
    if (context->softwareGainApplied.load(std::memory_order_relaxed) != 0) {
        ramp_snap(&context->speakerRamp);
    }
    ramp_snap(&context->gainRamp);
    const float level = speaker_ramp_level(
        &context->speakerRamp, entry.speakerLevel.load(std::memory_order_relaxed),
        static_cast<uint32_t>(sampleCount / kSamplesPerFrame),
        counting_rate(context->frameRate.load(std::memory_order_relaxed)));
    KivraSpeakerHelper_setRingtoneModeLevel(speaker_level_to_int(level));
    context->softwareGainApplied.store(0, std::memory_order_relaxed);
}

// Accumulates `in` into `out` and applies the context's level. The path is
// decided before the samples are touched, so that the software gain runs in
// the same pass as the accumulation; the result is that of accumulating
// first and scaling the whole output after. A buffer whose gain stands still
// costs one comparison more than a plain gain; one whose gain moves goes
// through the ramp.
template <typename Sample>
inline __attribute__((always_inline)) void accumulate_and_apply_level(
    EffectHushtoneContext *context, const Sample *in, Sample *out, size_t sampleCount) {
    const int32_t level = level_handover_level(&context->handover);
    context->lastLevel.store(level, std::memory_order_relaxed);
    const HushtoneGainEntry &entry = context->gainTable[gain_index(level)];

    if (KivraSpeakerHelper_isRingtoneMode() != 0 &&
        context->forceSoftwareGain.load(std::memory_order_relaxed) == 0) {
        accumulate_for_helper(context, entry, in, out, sampleCount);
        return;
    }
    const float gain = entry.gain.load(std::memory_order_relaxed);
    if (gain_ramp_needed(context->gainRamp, float_bits(gain))) {
        accumulate_ramping_gain(context, in, out, sampleCount, gain);
    } else {
        accumulate_gain(out, in, sampleCount, gain);
    }
    context->softwareGainApplied.store(1, std::memory_order_relaxed);
}

// The first buffer of a ring: waits for the ring's level (once, bounded by
// the enable's deadline) and applies it at once, without a ramp from the
// previous ring's gain.
__attribute__((noinline)) void begin_ring(EffectHushtoneContext *context) {
    level_handover_begin_ring(&context->handover);
    ramp_snap(&context->gainRamp);
    ramp_snap(&context->speakerRamp);
    room_follow_reset(&context->roomFollow);
}

// While the ring follows the room: the buffer's output measured and its
// frames counted; when an estimate is due, the link is asked for one,
// lock-free (its own thread sends the request).
template <typename Sample>
__attribute__((noinline)) void follow_room(EffectHushtoneContext *context, const Sample *out,
                                           size_t sampleCount, int32_t ms) {
    float power = 0.0f;
    const uint32_t rate = counting_rate(context->frameRate.load(std::memory_order_relaxed));
    if (room_follow_buffer(&context->roomFollow, out, sampleCount / kSamplesPerFrame, ms, rate,
                           &power)) {
        dsp_follow_room(&context->handover, power);
    }
}

// After an active buffer: following the room when the setting says so.
template <typename Sample>
inline void after_active_buffer(EffectHushtoneContext *context, const Sample *out,
                                size_t sampleCount) {
    const int32_t ms = context->followRoomMs.load(std::memory_order_relaxed);
    if (ms != 0) follow_room(context, out, sampleCount, ms);
}

// The processing of an active context, for arguments already checked.
// Inlined into Effect_process, so that the per-buffer path makes no call
// of its own besides the helper's and the kernels'.
inline int process_active(int16_t *in, int16_t *out, int frameCount,
                          EffectHushtoneContext *context) {
    // Once in each ring, waits up to a second for its level.
    if (level_handover_ring_beginning(&context->handover)) begin_ring(context);

    const size_t sampleCount = static_cast<size_t>(frameCount) * kSamplesPerFrame;
    const size_t byteCount = sampleCount * sizeof(int16_t);
    const int16_t *source = in;
    // Only an input that trails its output needs the copy, so only that
    // layout has a work buffer.
    if (input_trails_output(in, out, byteCount)) {
        if (!ensure_work_buffer(context, frameCount)) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "HUSHTONE_ERROR : Could not allocate workBuffer");
            return -ENOMEM;
        }
        memcpy(context->workBuffer, in, byteCount);
        source = context->workBuffer;
    }
    accumulate_and_apply_level(context, source, out, sampleCount);
    after_active_buffer(context, static_cast<const int16_t *>(out), sampleCount);
    return 0;
}

// The same for float samples, already checked (float_buffers_ok). The float
// kernels read every input sample before its place is written, whatever the
// buffers' overlap, so no copy of the input is needed.
inline int process_active_f32(float *in, float *out, int frameCount,
                              EffectHushtoneContext *context) {
    if (level_handover_ring_beginning(&context->handover)) begin_ring(context);
    const size_t sampleCount = static_cast<size_t>(frameCount) * kSamplesPerFrame;
    accumulate_and_apply_level(context, static_cast<const float *>(in), out, sampleCount);
    after_active_buffer(context, static_cast<const float *>(out), sampleCount);
    return 0;
}

}  // namespace

int EffectHushtone_process(int16_t *in, int16_t *out, int frameCount,
                           EffectHushtoneContext *context) {
    if (in == nullptr || out == nullptr || context == nullptr || frameCount < 1 ||
        !frame_count_ok(static_cast<size_t>(frameCount))) {
        return -EINVAL;
    }
    if (context->sampleFormat.load(std::memory_order_relaxed) == AUDIO_FORMAT_PCM_FLOAT) {
        if (!float_buffers_ok(in, out, static_cast<size_t>(frameCount))) return -EINVAL;
        return process_active_f32(static_cast<float *>(static_cast<void *>(in)),
                                  static_cast<float *>(static_cast<void *>(out)), frameCount,
                                  context);
    }
    return process_active(in, out, frameCount, context);
}

}  // namespace android

extern "C" int32_t Effect_process(effect_handle_t self, audio_buffer_t *inBuffer,
                                  audio_buffer_t *outBuffer) {
    using android::EffectHushtoneContext;
    EffectHushtoneContext *context = reinterpret_cast<EffectHushtoneContext *>(self);
    if (context == nullptr || inBuffer == nullptr || inBuffer->raw == nullptr ||
        outBuffer == nullptr || outBuffer->raw == nullptr ||
        inBuffer->frameCount != outBuffer->frameCount ||
        !android::frame_count_ok(inBuffer->frameCount)) {
        return -EINVAL;
    }
    const size_t frameCount = inBuffer->frameCount;

    // Counted in before anything else of the context is read. The count and
    // release's mark are one word: either release sees this call and waits
    // for it, or this call sees the mark. The format is read once: the whole
    // buffer is processed in it.
    const bool live = android::process_call_enter(&context->processCalls);
    const bool isFloat =
        context->sampleFormat.load(std::memory_order_relaxed) == AUDIO_FORMAT_PCM_FLOAT;
    int32_t status = 0;
    if (isFloat && !android::float_buffers_ok(inBuffer->raw, outBuffer->raw, frameCount)) {
        status = -EINVAL;
    } else if (!live ||
               context->state.load(std::memory_order_relaxed) != android::HUSHTONE_STATE_ACTIVE) {
        // Not active, or going away (the context is then only read): the
        // input accumulated at the server's volume, and the ring's end
        // handed back at once, as the platform's own effects do, so that
        // the server leaves its stopping state and applies the track's
        // volume itself from the next buffer.
        android::accumulate_inactive(context, isFloat, inBuffer, outBuffer, frameCount);
        status = -ENODATA;
    } else if (isFloat) {
        // As EffectHushtone_process, whose checks are made above.
        status = android::process_active_f32(static_cast<float *>(inBuffer->raw),
                                             static_cast<float *>(outBuffer->raw),
                                             static_cast<int>(frameCount), context);
    } else {
        status = android::process_active(inBuffer->s16, outBuffer->s16,
                                         static_cast<int>(frameCount), context);
    }
    // Nothing of the context is touched after this: release may free it.
    android::process_call_leave(&context->processCalls);
    return status;
}
