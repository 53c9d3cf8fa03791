// The audio server's conversions between its float mix (full scale +-1) and
// 16-bit samples: what it does around an effect that takes 16-bit samples,
// and what the runner does around one that takes float.
// - A 16-bit sample becomes sample / 32768, exactly.
// - A float is scaled by 32768, clamped to -32768..32767 and rounded to the
//   nearest whole number (ties to even); NaN becomes 0.
// Both are plain loops that the compiler vectorises.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hushtone_runner {

inline float server_float_from_pcm16(int16_t sample) {
    return static_cast<float>(sample) * (1.0f / 32768.0f);
}

inline int16_t server_pcm16_from_float(float sample) {
    float x = sample * 32768.0f;
    x = x == x ? x : 0.0f;
    x = x < -32768.0f ? -32768.0f : x;
    x = x > 32767.0f ? 32767.0f : x;
    // Adding and taking away 1.5 * 2^23 rounds any |x| below 2^22 to a whole
    // number, ties to even, in the current (nearest) rounding mode.
    const float rounded = (x + 12582912.0f) - 12582912.0f;
    return static_cast<int16_t>(static_cast<int32_t>(rounded));
}

inline void server_floats_from_pcm16(float *dst, const int16_t *src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = server_float_from_pcm16(src[i]);
}

inline void server_pcm16_from_floats(int16_t *dst, const float *src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = server_pcm16_from_float(src[i]);
}

}  // namespace hushtone_runner
