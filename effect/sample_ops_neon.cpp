// NEON kernels: eight samples per vector. The 32-bit ARM baseline has no
// NEON, so this file alone is built for it and its kernels are chosen at run
// time, only on a CPU that reports NEON (see sample_ops.cpp); 64-bit ARM
// always has it.
//
// NEON arithmetic flushes subnormals to zero and always rounds to nearest.
// Neither changes a result here: the samples are integers and the gain is
// sanitized, so only products below 1 in magnitude can be subnormal (or come
// from a subnormal gain), and those truncate to 0 in every mode. vcvt
// truncates toward zero and vqmovn saturates.
#include "effect/sample_ops.h"
#include "effect/sample_ops_scalar.h"

#if defined(HUSHTONE_SAMPLE_OPS_ARM)

#if defined(__arm__) && !defined(__ARM_NEON) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#define HUSHTONE_NEON_PUSHED 1
#endif

#include <arm_neon.h>

namespace android {

namespace {

constexpr size_t kLanes = 8;

inline int16x8_t scale8(int16x8_t x, float32x4_t gain) {
    const float32x4_t lo = vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(x))), gain);
    const float32x4_t hi = vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_high_s16(x))), gain);
    return vcombine_s16(vqmovn_s32(vcvtq_s32_f32(lo)), vqmovn_s32(vcvtq_s32_f32(hi)));
}

// Saturating sums of the four vectors at dst and src (all loads made
// before any store).
inline int16x8x4_t add_saturate4(const int16_t *dst, const int16_t *src) {
    int16x8x4_t sum;
    for (size_t k = 0; k < 4; ++k) {
        sum.val[k] = vqaddq_s16(vld1q_s16(dst + k * kLanes), vld1q_s16(src + k * kLanes));
    }
    return sum;
}

// The loops step their pointers, so that the loads and stores advance them
// themselves, and take four vectors a turn (two for the gain alone).
void neon_accumulate(int16_t *dst, const int16_t *src, size_t count) {
    if (!src_trails_dst(dst, src, count)) {
        for (; count >= 4 * kLanes; count -= 4 * kLanes) {
            const int16x8x4_t sum = add_saturate4(dst, src);
            const int16x8_t a = sum.val[0], b = sum.val[1], c = sum.val[2], d = sum.val[3];
            vst1q_s16(dst, a);
            vst1q_s16(dst + kLanes, b);
            vst1q_s16(dst + 2 * kLanes, c);
            vst1q_s16(dst + 3 * kLanes, d);
            dst += 4 * kLanes;
            src += 4 * kLanes;
        }
        for (; count >= kLanes; count -= kLanes) {
            vst1q_s16(dst, vqaddq_s16(vld1q_s16(dst), vld1q_s16(src)));
            dst += kLanes;
            src += kLanes;
        }
    }
    accumulate_scalar(dst, src, count);
}

void neon_gain(int16_t *samples, size_t count, float gain) {
    const float32x4_t g = vdupq_n_f32(gain);
    for (; count >= 2 * kLanes; count -= 2 * kLanes) {
        const int16x8_t a = scale8(vld1q_s16(samples), g);
        const int16x8_t b = scale8(vld1q_s16(samples + kLanes), g);
        vst1q_s16(samples, a);
        vst1q_s16(samples + kLanes, b);
        samples += 2 * kLanes;
    }
    if (count >= kLanes) {
        vst1q_s16(samples, scale8(vld1q_s16(samples), g));
        samples += kLanes;
        count -= kLanes;
    }
    gain_scalar(samples, count, gain);
}

void neon_accumulate_gain(int16_t *dst, const int16_t *src, size_t count, float gain) {
    if (!src_trails_dst(dst, src, count)) {
        const float32x4_t g = vdupq_n_f32(gain);
        for (; count >= 4 * kLanes; count -= 4 * kLanes) {
            const int16x8x4_t sum = add_saturate4(dst, src);
            const int16x8_t a = sum.val[0], b = sum.val[1], c = sum.val[2], d = sum.val[3];
            vst1q_s16(dst, scale8(a, g));
            vst1q_s16(dst + kLanes, scale8(b, g));
            vst1q_s16(dst + 2 * kLanes, scale8(c, g));
            vst1q_s16(dst + 3 * kLanes, scale8(d, g));
            dst += 4 * kLanes;
            src += 4 * kLanes;
        }
        for (; count >= kLanes; count -= kLanes) {
            vst1q_s16(dst, scale8(vqaddq_s16(vld1q_s16(dst), vld1q_s16(src)), g));
            dst += kLanes;
            src += kLanes;
        }
    }
    accumulate_gain_scalar(dst, src, count, gain);
}

}  // namespace

const SampleKernels gSampleKernelsNeon = {"neon", neon_accumulate, neon_gain, neon_accumulate_gain};

}  // namespace android

#if defined(HUSHTONE_NEON_PUSHED)
#pragma GCC pop_options
#undef HUSHTONE_NEON_PUSHED
#endif

#endif  // HUSHTONE_SAMPLE_OPS_ARM
