// The scalar sample steps and loops that every kernel variant is defined by
// (the scalar variant itself, and each SIMD variant's samples before and
// after its vectors), and the one overlap test the variants share. Included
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

}  // namespace
}  // namespace android
