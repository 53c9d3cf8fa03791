// NEON kernels: eight 16-bit samples or four floats per vector. The 32-bit
// ARM baseline has no NEON, so this file alone is built for it and its
// kernels are chosen at run time, only on a CPU that reports NEON (see
// sample_ops.cpp); 64-bit ARM always has it.
//
// 32-bit ARM's NEON arithmetic flushes subnormals to zero and always rounds
// to nearest. Neither changes a 16-bit result: the samples are integers and
// the gain is sanitized, so only products below 1 in magnitude can be
// subnormal (or come from a subnormal gain), and those truncate to 0 in every
// mode. vcvt truncates toward zero and vqmovn saturates.
//
// The float kernels are plain IEEE arithmetic on 64-bit ARM, whose NEON
// follows the same FPCR as its scalar unit. On 32-bit ARM they check that
// no lane meets a subnormal (see exact_lanes) and run the scalar VFP loop
// for a block where one might.
#include "effect/sample_ops.h"
#include "effect/sample_ops_scalar.h"

#if defined(HUSHTONE_SAMPLE_OPS_ARM)

#if defined(__arm__) && !defined(__ARM_NEON) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#define HUSHTONE_NEON_PUSHED 1
#endif

#include <arm_neon.h>
#include <math.h>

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

// ---- 32-bit float --------------------------------------------------------

constexpr size_t kFloatLanes = 4;
constexpr size_t kFloatBlock = 4 * kFloatLanes;  // floats a turn

#if defined(__aarch64__)
constexpr bool kNeonFlushesSubnormals = false;
#else
constexpr bool kNeonFlushesSubnormals = true;
#endif

// Where 32-bit NEON flushes: a subnormal addend is read as zero, and a
// subnormal sum or product is stored as zero. A lane's NEON result is still
// the IEEE one when its sum (as NEON computed it) is at least the floor
// below in magnitude, or both addends are zeros:
// - a sum of at least 2^-101 is normal; if one addend was subnormal and read
//   as zero, the other is at least 2^-101, whose neighbours lie at least
//   2^-125 away, and a subnormal (below 2^-126) is less than half that, so
//   the IEEE sum rounds to it as well; two subnormal addends give a NEON sum
//   of zero;
// - a product of a normal sum and a normal gain is normal when
//   |sum| >= 2^-126 / |gain|, the floor's other bound (rounded up).
// Infinities pass the test and compute as IEEE does; a NaN fails it and
// goes to the scalar loop. A subnormal gain makes the whole run scalar.
constexpr float kNormalSumFloor = 0x1p-101f;
constexpr float kSmallestNormal = 0x1p-126f;

inline float exact_floor(float gain) {
    const float magnitude = fabsf(gain);
    if (magnitude == 0.0f) return kNormalSumFloor;
    const float productFloor = (kSmallestNormal / magnitude) * (1.0f + 0x1p-22f);
    return productFloor > kNormalSumFloor ? productFloor : kNormalSumFloor;
}

inline bool gain_is_subnormal(float gain) {
    const float magnitude = fabsf(gain);
    return magnitude != 0.0f && magnitude < kSmallestNormal;
}

// All ones in the lanes whose NEON sum (and product) is the IEEE one: the
// sum at least the floor, or neither addend other than a zero.
inline uint32x4_t exact_lanes(float32x4_t a, float32x4_t b, float32x4_t sum, float32x4_t floor) {
    const uint32x4_t either = vorrq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b));
    const uint32x4_t notBothZero = vtstq_u32(either, vdupq_n_u32(0x7FFFFFFF));
    return vornq_u32(vcageq_f32(sum, floor), notBothZero);
}

inline bool all_lanes(uint32x4_t mask) {
    const uint32x2_t half = vand_u32(vget_low_u32(mask), vget_high_u32(mask));
    return (vget_lane_u32(half, 0) & vget_lane_u32(half, 1)) != 0;
}

// The gain of the float loops, one vector per step: the same vector every
// step here; a ramp would be a source of this shape whose vector moves.
struct ConstantGain {
    float32x4_t vector;
    float32x4_t next() const { return vector; }
};

// One block of kFloatBlock floats: the four sums, and whether NEON got every
// lane of them right (always, where NEON does not flush). Reads the block
// at `dst` and `src` and steps both pointers past it.
struct BlockSums {
    float32x4_t sum[4];
    bool exact;
};

