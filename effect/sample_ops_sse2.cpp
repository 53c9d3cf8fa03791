// SSE2 kernels, the x86-64 baseline: eight 16-bit samples or four floats per
// vector.
//
// The gain: each 16-bit sample is placed in the upper half of a 32-bit lane
// (the lane then holds sample * 65536 exactly) and multiplied by gain / 65536.
// Scaling by a power of two is exact, so the single-precision product is the
// one of sample * gain, rounded once. Only gains below 2^-110 lose bits in
// the division, and for those every product truncates to 0 either way.
// cvttps2dq truncates toward zero and packssdw saturates; the sanitized gain
// keeps every product inside int32.
//
// The float kernels: addps and mulps round each lane as the scalar
// single-precision operations do (under the same MXCSR), so every lane is the
// scalar result.
#include "effect/sample_ops.h"
#include "effect/sample_ops_scalar.h"

#if defined(HUSHTONE_SAMPLE_OPS_X86)

#include <emmintrin.h>

namespace android {

namespace {

constexpr size_t kLanes = 8;
constexpr uintptr_t kVectorBytes = 16;

// Samples to handle one by one before dst is vector-aligned (none when it
// never will be: an odd address).
inline size_t head_count(const int16_t *dst, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(dst);
    if ((a & 1) != 0) return 0;
    const size_t head = ((kVectorBytes - (a & (kVectorBytes - 1))) & (kVectorBytes - 1)) / 2;
    return head < count ? head : count;
}

inline __m128i load_u(const int16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

template <bool kAligned>
inline __m128i load_dst(const int16_t *p) {
    return kAligned ? _mm_load_si128(reinterpret_cast<const __m128i *>(p)) : load_u(p);
}

template <bool kAligned>
inline void store_dst(int16_t *p, __m128i v) {
    if (kAligned) {
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }
}

// Eight samples times the prescaled gain (gain / 65536).
inline __m128i scale8(__m128i x, __m128 prescaled) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(zero, x)), prescaled);
    const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(zero, x)), prescaled);
    return _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi));
}

template <bool kAligned>
inline void accumulate8(int16_t *dst, const int16_t *src) {
    store_dst<kAligned>(dst, _mm_adds_epi16(load_u(src), load_dst<kAligned>(dst)));
}

template <bool kAligned>
inline void gain8(int16_t *samples, __m128 prescaled) {
    store_dst<kAligned>(samples, scale8(load_dst<kAligned>(samples), prescaled));
}

template <bool kAligned>
inline void accumulate_gain8(int16_t *dst, const int16_t *src, __m128 prescaled) {
    store_dst<kAligned>(dst,
                        scale8(_mm_adds_epi16(load_u(src), load_dst<kAligned>(dst)), prescaled));
}

// The bodies handle whole vectors, eight at a time while they last, and
// return how many samples they did.
constexpr size_t kUnroll = 8;

template <bool kAligned>
size_t accumulate_body(int16_t *dst, const int16_t *src, size_t count) {
    const size_t vectors = count / kLanes;
    for (size_t b = vectors / kUnroll; b != 0; --b) {
#pragma GCC unroll 8
        for (size_t j = 0; j < kUnroll; ++j)
            accumulate8<kAligned>(dst + j * kLanes, src + j * kLanes);
        dst += kUnroll * kLanes;
        src += kUnroll * kLanes;
    }
    for (size_t b = vectors % kUnroll; b != 0; --b) {
        accumulate8<kAligned>(dst, src);
        dst += kLanes;
        src += kLanes;
    }
    return vectors * kLanes;
}

template <bool kAligned>
size_t gain_body(int16_t *samples, size_t count, __m128 prescaled) {
    const size_t vectors = count / kLanes;
    for (size_t b = vectors / kUnroll; b != 0; --b) {
#pragma GCC unroll 8
        for (size_t j = 0; j < kUnroll; ++j) gain8<kAligned>(samples + j * kLanes, prescaled);
        samples += kUnroll * kLanes;
    }
    for (size_t b = vectors % kUnroll; b != 0; --b) {
        gain8<kAligned>(samples, prescaled);
        samples += kLanes;
    }
    return vectors * kLanes;
}

