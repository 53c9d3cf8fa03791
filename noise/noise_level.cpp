// Conversion of the daemon's raw noise values to a level in decibels.
#include "noise/noise_level.h"

#include <math.h>
#include <stdint.h>

#include "platform/android_log.h"

namespace {

const char kTag[] = "EffectHushtone";

// 10 * log10(raw), rounded half away from zero; raw 0 gives INT32_MIN.
int32_t decibels_of_raw(uint32_t raw) {
    if (raw == 0) return INT32_MIN;
    return static_cast<int32_t>(round(10.0 * log10(static_cast<double>(raw))));
}

}  // namespace

uint32_t noise_raw_value(const uint32_t *values) {
    uint32_t sum = 0;  // wraps modulo 2^32 by design
    for (int i = 3; i <= 8; ++i) sum += values[i];
    return sum >> 8;
}

int compute_noise_estimate(uint32_t *values) {
    const uint32_t raw = noise_raw_value(values);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Noise (raw): %d", static_cast<int>(raw));
    int32_t unclamped = decibels_of_raw(raw);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Noise (db) * 10: %d", unclamped);
    int32_t level = clamp_noise_level(unclamped);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "estimate: %d", level);
    return level;
}
