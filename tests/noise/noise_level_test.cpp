/*
 * Checks the conversion of a block of 21 raw values into a noise level. Values 3 to 8 are summed
 * in 32 bits and divided by 256, and ten times the base-10 logarithm of the result is rounded and
 * clamped to the allowed range. Each case checks the returned level and the logged lines, so a
 * wrong result can be traced to the step that caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "noise/noise_level.h"
#include "tests/support/log_capture.h"

namespace {

using hushtone_test::CountLogLines;

// Levels below and above the range come out as its ends; the other cases
// are levels the conversion gives before any clamp.
constexpr int kLowest = HUSHTONE_MIN_LEVEL;
constexpr int kHighest = HUSHTONE_MAX_LEVEL;

// The two log texts hold the values before the clamp, while expected is the level after it.
struct LevelCase {
    uint32_t v3, v4, v5, v6, v7, v8;
    int expected;
    const char *rawLog;
    const char *dbLog;
};

class NoiseLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(NoiseLevelTest, ConvertsValuesThreeToEight) {
    const LevelCase &c = GetParam();
    // Values outside 3..8 must not count: fill them with noise.
    uint32_t values[21];
    // A single stray value would show at once: with six zeros it would turn raw 0 into 14593470.
    for (int i = 0; i < 21; ++i) values[i] = 0xDEADBEEFu;
    values[3] = c.v3, values[4] = c.v4, values[5] = c.v5;
    values[6] = c.v6, values[7] = c.v7, values[8] = c.v8;
    // Several cases log the same text, such as raw 0, so counts of exactly one need an empty log.
    hushtone_test::ClearLogLines();
    EXPECT_EQ(compute_noise_estimate(values), c.expected);
    EXPECT_EQ(CountLogLines("EffectHushtone", c.rawLog, 3), 1u);
    EXPECT_EQ(CountLogLines("EffectHushtone", c.dbLog, 3), 1u);
    EXPECT_EQ(CountLogLines("EffectHushtone", "estimate: " + std::to_string(c.expected), 3), 1u);
}

// Gives the sum that yields this raw value after the division by 256; arguments above 16777215
// would wrap.
constexpr uint32_t kRaw(uint32_t raw) { return raw * 256; }

// The pairs around a half pin the rounding: raw 112 gives 20.49 and so 20, raw 113 gives 20.53 and
// so 21. A sum of 255 still divides down to raw 0, whose logarithm has no finite value; it is
// logged as the lowest 32-bit integer and clamped to kLowest.
INSTANTIATE_TEST_SUITE_P(
    Bands, NoiseLevelTest,
    ::testing::Values(
        LevelCase{4000, 4000, 4000, 4000, 4000, 5600, 20, "Noise (raw): 100", "Noise (db) * 10: 20"},
        LevelCase{200000, 200000, 200000, 200000, 200000, 280000, 37, "Noise (raw): 5000",
                  "Noise (db) * 10: 37"},
        LevelCase{4266666, 4266666, 4266666, 4266666, 4266666, 4266670, 50, "Noise (raw): 100000",
                  "Noise (db) * 10: 50"},
        LevelCase{268435456, 268435456, 268435456, 268435456, 268435456, 268435456, kHighest,
                  "Noise (raw): 6291456", "Noise (db) * 10: 68"},
        // Six values whose true sum exceeds 2^32 wrap to 2: raw 0.
        LevelCase{715827883, 715827883, 715827883, 715827883, 715827883, 715827883, kLowest,
                  "Noise (raw): 0", "Noise (db) * 10: -2147483648"},
        LevelCase{0, 0, 0, 0, 0, 0, kLowest, "Noise (raw): 0", "Noise (db) * 10: -2147483648"},
        LevelCase{0, 0, 0, 0, 0, 255, kLowest, "Noise (raw): 0", "Noise (db) * 10: -2147483648"},
        LevelCase{0, 0, 0, 0, 0, 256, kLowest, "Noise (raw): 1", "Noise (db) * 10: 0"},
        LevelCase{0, 0, 0, 0, 0, kRaw(112), 20, "Noise (raw): 112", "Noise (db) * 10: 20"},
        LevelCase{0, 0, 0, 0, 0, kRaw(113), 21, "Noise (raw): 113", "Noise (db) * 10: 21"},
        LevelCase{0, 0, 0, 0, 0, kRaw(89125), 49, "Noise (raw): 89125", "Noise (db) * 10: 49"},
        LevelCase{0, 0, 0, 0, 0, kRaw(89126), 50, "Noise (raw): 89126", "Noise (db) * 10: 50"},
        LevelCase{0xFFFFFFFFu, 0, 0, 0, 0, 0, kHighest, "Noise (raw): 16777215", "Noise (db) * 10: 72"}));

}  // namespace
