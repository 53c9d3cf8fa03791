// How a level selects its gain table entry, and how an entry's speaker level
// is handed to the speaker helper; shared by processing and the dump.
#pragma once

#include <stdint.h>

#include "effect/EffectHushtone.h"
#include "noise/noise_level.h"

namespace android {

// Gain table index of a level; levels outside the range use the nearest entry.
inline int32_t gain_index(int32_t level) {
    return clamp_noise_level(level) - HUSHTONE_MIN_LEVEL;
}

// Speaker level as the helper takes it: truncated toward zero, NaN as 0,
// values beyond int32 saturated.
inline int32_t speaker_level_to_int(float level) {
    if (level != level) return 0;
    if (level >= 2147483648.0f) return INT32_MAX;
    if (level <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(level);
}

}  // namespace android
