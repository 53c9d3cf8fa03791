// AVX2 kernels: sixteen 16-bit samples or eight floats per vector, built for
// AVX2 in this file only and chosen at run time when the CPU (and the system)
// support it. The 16-bit gain uses the prescaled product of the SSE2 kernels
// (see sample_ops_sse2.cpp): bit for bit the scalar result. The float
// kernels' vaddps and vmulps round each lane as the scalar operations do.
#include "effect/sample_ops.h"
#include "effect/sample_ops_scalar.h"

#if defined(HUSHTONE_SAMPLE_OPS_X86)

#include <immintrin.h>

// Everything below may use AVX2; nothing here is reachable before the CPU
// check of sample_ops.cpp.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace android {

namespace {

constexpr size_t kLanes = 16;

inline __m256i load16(const int16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline void store16(int16_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

inline __m128i load8(const int16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store8(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Sixteen samples times the prescaled gain. The unpacks and the pack work
// within each 128-bit half, so the samples come back in their order.
inline __m256i scale16x(__m256i x, __m256 prescaled) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(zero, x)), prescaled);
    const __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(zero, x)), prescaled);
    return _mm256_packs_epi32(_mm256_cvttps_epi32(lo), _mm256_cvttps_epi32(hi));
}

inline __m128i scale8x(__m128i x, __m128 prescaled) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(zero, x)), prescaled);
    const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(zero, x)), prescaled);
    return _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi));
}

void avx2_accumulate(int16_t *dst, const int16_t *src, size_t count) {
    size_t i = 0;
    if (!src_trails_dst(dst, src, count)) {
        for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
            store16(dst + i, _mm256_adds_epi16(load16(src + i), load16(dst + i)));
            store16(dst + i + kLanes,
                    _mm256_adds_epi16(load16(src + i + kLanes), load16(dst + i + kLanes)));
        }
        for (; i + kLanes <= count; i += kLanes) {
            store16(dst + i, _mm256_adds_epi16(load16(src + i), load16(dst + i)));
        }
        if (i + kLanes / 2 <= count) {
            store8(dst + i, _mm_adds_epi16(load8(src + i), load8(dst + i)));
            i += kLanes / 2;
        }
    }
    accumulate_scalar(dst + i, src + i, count - i);
}

void avx2_gain(int16_t *samples, size_t count, float gain) {
    const __m256 prescaled = _mm256_set1_ps(gain * (1.0f / 65536.0f));
    size_t i = 0;
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
        store16(samples + i, scale16x(load16(samples + i), prescaled));
        store16(samples + i + kLanes, scale16x(load16(samples + i + kLanes), prescaled));
    }
    for (; i + kLanes <= count; i += kLanes) {
        store16(samples + i, scale16x(load16(samples + i), prescaled));
    }
    if (i + kLanes / 2 <= count) {
        store8(samples + i, scale8x(load8(samples + i), _mm256_castps256_ps128(prescaled)));
        i += kLanes / 2;
    }
    gain_scalar(samples + i, count - i, gain);
}

void avx2_accumulate_gain(int16_t *dst, const int16_t *src, size_t count, float gain) {
    size_t i = 0;
    if (!src_trails_dst(dst, src, count)) {
        const __m256 prescaled = _mm256_set1_ps(gain * (1.0f / 65536.0f));
        for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
            const __m256i a = _mm256_adds_epi16(load16(src + i), load16(dst + i));
            const __m256i b = _mm256_adds_epi16(load16(src + i + kLanes), load16(dst + i + kLanes));
            store16(dst + i, scale16x(a, prescaled));
            store16(dst + i + kLanes, scale16x(b, prescaled));
        }
        for (; i + kLanes <= count; i += kLanes) {
            store16(dst + i,
                    scale16x(_mm256_adds_epi16(load16(src + i), load16(dst + i)), prescaled));
        }
        if (i + kLanes / 2 <= count) {
            const __m128i sum = _mm_adds_epi16(load8(src + i), load8(dst + i));
            store8(dst + i, scale8x(sum, _mm256_castps256_ps128(prescaled)));
            i += kLanes / 2;
        }
    }
    accumulate_gain_scalar(dst + i, src + i, count - i, gain);
}