// For a block with a sum below the floor: whether every such lane is one of
// two zeros. Reads the addends again and sums them again, so that the loop
// that calls it keeps nothing for it.
__attribute__((noinline)) bool small_sums_are_zeros(const float *dst, const float *src,
                                                    float32x4_t floor) {
    uint32x4_t exact = vdupq_n_u32(~0u);
    for (size_t k = 0; k < 4; ++k) {
        const float32x4_t a = vld1q_f32(dst + k * kFloatLanes);
        const float32x4_t b = vld1q_f32(src + k * kFloatLanes);
        exact = vandq_u32(exact, exact_lanes(a, b, vaddq_f32(a, b), floor));
    }
    return all_lanes(exact);
}

inline BlockSums block_sums(const float *&dst, const float *&src, float32x4_t floor) {
    BlockSums block;
    uint32x4_t large = vdupq_n_u32(~0u);
    for (size_t k = 0; k < 4; ++k) {
        block.sum[k] = vaddq_f32(vld1q_f32(dst + k * kFloatLanes), vld1q_f32(src + k * kFloatLanes));
        if (kNeonFlushesSubnormals) large = vandq_u32(large, vcageq_f32(block.sum[k], floor));
    }
    // Most blocks of sound have no sum that small; silence has sums of zeros.
    block.exact = !kNeonFlushesSubnormals || all_lanes(large) ||
                  small_sums_are_zeros(dst, src, floor);
    dst += kFloatBlock;
    src += kFloatBlock;
    return block;
}

// The loops keep a read pointer into dst beside the one they write through.
void neon_accumulate_f32(float *dst, const float *src, size_t count) {
    if (src_trails_dst(dst, src, count)) {
        accumulate_f32_backward(dst, src, count);
        return;
    }
    const float32x4_t floor = vdupq_n_f32(kNormalSumFloor);
    const float *read = dst;
    for (; count >= kFloatBlock; count -= kFloatBlock) {
        const BlockSums block = block_sums(read, src, floor);
        if (block.exact) {
            for (size_t k = 0; k < 4; ++k) {
                vst1q_f32(dst, block.sum[k]);
                dst += kFloatLanes;
            }
        } else {
            accumulate_f32_forward(dst, src - kFloatBlock, kFloatBlock);
            dst += kFloatBlock;
        }
    }
    accumulate_f32_forward(dst, src, count);
}

template <typename Gain>
void accumulate_gain_f32_blocks(float *dst, const float *src, size_t count, float gain,
                                Gain g) {
    const float32x4_t floor = vdupq_n_f32(exact_floor(gain));
    const float *read = dst;
    for (; count >= kFloatBlock; count -= kFloatBlock) {
        const BlockSums block = block_sums(read, src, floor);
        if (block.exact) {
            for (size_t k = 0; k < 4; ++k) {
                vst1q_f32(dst, vmulq_f32(block.sum[k], g.next()));
                dst += kFloatLanes;
            }
        } else {
            accumulate_gain_f32_forward(dst, src - kFloatBlock, kFloatBlock, gain);
            dst += kFloatBlock;
        }
    }
    accumulate_gain_f32_forward(dst, src, count, gain);
}

void neon_accumulate_gain_f32(float *dst, const float *src, size_t count, float gain) {
    if (src_trails_dst(dst, src, count) || (kNeonFlushesSubnormals && gain_is_subnormal(gain))) {
        accumulate_gain_f32_scalar(dst, src, count, gain);
        return;
    }
    accumulate_gain_f32_blocks(dst, src, count, gain, ConstantGain{vdupq_n_f32(gain)});
}

}  // namespace

const SampleKernels gSampleKernelsNeon = {"neon",
                                          neon_accumulate,
                                          neon_gain,
                                          neon_accumulate_gain,
                                          neon_accumulate_f32,
                                          neon_accumulate_gain_f32,
                                          accumulate_gain_ramp_i16_scalar,
                                          accumulate_gain_ramp_f32_scalar};

}  // namespace android

#if defined(HUSHTONE_NEON_PUSHED)
#pragma GCC pop_options
#undef HUSHTONE_NEON_PUSHED
#endif

#endif  // HUSHTONE_SAMPLE_OPS_ARM
