// The noise level range under the names the tests use, so that a level in a
// table of cases reads as a level and follows the range when it changes.
#pragma once

#include <stdint.h>

#include "noise/noise_level.h"

namespace hushtone_test {

constexpr int32_t kLowestLevel = HUSHTONE_MIN_LEVEL;
constexpr int32_t kHighestLevel = HUSHTONE_MAX_LEVEL;
constexpr int32_t kMiddleLevel = (kLowestLevel + kHighestLevel) / 2;
constexpr int32_t kDefaultLevel = HUSHTONE_DEFAULT_LEVEL;
constexpr int32_t kLevelCount = HUSHTONE_LEVEL_COUNT;
// The gain table index that a level of the range uses.
constexpr int32_t IndexOfLevel(int32_t level) { return level - kLowestLevel; }
constexpr int32_t kHighestIndex = IndexOfLevel(kHighestLevel);

}  // namespace hushtone_test
