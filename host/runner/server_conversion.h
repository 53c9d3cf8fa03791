// The audio server's conversions between its float mix (full scale +-1) and
// 16-bit samples: what it does around an effect that takes 16-bit samples,
// and what the runner does around one that takes float.
// - A 16-bit sample becomes sample / 32768, exactly.
// - A float is scaled by 32768, rounded to the nearest whole number (ties to
//   even) and clamped to -32768..32767; a NaN becomes full scale of its sign.
// Both are plain loops that the compiler vectorises (the rounding and the
// clamp work on the float's bits, which needs no float comparison).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace hushtone_runner {

inline float server_float_from_pcm16(int16_t sample) {
    return static_cast<float>(sample) * (1.0f / 32768.0f);
}

// sample + 384 lies in [256, 512) for |sample| < 128, where a float's unit in
// the last place is 2^-15: the addition rounds sample * 32768 to a whole
// number, which its bits then hold above those of 384. Float bits order
// positive values as their values, and every negative sum (samples of -384
// and below) has bits below them all, so the clamp works on the bits.
inline int16_t server_pcm16_from_float(float sample) {
    constexpr int32_t kBitsOf384 = 0x43C00000;
    const float shifted = sample + 384.0f;
    int32_t bits;
    memcpy(&bits, &shifted, sizeof(bits));
    const int32_t rounded = bits < kBitsOf384 - 32768  ? -32768
                            : bits > kBitsOf384 + 32767 ? 32767
                                                        : bits - kBitsOf384;
    return static_cast<int16_t>(rounded);
}

inline void server_floats_from_pcm16(float *dst, const int16_t *src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = server_float_from_pcm16(src[i]);
}

inline void server_pcm16_from_floats(int16_t *dst, const float *src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = server_pcm16_from_float(src[i]);
}

}  // namespace hushtone_runner
