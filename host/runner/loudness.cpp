/*
 * Measures samples as RMS or gated loudness and converts between decibels and the daemon's raw
 * power value. Both RMS overloads sum squares and share to_db; both functions that produce a raw
 * value share one rounding and clamping step, and level_for_raw goes the other way. Silence comes
 * out as -infinity, which raw_for_noise_dbfs maps to the lowest raw value.
 */
#include "host/runner/loudness.h"

#include <math.h>

#include <algorithm>

#include <ebur128.h>

#include "host/runner/audio.h"
#include "host/runner/stop_signal.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

namespace {

double to_db(double sumOfSquares, size_t count) {
    if (count == 0 || sumOfSquares <= 0.0) return -INFINITY;
    // The factor is 10 rather than 20 because this is the mean square and no root was taken.
    return 10.0 * log10(sumOfSquares / static_cast<double>(count));
}

uint32_t raw_for_power_db(double db) {
    double raw = round(pow(10.0, db / 10.0));
    // Written as a negation so that NaN also gives 1; clamping comes before the cast because an
    // out-of-range conversion is undefined.
    if (!(raw >= 1.0)) return 1;
    if (raw > kMaxRaw) return kMaxRaw;
    return static_cast<uint32_t>(raw);
}

}  // namespace

double rms_dbfs(const std::vector<int16_t> &samples) {
    double sum = 0.0;
    for (int16_t s : samples) {
        double v = s / 32768.0;
        sum += v * v;
    }
    return to_db(sum, samples.size());
}

double rms_dbfs(const std::vector<float> &samples) {
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return to_db(sum, samples.size());
}

double integrated_lufs(const std::vector<int16_t> &stereo48k) {
    ebur128_state *state = ebur128_init(kEffectChannels, kEffectRate, EBUR128_MODE_I);
    if (state == nullptr) return -INFINITY;
    double lufs = -INFINITY;
    size_t frames = stereo48k.size() / kEffectChannels;
    bool ok = true;
    // A second at a time, so that a stop signal ends a long measurement.
    for (size_t at = 0; ok && at < frames && !stop_requested(); at += kEffectRate) {
        size_t count = std::min<size_t>(kEffectRate, frames - at);
        ok = ebur128_add_frames_short(state, stereo48k.data() + at * kEffectChannels, count) == EBUR128_SUCCESS;
    }
    // A stop, a library error and silence all end up as -infinity; a caller tells a stop apart
    // with stop_requested().
    if (!ok || stop_requested() || ebur128_loudness_global(state, &lufs) != EBUR128_SUCCESS ||
        !(lufs > -HUGE_VAL)) {
        lufs = -INFINITY;
    }
    ebur128_destroy(&state);
    return lufs;
}

// Level 35 gives 10^3.5 = 3162.28, so 3162, and level_for_raw turns that back into 35.
uint32_t raw_for_level(int level) { return raw_for_power_db(level); }

uint32_t raw_for_noise_dbfs(double dbfs) {
    if (isinf(dbfs) && dbfs < 0) return 1;
    return raw_for_power_db(dbfs + kNoiseDbfsOffset);
}

// As the effect converts a raw value: decibels, rounded, clamped to the range.
int level_for_raw(uint32_t raw) {
    if (raw == 0) return HUSHTONE_MIN_LEVEL;
    long level = lround(10.0 * log10(static_cast<double>(raw)));
    return clamp_noise_level(static_cast<int32_t>(level));
}

}  // namespace hushtone_runner
