// Noise levels: the range a level takes, the default level when no answer
// can be had, and the conversion of the daemon's raw values into a level.
#pragma once

#include <stdint.h>

#include "platform/abi_checks.h"
#include "platform/export.h"

// A noise level is in decibels: 10 * log10 of the daemon's raw value,
// rounded, clamped to HUSHTONE_MIN_LEVEL..HUSHTONE_MAX_LEVEL. The gain table,
// the host tools, the tests and the fuzzers all take the range from here.
constexpr int32_t HUSHTONE_MIN_LEVEL = 20;
constexpr int32_t HUSHTONE_MAX_LEVEL = 50;
// The level taken when no answer can be had.
constexpr int32_t HUSHTONE_DEFAULT_LEVEL = 50;
// How many levels the range holds.
constexpr int32_t HUSHTONE_LEVEL_COUNT = HUSHTONE_MAX_LEVEL - HUSHTONE_MIN_LEVEL + 1;
// How long the first active buffer waits for a level, once in an instance's life.
constexpr int HUSHTONE_LEVEL_WAIT_SECONDS = 1;

static_assert(HUSHTONE_MIN_LEVEL <= HUSHTONE_DEFAULT_LEVEL &&
                  HUSHTONE_DEFAULT_LEVEL <= HUSHTONE_MAX_LEVEL,
              "the default level lies in the range");

// True for a level inside the range.
inline bool is_noise_level(int32_t level) {
    return level >= HUSHTONE_MIN_LEVEL && level <= HUSHTONE_MAX_LEVEL;
}

// The nearest level of the range.
inline int32_t clamp_noise_level(int32_t level) {
    if (level < HUSHTONE_MIN_LEVEL) return HUSHTONE_MIN_LEVEL;
    if (level > HUSHTONE_MAX_LEVEL) return HUSHTONE_MAX_LEVEL;
    return level;
}

// The raw value of a successful noise estimate reply: values[3..8] summed
// (modulo 2^32), shifted right by 8.
uint32_t noise_raw_value(const uint32_t *values);

// The level of a successful noise estimate reply: values[3..8] summed
// (modulo 2^32), shifted right by 8, converted to decibels and clamped.
// Logs the raw value, the unclamped and the clamped level.
HUSHTONE_EXPORT int compute_noise_estimate(uint32_t *values);

HUSHTONE_ASSERT_NO_FLOAT_ABI(compute_noise_estimate);
