// Per-sample kernels of the audio path: 16-bit PCM, interleaved samples
// handled as one flat run. Destination first, counts in samples.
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
// dst and src may be the very same buffer; they must not overlap otherwise.
void accumulate_saturate_i16(int16_t *dst, const int16_t *src, size_t count);

// samples[i] = clamp16(trunc(float(samples[i]) * sanitize_gain(gain))): the
// product in single precision, rounded toward zero, then saturated.
// Works in place on one buffer; there is no second buffer to overlap.
void apply_gain_i16(int16_t *samples, size_t count, float gain);

}  // namespace android
