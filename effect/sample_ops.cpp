#include "effect/sample_ops.h"

namespace android {

namespace {

constexpr int32_t kSampleMax = 32767;
constexpr int32_t kSampleMin = -32768;

inline int16_t clamp16(int32_t value) {
    value = value > kSampleMax ? kSampleMax : value;
    value = value < kSampleMin ? kSampleMin : value;
    return static_cast<int16_t>(value);
}

}  // namespace

float sanitize_gain(float gain) {
    if (gain != gain) return 0.0f;  // NaN
    if (gain > HUSHTONE_MAX_GAIN) return HUSHTONE_MAX_GAIN;
    if (gain < -HUSHTONE_MAX_GAIN) return -HUSHTONE_MAX_GAIN;
    return gain;
}

void accumulate_saturate_i16(int16_t *dst, const int16_t *src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = clamp16(static_cast<int32_t>(dst[i]) + static_cast<int32_t>(src[i]));
    }
}

void apply_gain_i16(int16_t *samples, size_t count, float gain) {
    const float g = sanitize_gain(gain);
    // Clamping the product to the sample range before the conversion gives
    // the same result as truncating first and saturating after, and keeps
    // the float-to-int conversion in range.
    const float hi = static_cast<float>(kSampleMax);
    const float lo = static_cast<float>(kSampleMin);
    for (size_t i = 0; i < count; ++i) {
        float product = static_cast<float>(samples[i]) * g;
        product = product > hi ? hi : product;
        product = product < lo ? lo : product;
        samples[i] = static_cast<int16_t>(static_cast<int32_t>(product));
    }
}

}  // namespace android
