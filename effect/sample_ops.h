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

// ---- kernel variants ------------------------------------------------------

// One set of kernels for one instruction set. The gain taken by `gain`,
// `accumulateGain` and `accumulateGainF32` must already be sanitized
// (sanitize_gain). Each gain kernel applies one gain to the whole run; a gain
// that moves across the run (a ramp) is meant to be a kernel of its own beside
// it, taking the ramp's ends instead of one gain (the float loops take their
// gain vectors from a source that a ramp can replace).
struct SampleKernels {
    const char *name;  // "scalar", "sse2", "avx2", "neon"
    void (*accumulate)(int16_t *dst, const int16_t *src, size_t count);
    void (*gain)(int16_t *samples, size_t count, float sanitizedGain);
    void (*accumulateGain)(int16_t *dst, const int16_t *src, size_t count, float sanitizedGain);
    void (*accumulateF32)(float *dst, const float *src, size_t count);
    void (*accumulateGainF32)(float *dst, const float *src, size_t count, float sanitizedGain);
};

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