// The fused kernel is the one the gain path runs on every buffer: its loop
// takes 128 samples a turn, then 64, then single vectors.
template <bool kAligned>
size_t accumulate_gain_body(int16_t *dst, const int16_t *src, size_t count, __m128 prescaled) {
    const size_t vectors = count / kLanes;
    for (size_t b = vectors / (2 * kUnroll); b != 0; --b) {
#pragma GCC unroll 16
        for (size_t j = 0; j < 2 * kUnroll; ++j) {
            accumulate_gain8<kAligned>(dst + j * kLanes, src + j * kLanes, prescaled);
        }
        dst += 2 * kUnroll * kLanes;
        src += 2 * kUnroll * kLanes;
    }
    if ((vectors & kUnroll) != 0) {
#pragma GCC unroll 8
        for (size_t j = 0; j < kUnroll; ++j) {
            accumulate_gain8<kAligned>(dst + j * kLanes, src + j * kLanes, prescaled);
        }
        dst += kUnroll * kLanes;
        src += kUnroll * kLanes;
    }
    for (size_t b = vectors % kUnroll; b != 0; --b) {
        accumulate_gain8<kAligned>(dst, src, prescaled);
        dst += kLanes;
        src += kLanes;
    }
    return vectors * kLanes;
}

inline bool aligned(const int16_t *p) {
    return (reinterpret_cast<uintptr_t>(p) & (kVectorBytes - 1)) == 0;
}

// The samples before and after the vectors (fewer than eight each), and the
// layouts the vectors cannot take, go through the scalar loops.
void sse2_accumulate(int16_t *dst, const int16_t *src, size_t count) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_scalar(dst, src, count);
        return;
    }
    size_t i = 0;
    if (!aligned(dst)) {
        i = head_count(dst, count) & (kLanes - 1);
        accumulate_scalar(dst, src, i);
    }
    i += aligned(dst + i) ? accumulate_body<true>(dst + i, src + i, count - i)
                          : accumulate_body<false>(dst + i, src + i, count - i);
    if (i != count) accumulate_scalar(dst + i, src + i, (count - i) & (kLanes - 1));
}

void sse2_gain(int16_t *samples, size_t count, float gain) {
    const __m128 prescaled = _mm_set1_ps(gain * (1.0f / 65536.0f));
    size_t i = 0;
    if (!aligned(samples)) {
        i = head_count(samples, count) & (kLanes - 1);
        gain_scalar(samples, i, gain);
    }
    i += aligned(samples + i) ? gain_body<true>(samples + i, count - i, prescaled)
                              : gain_body<false>(samples + i, count - i, prescaled);
    if (i != count) gain_scalar(samples + i, (count - i) & (kLanes - 1), gain);
}

void sse2_accumulate_gain(int16_t *dst, const int16_t *src, size_t count, float gain) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_gain_scalar(dst, src, count, gain);
        return;
    }
    const __m128 prescaled = _mm_set1_ps(gain * (1.0f / 65536.0f));
    size_t i = 0;
    if (!aligned(dst)) {
        i = head_count(dst, count) & (kLanes - 1);
        accumulate_gain_scalar(dst, src, i, gain);
    }
    i += aligned(dst + i) ? accumulate_gain_body<true>(dst + i, src + i, count - i, prescaled)
                          : accumulate_gain_body<false>(dst + i, src + i, count - i, prescaled);
    if (i != count) accumulate_gain_scalar(dst + i, src + i, (count - i) & (kLanes - 1), gain);
}

// ---- 32-bit float --------------------------------------------------------

constexpr size_t kFloatLanes = 4;

inline bool aligned(const float *p) {
    return (reinterpret_cast<uintptr_t>(p) & (kVectorBytes - 1)) == 0;
}

// Floats to handle one by one before dst is vector-aligned.
inline size_t head_count(const float *dst, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(dst);
    const size_t head = ((kVectorBytes - (a & (kVectorBytes - 1))) & (kVectorBytes - 1)) / 4;
    return head < count ? head : count;
}

template <bool kAligned>
inline __m128 load_dst(const float *p) {
    return kAligned ? _mm_load_ps(p) : _mm_loadu_ps(p);
}

