// Per-sample kernels of the audio path: 16-bit PCM and 32-bit float,
// interleaved samples handled as one flat run. Destination first, counts in
// samples.
//
// Each kernel exists as a portable scalar loop and, where the machine has
// them, as SIMD loops (SSE2 and AVX2 on x86-64, NEON on ARM). Every variant
// gives bit for bit the result of the scalar one (for float: every result
// that is not a NaN; a NaN stays a NaN, its payload is the hardware's). The
// variant is chosen once, on first use, from what the CPU reports.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace android {

// Largest gain magnitude the software gain accepts; anything bigger (or
// infinite) is clamped to it. Even full scale times this stays inside int32.
constexpr float HUSHTONE_MAX_GAIN = 65535.0f;

// Returns a gain safe to multiply samples by: NaN becomes 0, values beyond
// +-HUSHTONE_MAX_GAIN (infinities included) are clamped to it.
float sanitize_gain(float gain);

// dst[i] = clamp16(dst[i] + src[i]), the sum taken in 32 bits.
// src may be dst itself, may start at or after dst, or may not overlap dst;
// a src that starts inside dst's run before dst is not allowed.
void accumulate_saturate_i16(int16_t *dst, const int16_t *src, size_t count);

// samples[i] = clamp16(trunc(float(samples[i]) * sanitize_gain(gain))): the
// product in single precision, rounded toward zero, then saturated.
// Works in place on one buffer; there is no second buffer to overlap.
void apply_gain_i16(int16_t *samples, size_t count, float gain);

// The two above in one pass: dst[i] = gain(clamp16(dst[i] + src[i])), the
// same result as accumulate_saturate_i16 followed by apply_gain_i16.
// Overlap as for accumulate_saturate_i16.
void accumulate_saturate_gain_i16(int16_t *dst, const int16_t *src, size_t count, float gain);

// 32-bit float, both runs aligned to 4 bytes. Each output sample is computed
// from the input as it stood before the call, for any overlap of src and dst
// (a src that starts inside dst's run before dst is taken from the end).
// Single-precision IEEE arithmetic, nothing clamped: NaN and infinity pass
// through as the arithmetic gives them, and finite samples give finite
// results unless a sum or product leaves the float range (about 3.4e38).

// dst[i] = dst[i] + src[i].
void accumulate_f32(float *dst, const float *src, size_t count);

// dst[i] = (dst[i] + src[i]) * sanitize_gain(gain): the sum rounded to
// single precision, then the product. The sanitized gain is finite, so the
// gain alone never turns a finite sample into a NaN or an infinity.
void accumulate_gain_f32(float *dst, const float *src, size_t count, float gain);

// ---- ramps ----------------------------------------------------------------

// A gain that moves in a straight line from `from` to `to` over `length`
// stereo frames (length >= 1; both gains already sanitized): frame i of the
// ramp, i = 1..length, takes from + (to - from) * i / length, worked out in
// double and rounded to float, and frame `length` takes `to` exactly. Both
// samples of a frame take the same gain. The gains are monotonic in i, and
// two successive frames differ by |to - from| / length (within a rounding).
struct GainRamp {
    float from;
    float to;
    uint32_t length;
};

// The gain of ramp frame `i` (0 gives `from`; `length` and beyond give `to`).
float gain_ramp_at(const GainRamp &ramp, uint32_t i);

// The fused 16-bit kernel over `frames` stereo frames of a ramp: frame k of
// the run takes the ramp's gain of frame first + k + 1. Overlap as for
// accumulate_saturate_i16.
void accumulate_saturate_gain_ramp_i16(int16_t *dst, const int16_t *src, size_t frames,
                                       const GainRamp &ramp, uint32_t first);

// The float kernel over a ramp, the same way; any overlap, as the other float
// kernels.
void accumulate_gain_ramp_f32(float *dst, const float *src, size_t frames, const GainRamp &ramp,
                              uint32_t first);

// out[i] = clamp16(out[i] + scale16(in[i], gain of its channel)): the input
// scaled by a gain per channel of a stereo frame (sanitized here), then added
// with saturation. Overlap as for accumulate_saturate_i16.
void accumulate_saturate_scaled_i16(int16_t *dst, const int16_t *src, size_t frames, float left,
                                    float right);

// out[i] = out[i] + in[i] * gain of its channel, in single precision; any
// overlap.
void accumulate_scaled_f32(float *dst, const float *src, size_t frames, float left, float right);

// ---- kernel variants ------------------------------------------------------

// One set of kernels for one instruction set. The gain taken by `gain`,
// `accumulateGain` and `accumulateGainF32` must already be sanitized
// (sanitize_gain). Each gain kernel applies one gain to the whole run; a gain
// that moves across the run (a ramp) is a kernel of its own beside it, taking
// the ramp instead of one gain. The ramps run only while a level changes (a
// few tens of buffers a change), so every variant runs the scalar ramp
// loops for now; a SIMD variant of its own would replace the entry (the
// float loops take their gain vectors from a source that a ramp can replace).
struct SampleKernels {
    const char *name;  // "scalar", "sse2", "avx2", "neon"
    void (*accumulate)(int16_t *dst, const int16_t *src, size_t count);
    void (*gain)(int16_t *samples, size_t count, float sanitizedGain);
    void (*accumulateGain)(int16_t *dst, const int16_t *src, size_t count, float sanitizedGain);
    void (*accumulateF32)(float *dst, const float *src, size_t count);
    void (*accumulateGainF32)(float *dst, const float *src, size_t count, float sanitizedGain);
    void (*accumulateGainRamp)(int16_t *dst, const int16_t *src, size_t frames,
                               const GainRamp &ramp, uint32_t first);
    void (*accumulateGainRampF32)(float *dst, const float *src, size_t frames,
                                  const GainRamp &ramp, uint32_t first);
};

// The scalar ramp loops, which every variant's table names.
void accumulate_gain_ramp_i16_scalar(int16_t *dst, const int16_t *src, size_t frames,
                                     const GainRamp &ramp, uint32_t first);
void accumulate_gain_ramp_f32_scalar(float *dst, const float *src, size_t frames,
                                     const GainRamp &ramp, uint32_t first);

// Variants built in that this CPU can run, in order of preference from the
// worst: index 0 is always "scalar", the last one is the default choice.
size_t sample_kernels_count();
// Variant `index` of the list above, or nullptr past its end.
const SampleKernels *sample_kernels_at(size_t index);
// The variant the kernels above run.
const SampleKernels *sample_kernels_active();
// Makes the kernels above run the variant named `name` (one of the list), or
// the default when `name` is null; for benchmarks and diagnostics. Returns
// false, changing nothing, for a name this CPU cannot run. Any thread may
// call it; calls already running finish with the variant they started with.
bool sample_kernels_select(const char *name);

// The variants themselves; each is built only for its own architecture and
// must be used only once the CPU is known to run it.
extern const SampleKernels gSampleKernelsScalar;
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
extern const SampleKernels gSampleKernelsSse2;
extern const SampleKernels gSampleKernelsAvx2;
#define HUSHTONE_SAMPLE_OPS_X86 1
#elif defined(__aarch64__) || defined(__ARM_NEON) || \
    (defined(__arm__) && defined(__GNUC__) && !defined(__clang__))
// GCC builds the NEON loops for any ARM target and they are chosen at run
// time; other compilers only where NEON is the baseline.
extern const SampleKernels gSampleKernelsNeon;
#define HUSHTONE_SAMPLE_OPS_ARM 1
#endif

}  // namespace android
