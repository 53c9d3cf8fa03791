// The power that goes with each request to follow the room: the mean square
// of the ring's output over about the second before the buffer that asks,
// in 16 bits and in float alike. A power that took in the asking buffer, or
// a window much longer or shorter than the guard expects, would make the
// guard take the ring's own sound for the room (or the room for the ring).
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "effect/room_follow.h"

namespace {

using android::RoomFollowState;

constexpr uint32_t kRate = 48000;
constexpr size_t kBuffer = 480;

struct PowerCase {
    const char *name;
    bool isFloat;
    // The interval, and the output: `early` (a level of full scale) for
    // the buffers up to `changeAt`, `late` from there until the asking
    // buffer, which writes `asking`.
    int32_t ms;
    size_t changeAt;
    double early, late, asking;
    // The mean square handed with the request.
    double power;
};

// 2400 frames make a block of 50 ms: before the 300th buffer of a 3 s
// interval the window holds the 4 buffers of the block under way and the 19
// newest whole blocks (0.99 s of audio), never the asking buffer.
const PowerCase kPowerCases[] = {
    {"AskingBufferLeftOut16", false, 1000, 100, 0.0, 0.0, 0.5, 0.0},
    {"AskingBufferLeftOutFloat", true, 1000, 100, 0.0, 0.0, 0.5, 0.0},
    {"LastSecondOnly16", false, 3000, 200, 0.25, 0.5, 0.0, 0.25},
    {"LastSecondOnlyFloat", true, 3000, 200, 0.25, 0.5, 0.0, 0.25},
    // The change falls 0.5 s before the ask: of the window's 99 buffers,
    // 50 come before it.
    {"HalfAndHalf16", false, 2000, 150, 0.5, 0.0, 0.0, 0.25 * 50.0 / 99.0},
    {"HalfAndHalfFloat", true, 2000, 150, 0.5, 0.0, 0.0, 0.25 * 50.0 / 99.0},
};

class PowerWindowTest : public ::testing::TestWithParam<PowerCase> {};

// One buffer of a steady output at `level`; true when it asks.
bool Buffer(RoomFollowState *state, bool isFloat, double level, int32_t ms, float *power) {
    if (isFloat) {
        std::vector<float> out(2 * kBuffer, static_cast<float>(level));
        return android::room_follow_buffer(state, out.data(), kBuffer, ms, kRate, power);
    }
    std::vector<int16_t> out(2 * kBuffer, static_cast<int16_t>(level * 32768.0));
    return android::room_follow_buffer(state, out.data(), kBuffer, ms, kRate, power);
}

TEST_P(PowerWindowTest, PowerOfTheSecondBeforeTheAsk) {
    const PowerCase &c = GetParam();
    RoomFollowState state;
    android::room_follow_reset(&state);
    const size_t buffers = static_cast<size_t>(c.ms) * kRate / 1000 / kBuffer;
    float power = -1.0f;
    for (size_t k = 1; k < buffers; ++k) {
        ASSERT_FALSE(Buffer(&state, c.isFloat, k <= c.changeAt ? c.early : c.late, c.ms, &power))
            << "buffer " << k;
    }
    ASSERT_TRUE(Buffer(&state, c.isFloat, c.asking, c.ms, &power));
    EXPECT_NEAR(power, c.power, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerWindowTest, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase> &info) { return info.param.name; });

// A new setting counts its interval afresh from the buffer that sees it.
TEST(RoomFollowTest, NewSettingCountsAfresh) {
    RoomFollowState state;
    android::room_follow_reset(&state);
    float power = 0;
    // Half of a 2 s interval, then the setting becomes 1 s: a whole second
    // more before the next ask.
    for (size_t k = 0; k < 100; ++k) ASSERT_FALSE(Buffer(&state, false, 0.1, 2000, &power));
    for (size_t k = 1; k < 100; ++k) ASSERT_FALSE(Buffer(&state, false, 0.1, 1000, &power)) << k;
    EXPECT_TRUE(Buffer(&state, false, 0.1, 1000, &power));
}

}  // namespace