template <bool kAligned>
inline void store_dst(float *p, __m128 v) {
    if (kAligned) {
        _mm_store_ps(p, v);
    } else {
        _mm_storeu_ps(p, v);
    }
}

// The gain of the float loops, one vector per step: the same vector every
// step here; a ramp would be a source of this shape whose vector moves.
struct ConstantGain {
    __m128 vector;
    __m128 next() const { return vector; }
};

// Whole vectors, eight a turn while they last; returns the floats done.
template <bool kAligned>
size_t accumulate_f32_body(float *dst, const float *src, size_t count) {
    const size_t vectors = count / kFloatLanes;
    for (size_t b = vectors / 8; b != 0; --b) {
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            float *d = dst + j * kFloatLanes;
            store_dst<kAligned>(d, _mm_add_ps(load_dst<kAligned>(d),
                                              _mm_loadu_ps(src + j * kFloatLanes)));
        }
        dst += 8 * kFloatLanes;
        src += 8 * kFloatLanes;
    }
    for (size_t b = vectors % 8; b != 0; --b) {
        store_dst<kAligned>(dst, _mm_add_ps(load_dst<kAligned>(dst), _mm_loadu_ps(src)));
        dst += kFloatLanes;
        src += kFloatLanes;
    }
    return vectors * kFloatLanes;
}

template <bool kAligned, typename Gain>
size_t accumulate_gain_f32_body(float *dst, const float *src, size_t count, Gain gain) {
    const size_t vectors = count / kFloatLanes;
    for (size_t b = vectors / 8; b != 0; --b) {
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            float *d = dst + j * kFloatLanes;
            const __m128 sum =
                _mm_add_ps(load_dst<kAligned>(d), _mm_loadu_ps(src + j * kFloatLanes));
            store_dst<kAligned>(d, _mm_mul_ps(sum, gain.next()));
        }
        dst += 8 * kFloatLanes;
        src += 8 * kFloatLanes;
    }
    for (size_t b = vectors % 8; b != 0; --b) {
        const __m128 sum = _mm_add_ps(load_dst<kAligned>(dst), _mm_loadu_ps(src));
        store_dst<kAligned>(dst, _mm_mul_ps(sum, gain.next()));
        dst += kFloatLanes;
        src += kFloatLanes;
    }
    return vectors * kFloatLanes;
}

// A src that trails dst goes from the end, through the scalar loop; the
// floats before and after the vectors go through it in index order.
void sse2_accumulate_f32(float *dst, const float *src, size_t count) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_f32_backward(dst, src, count);
        return;
    }
    size_t i = 0;
    if (!aligned(dst)) {
        i = head_count(dst, count) & (kFloatLanes - 1);
        accumulate_f32_forward(dst, src, i);
    }
    i += aligned(dst + i) ? accumulate_f32_body<true>(dst + i, src + i, count - i)
                          : accumulate_f32_body<false>(dst + i, src + i, count - i);
    if (i != count) accumulate_f32_forward(dst + i, src + i, (count - i) & (kFloatLanes - 1));
}

void sse2_accumulate_gain_f32(float *dst, const float *src, size_t count, float gain) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_gain_f32_backward(dst, src, count, gain);
        return;
    }
    const ConstantGain g = {_mm_set1_ps(gain)};
    size_t i = 0;
    if (!aligned(dst)) {
        i = head_count(dst, count) & (kFloatLanes - 1);
        accumulate_gain_f32_forward(dst, src, i, gain);
    }
    i += aligned(dst + i) ? accumulate_gain_f32_body<true>(dst + i, src + i, count - i, g)
                          : accumulate_gain_f32_body<false>(dst + i, src + i, count - i, g);
    if (i != count) {
        accumulate_gain_f32_forward(dst + i, src + i, (count - i) & (kFloatLanes - 1), gain);
    }
}

}  // namespace

const SampleKernels gSampleKernelsSse2 = {"sse2",
                                          sse2_accumulate,
                                          sse2_gain,
                                          sse2_accumulate_gain,
                                          sse2_accumulate_f32,
                                          sse2_accumulate_gain_f32,
                                          accumulate_gain_ramp_i16_scalar,
                                          accumulate_gain_ramp_f32_scalar};

}  // namespace android

#endif  // HUSHTONE_SAMPLE_OPS_X86
