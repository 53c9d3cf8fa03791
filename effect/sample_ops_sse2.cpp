// SSE2 kernels, the x86-64 baseline: eight samples per vector.
//
// The gain: each 16-bit sample is placed in the upper half of a 32-bit lane
// (the lane then holds sample * 65536 exactly) and multiplied by gain / 65536.
// Scaling by a power of two is exact, so the single-precision product is the
// one of sample * gain, rounded once. Only gains below 2^-110 lose bits in
// the division, and for those every product truncates to 0 either way.
// cvttps2dq truncates toward zero and packssdw saturates; the sanitized gain
// keeps every product inside int32.
#include "effect/sample_ops.h"

#if defined(HUSHTONE_SAMPLE_OPS_X86)

#include <emmintrin.h>

namespace android {

namespace {

constexpr size_t kLanes = 8;
constexpr uintptr_t kVectorBytes = 16;

// True when src starts inside dst's run before dst: the loop in index order
// then reads samples it has already written, which only a scalar loop does
// the same way. (Each kernel file keeps its own copy of these small helpers
// so that no function is shared between files built for different CPUs.)
inline bool src_trails_dst(const int16_t *dst, const int16_t *src, size_t count) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < count * sizeof(int16_t);
}

inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

inline int16_t scale16(int32_t sample, float gain) {
    float p = static_cast<float>(sample) * gain;
    p = p > 32767.0f ? 32767.0f : p;
    p = p < -32768.0f ? -32768.0f : p;
    return static_cast<int16_t>(static_cast<int32_t>(p));
}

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
    store_dst<kAligned>(dst, scale8(_mm_adds_epi16(load_u(src), load_dst<kAligned>(dst)), prescaled));
}

// The bodies handle whole vectors, four at a time while they last, and
// return how many samples they did.
template <bool kAligned>
size_t accumulate_body(int16_t *dst, const int16_t *src, size_t count) {
    size_t i = 0;
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
        accumulate8<kAligned>(dst + i, src + i);
        accumulate8<kAligned>(dst + i + kLanes, src + i + kLanes);
        accumulate8<kAligned>(dst + i + 2 * kLanes, src + i + 2 * kLanes);
        accumulate8<kAligned>(dst + i + 3 * kLanes, src + i + 3 * kLanes);
    }
    for (; i + kLanes <= count; i += kLanes) accumulate8<kAligned>(dst + i, src + i);
    return i;
}

template <bool kAligned>
size_t gain_body(int16_t *samples, size_t count, __m128 prescaled) {
    size_t i = 0;
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
        gain8<kAligned>(samples + i, prescaled);
        gain8<kAligned>(samples + i + kLanes, prescaled);
        gain8<kAligned>(samples + i + 2 * kLanes, prescaled);
        gain8<kAligned>(samples + i + 3 * kLanes, prescaled);
    }
    for (; i + kLanes <= count; i += kLanes) gain8<kAligned>(samples + i, prescaled);
    return i;
}

template <bool kAligned>
size_t accumulate_gain_body(int16_t *dst, const int16_t *src, size_t count, __m128 prescaled) {
    size_t i = 0;
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
        accumulate_gain8<kAligned>(dst + i, src + i, prescaled);
        accumulate_gain8<kAligned>(dst + i + kLanes, src + i + kLanes, prescaled);
        accumulate_gain8<kAligned>(dst + i + 2 * kLanes, src + i + 2 * kLanes, prescaled);
        accumulate_gain8<kAligned>(dst + i + 3 * kLanes, src + i + 3 * kLanes, prescaled);
    }
    for (; i + kLanes <= count; i += kLanes) accumulate_gain8<kAligned>(dst + i, src + i, prescaled);
    return i;
}

void sse2_accumulate(int16_t *dst, const int16_t *src, size_t count) {
    size_t i = 0;
    if (!src_trails_dst(dst, src, count)) {
        const size_t head = head_count(dst, count);
        for (; i < head; ++i) dst[i] = clamp16(int32_t{dst[i]} + src[i]);
        const bool aligned = (reinterpret_cast<uintptr_t>(dst + i) & (kVectorBytes - 1)) == 0;
        i += aligned ? accumulate_body<true>(dst + i, src + i, count - i)
                     : accumulate_body<false>(dst + i, src + i, count - i);
    }
    for (; i < count; ++i) dst[i] = clamp16(int32_t{dst[i]} + src[i]);
}

void sse2_gain(int16_t *samples, size_t count, float gain) {
    const __m128 prescaled = _mm_set1_ps(gain * (1.0f / 65536.0f));
    size_t i = head_count(samples, count);
    for (size_t h = 0; h < i; ++h) samples[h] = scale16(samples[h], gain);
    const bool aligned = (reinterpret_cast<uintptr_t>(samples + i) & (kVectorBytes - 1)) == 0;
    i += aligned ? gain_body<true>(samples + i, count - i, prescaled)
                 : gain_body<false>(samples + i, count - i, prescaled);
    for (; i < count; ++i) samples[i] = scale16(samples[i], gain);
}

void sse2_accumulate_gain(int16_t *dst, const int16_t *src, size_t count, float gain) {
    size_t i = 0;
    if (!src_trails_dst(dst, src, count)) {
        const __m128 prescaled = _mm_set1_ps(gain * (1.0f / 65536.0f));
        const size_t head = head_count(dst, count);
        for (; i < head; ++i) dst[i] = scale16(clamp16(int32_t{dst[i]} + src[i]), gain);
        const bool aligned = (reinterpret_cast<uintptr_t>(dst + i) & (kVectorBytes - 1)) == 0;
        i += aligned ? accumulate_gain_body<true>(dst + i, src + i, count - i, prescaled)
                     : accumulate_gain_body<false>(dst + i, src + i, count - i, prescaled);
    }
    for (; i < count; ++i) dst[i] = scale16(clamp16(int32_t{dst[i]} + src[i]), gain);
}

}  // namespace

const SampleKernels gSampleKernelsSse2 = {"sse2", sse2_accumulate, sse2_gain,
                                          sse2_accumulate_gain};

}  // namespace android

#endif  // HUSHTONE_SAMPLE_OPS_X86
