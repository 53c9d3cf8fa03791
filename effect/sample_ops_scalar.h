// The scalar sample steps and loops that every kernel variant is defined by
// (the scalar variant itself, and each SIMD variant's samples before and
// after its vectors), and the overlap tests the variants share. Included
// by each kernel file: the functions have internal linkage, so a file built
// for another instruction set keeps its own copy and none of it can be
// picked for baseline callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace android {
namespace {

// Saturating conversion of a 32-bit sum to a 16-bit sample.
inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// sample * gain in single precision, truncated toward zero, saturated.
// Clamping the product to the sample range before the conversion gives the
// same result as truncating first and saturating after, and keeps the
// float-to-int conversion in range.
inline int16_t scale16(int32_t sample, float gain) {
    float p = static_cast<float>(sample) * gain;
    p = p > 32767.0f ? 32767.0f : p;
    p = p < -32768.0f ? -32768.0f : p;
    return static_cast<int16_t>(static_cast<int32_t>(p));
}

// The loops, in index order. They define the result for every overlap of
// src and dst: a src that trails dst reads samples the loop has already
// written.
inline void accumulate_scalar(int16_t *dst, const int16_t *src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = clamp16(static_cast<int32_t>(dst[i]) + static_cast<int32_t>(src[i]));
    }
}

inline void gain_scalar(int16_t *samples, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) samples[i] = scale16(samples[i], gain);
}

inline void accumulate_gain_scalar(int16_t *dst, const int16_t *src, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] =
            scale16(clamp16(static_cast<int32_t>(dst[i]) + static_cast<int32_t>(src[i])), gain);
    }
}

// True when src starts inside dst's run before dst: a loop in index order
// then reads samples it has already written, which only a scalar loop does
// the same way.
inline bool src_trails_dst(const int16_t *dst, const int16_t *src, size_t count) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < count * sizeof(int16_t);
}

// ---- 32-bit float ------------------------------------------------------------

// The sum is a float of its own, rounded before the product whatever
// precision the compiler keeps in registers; (a + b) * g has no form that a
// fused multiply-add could contract.
inline float mix_gain_f32(float out, float in, float gain) {
    const float sum = out + in;
    return sum * gain;
}

// In index order: right for a src that starts at or after dst, or does not
// overlap it (each input sample is read before its place is written).
inline void accumulate_f32_forward(float *dst, const float *src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = dst[i] + src[i];
}

inline void accumulate_gain_f32_forward(float *dst, const float *src, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) dst[i] = mix_gain_f32(dst[i], src[i], gain);
}

// From the end: right for a src that starts inside dst's run before dst,
// whose samples the index order would overwrite before reading them.
inline void accumulate_f32_backward(float *dst, const float *src, size_t count) {
    for (size_t i = count; i-- > 0;) dst[i] = dst[i] + src[i];
}

inline void accumulate_gain_f32_backward(float *dst, const float *src, size_t count, float gain) {
    for (size_t i = count; i-- > 0;) dst[i] = mix_gain_f32(dst[i], src[i], gain);
}

inline bool src_trails_dst(const float *dst, const float *src, size_t count) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < count * sizeof(float);
}

// The scalar variant: every input sample read before its place is written,
// for any overlap.
inline void accumulate_f32_scalar(float *dst, const float *src, size_t count) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_f32_backward(dst, src, count);
    } else {
        accumulate_f32_forward(dst, src, count);
    }
}

inline void accumulate_gain_f32_scalar(float *dst, const float *src, size_t count, float gain) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_gain_f32_backward(dst, src, count, gain);
    } else {
        accumulate_gain_f32_forward(dst, src, count, gain);
    }
}

}  // namespace
}  // namespace android
