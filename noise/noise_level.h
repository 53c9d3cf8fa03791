// Noise levels: the range a level takes, the default level when no answer
// can be had, and the conversion of the daemon's raw values into a level.
#pragma once

#include <stdint.h>

#include "platform/abi_checks.h"
#include "platform/export.h"

// A noise level is in decibels: 10 * log10 of the daemon's raw value,
// rounded, clamped to HUSHTONE_MIN_ESTIMATE..HUSHTONE_MAX_ESTIMATE.
constexpr int32_t HUSHTONE_MIN_ESTIMATE = 20;
constexpr int32_t HUSHTONE_MAX_ESTIMATE = 50;
// The level taken when no answer can be had.
constexpr int32_t HUSHTONE_DEFAULT_ESTIMATE = 50;
// How many levels the range holds.
constexpr int32_t HUSHTONE_LEVEL_COUNT = HUSHTONE_MAX_ESTIMATE - HUSHTONE_MIN_ESTIMATE + 1;

static_assert(HUSHTONE_MIN_ESTIMATE <= HUSHTONE_DEFAULT_ESTIMATE &&
                  HUSHTONE_DEFAULT_ESTIMATE <= HUSHTONE_MAX_ESTIMATE,
              "the default level lies in the range");

// The nearest level of the range.
inline int32_t clamp_noise_level(int32_t level) {
    if (level < HUSHTONE_MIN_ESTIMATE) return HUSHTONE_MIN_ESTIMATE;
    if (level > HUSHTONE_MAX_ESTIMATE) return HUSHTONE_MAX_ESTIMATE;
    return level;
}

// The level of a successful noise estimate reply: values[3..8] summed
// (modulo 2^32), shifted right by 8, converted to decibels and clamped.
// Logs the raw value, the unclamped and the clamped level.
HUSHTONE_EXPORT int compute_noise_estimate(uint32_t *values);

HUSHTONE_ASSERT_NO_FLOAT_ABI(compute_noise_estimate);