// ---- 32-bit float --------------------------------------------------------

constexpr size_t kFloatLanes = 8;

// The gain of the float loops, one vector per step: the same vector every
// step here; a ramp would be a source of this shape whose vector moves.
struct ConstantGain {
    __m256 vector;
    __m256 next() const { return vector; }
    __m128 next_half() const { return _mm256_castps256_ps128(vector); }
};

inline __m256 mix8(const float *dst, const float *src) {
    return _mm256_add_ps(_mm256_loadu_ps(dst), _mm256_loadu_ps(src));
}

inline __m128 mix4(const float *dst, const float *src) {
    return _mm_add_ps(_mm_loadu_ps(dst), _mm_loadu_ps(src));
}

// Two vectors a turn, then one, then half of one; the last floats (fewer
// than four) and a src that trails dst go through the scalar loops.
void avx2_accumulate_f32(float *dst, const float *src, size_t count) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_f32_backward(dst, src, count);
        return;
    }
    size_t i = 0;
    for (; i + 2 * kFloatLanes <= count; i += 2 * kFloatLanes) {
        const __m256 a = mix8(dst + i, src + i);
        const __m256 b = mix8(dst + i + kFloatLanes, src + i + kFloatLanes);
        _mm256_storeu_ps(dst + i, a);
        _mm256_storeu_ps(dst + i + kFloatLanes, b);
    }
    if (i + kFloatLanes <= count) {
        _mm256_storeu_ps(dst + i, mix8(dst + i, src + i));
        i += kFloatLanes;
    }
    if (i + kFloatLanes / 2 <= count) {
        _mm_storeu_ps(dst + i, mix4(dst + i, src + i));
        i += kFloatLanes / 2;
    }
    accumulate_f32_forward(dst + i, src + i, (count - i) & (kFloatLanes / 2 - 1));
}

template <typename Gain>
void accumulate_gain_f32_vectors(float *dst, const float *src, size_t count, Gain gain) {
    size_t i = 0;
    for (; i + 2 * kFloatLanes <= count; i += 2 * kFloatLanes) {
        const __m256 a = mix8(dst + i, src + i);
        const __m256 b = mix8(dst + i + kFloatLanes, src + i + kFloatLanes);
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(a, gain.next()));
        _mm256_storeu_ps(dst + i + kFloatLanes, _mm256_mul_ps(b, gain.next()));
    }
    if (i + kFloatLanes <= count) {
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(mix8(dst + i, src + i), gain.next()));
        i += kFloatLanes;
    }
    if (i + kFloatLanes / 2 <= count) {
        _mm_storeu_ps(dst + i, _mm_mul_ps(mix4(dst + i, src + i), gain.next_half()));
    }
}

void avx2_accumulate_gain_f32(float *dst, const float *src, size_t count, float gain) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_gain_f32_backward(dst, src, count, gain);
        return;
    }
    accumulate_gain_f32_vectors(dst, src, count, ConstantGain{_mm256_set1_ps(gain)});
    const size_t tail = count & (kFloatLanes / 2 - 1);
    const size_t i = count - tail;
    accumulate_gain_f32_forward(dst + i, src + i, tail, gain);
}

}  // namespace

const SampleKernels gSampleKernelsAvx2 = {"avx2",
                                          avx2_accumulate,
                                          avx2_gain,
                                          avx2_accumulate_gain,
                                          avx2_accumulate_f32,
                                          avx2_accumulate_gain_f32,
                                          accumulate_gain_ramp_i16_scalar,
                                          accumulate_gain_ramp_f32_scalar};

}  // namespace android

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // HUSHTONE_SAMPLE_OPS_X86
