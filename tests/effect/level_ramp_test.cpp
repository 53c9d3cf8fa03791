// Every change of the applied level during a ring is a ramp: the gain of
// each frame, read back from a steady input, moves monotonically from the old
// entry's gain to the new one, by at most 1/256 between two frames, and
// reaches it within the ramp's length; in 16 bits and in float alike. The
// speaker helper is told the levels in between, one per buffer.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/level_ramp.h"
#include "host/kivra/kivra_stub.h"
#include "tests/effect/context_fixture.h"
#include "tests/support/level_range.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::ContextTest;
using hushtone_test::EnableAtLevel;
using hushtone_test::SetGainEntry;

constexpr uint32_t kRate = 48000;
// The usual ramp at 48 kHz, and the longest.
constexpr size_t kRampFrames = kRate * android::HUSHTONE_RAMP_MS / 1000;
constexpr size_t kLongestFrames = kRate * android::HUSHTONE_RAMP_LONGEST_MS / 1000;
constexpr double kMaxStep = android::HUSHTONE_RAMP_MAX_STEP;
// A 16-bit output sample is the product truncated: the gain it shows is off
// by less than one step of the input.
constexpr int16_t kDc16 = 16384;
constexpr double kGainResolution16 = 1.0 / kDc16;
constexpr float kDcFloat = 0.5f;

int32_t SetConfigOf(EffectHushtoneContext *context, uint8_t format, uint32_t rate) {
    effect_config_t config = hushtone_test::PlatformConfig(format);
    config.inputCfg.samplingRate = rate;
    config.outputCfg.samplingRate = rate;
    return hushtone_test::RunCommandWith(Effect_command, reinterpret_cast<effect_handle_t>(context),
                                         hushtone_test::SetConfig(config), hushtone_test::Reply(4))
        .status;
}

// Processes `frames` frames of a steady input into cleared outputs, in
// buffers of `perBuffer`, and returns the gain each frame got (both
// channels must agree).
std::vector<double> FrameGains(EffectHushtoneContext *context, bool isFloat, size_t frames,
                               size_t perBuffer) {
    std::vector<double> gains;
    for (size_t done = 0; done < frames; done += perBuffer) {
        const size_t n = std::min(perBuffer, frames - done);
        audio_buffer_t in{n, {nullptr}}, out{n, {nullptr}};
        std::vector<int16_t> in16(2 * n, kDc16), out16(2 * n, 0);
        std::vector<float> inF(2 * n, kDcFloat), outF(2 * n, 0.0f);
        in.raw = isFloat ? static_cast<void *>(inF.data()) : in16.data();
        out.raw = isFloat ? static_cast<void *>(outF.data()) : out16.data();
        EXPECT_EQ(Effect_process(reinterpret_cast<effect_handle_t>(context), &in, &out), 0);
        for (size_t k = 0; k < n; ++k) {
            const double left = isFloat ? outF[2 * k] / kDcFloat : out16[2 * k] / double{kDc16};
            const double right =
                isFloat ? outF[2 * k + 1] / kDcFloat : out16[2 * k + 1] / double{kDc16};
            EXPECT_EQ(left, right) << "frame " << done + k;
            gains.push_back(left);
        }
    }
    return gains;
}

// How the gains of a run went from `from` to `to`.
struct RampShape {
    bool monotonic = true;
    double largestStep = 0;
    size_t reachedAt = SIZE_MAX;  // first frame at the target that stays there
};

RampShape ShapeOf(const std::vector<double> &gains, double from, double to, double tolerance) {
    RampShape shape;
    double previous = from;
    const bool falling = to < from;
    for (size_t k = 0; k < gains.size(); ++k) {
        const double step = gains[k] - previous;
        if (falling ? step > tolerance : step < -tolerance) shape.monotonic = false;
        shape.largestStep = std::max(shape.largestStep, fabs(step));
        const bool atTarget = fabs(gains[k] - to) <= tolerance;
        if (atTarget && shape.reachedAt == SIZE_MAX) shape.reachedAt = k;
        if (!atTarget) shape.reachedAt = SIZE_MAX;
        previous = gains[k];
    }
    return shape;
}

class RampTest : public ContextTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        isFloat_ = GetParam();
        ASSERT_EQ(SetConfigOf(context_, Format(), kRate), 0);
    }
    uint8_t Format() const { return isFloat_ ? AUDIO_FORMAT_PCM_FLOAT : AUDIO_FORMAT_PCM_16_BIT; }
    double Tolerance() const { return isFloat_ ? 1e-7 : kGainResolution16; }
    std::vector<double> Run(size_t frames, size_t perBuffer = 480) {
        return FrameGains(context_, isFloat_, frames, perBuffer);
    }
    void Deliver(int32_t level) {
        level_handover_deliver(&context_->handover, level, HUSHTONE_LEVEL_DELIVERED);
    }

    bool isFloat_ = false;
};

// The ring's first level is applied at once; a later one (a late answer)
// ramps down to its gain over the usual length, by steps of at most 1/256.
TEST_P(RampTest, LateLevelRampsFromTheFirstLevelsGain) {
    SetGainEntry(context_, 50, 1.0f, 0.0f);
    SetGainEntry(context_, 30, 0.5f, 0.0f);
    EnableAtLevel(context_, 50);
    const std::vector<double> first = Run(960);
    EXPECT_EQ(first.front(), 1.0) << "the first level at once";
    EXPECT_EQ(first.back(), 1.0);

    Deliver(30);
    const std::vector<double> gains = Run(kRampFrames + 4800);
    const RampShape shape = ShapeOf(gains, 1.0, 0.5, Tolerance());
    EXPECT_TRUE(shape.monotonic);
    EXPECT_LE(shape.largestStep, kMaxStep + 2 * Tolerance());
    EXPECT_LT(gains[0], 1.0) << "the ramp starts with the first buffer after the level";
    EXPECT_GT(gains[0], 1.0 - kMaxStep - 2 * Tolerance());
    EXPECT_LE(shape.reachedAt, kRampFrames - 1 + 1) << "reached within the ramp";
    EXPECT_GE(shape.reachedAt + 100, kRampFrames) << "and not before, give or take rounding";
    EXPECT_EQ(gains.back(), 0.5);
}

// A set-parameter that rewrites the entry in use moves the gain the same way.
TEST_P(RampTest, RewrittenEntryInUseRamps) {
    SetGainEntry(context_, 40, 0.25f, 0.0f);
    EnableAtLevel(context_, 40);
    Run(480);
    SetGainEntry(context_, 40, 0.75f, 0.0f);
    const std::vector<double> gains = Run(kRampFrames + 960, 441);
    const RampShape shape = ShapeOf(gains, 0.25, 0.75, Tolerance());
    EXPECT_TRUE(shape.monotonic);
    EXPECT_LE(shape.largestStep, kMaxStep + 2 * Tolerance());
    EXPECT_LE(shape.reachedAt, kRampFrames);
    EXPECT_EQ(gains.back(), 0.75);
}

// A new target while a ramp runs starts from the gain reached, with no step.
TEST_P(RampTest, NewTargetMidRampStartsFromTheGainReached) {
    SetGainEntry(context_, 20, 0.2f, 0.0f);
    SetGainEntry(context_, 35, 1.0f, 0.0f);
    SetGainEntry(context_, 45, 0.3f, 0.0f);
    EnableAtLevel(context_, 20);
    Run(480);
    Deliver(35);
    const std::vector<double> rising = Run(kRampFrames / 2);
    const double reached = rising.back();
    EXPECT_GT(reached, 0.5);
    EXPECT_LT(reached, 0.7);
    Deliver(45);
    const std::vector<double> gains = Run(kRampFrames + 480);
    EXPECT_LE(fabs(gains[0] - reached), kMaxStep + 2 * Tolerance()) << "no step at the turn";
    const RampShape shape = ShapeOf(gains, reached, 0.3, Tolerance());
    EXPECT_TRUE(shape.monotonic) << "straight back down";
    EXPECT_LE(shape.reachedAt, kRampFrames);
    EXPECT_NEAR(gains.back(), 0.3, Tolerance());
}

// A step that 1/256 a frame could not cover within the usual length takes
// as many frames as it needs; one that not even the longest ramp could
// cover takes the longest and still arrives.
struct LengthCase {
    const char *name;
    float from, to;
    float reaches;  // the target as the gain is bounded
    size_t frames;  // of the ramp
    bool withinStep;
};

class RampLengthTest : public ContextTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RampLengthTest, TakesTheLengthItsStepNeeds) {
    const LengthCase &c = GetParam();
    ASSERT_EQ(SetConfigOf(context_, AUDIO_FORMAT_PCM_FLOAT, kRate), 0);
    SetGainEntry(context_, 25, c.from, 0.0f);
    SetGainEntry(context_, 26, c.to, 0.0f);
    EnableAtLevel(context_, 25);
    FrameGains(context_, true, 480, 480);
    level_handover_deliver(&context_->handover, 26, HUSHTONE_LEVEL_DELIVERED);
    const std::vector<double> gains = FrameGains(context_, true, c.frames + 480, 480);
    const RampShape shape = ShapeOf(gains, c.from, c.reaches, fabs(c.reaches) * 1e-6 + 1e-7);
    EXPECT_TRUE(shape.monotonic);
    EXPECT_EQ(shape.reachedAt, c.frames - 1);
    if (c.withinStep) {
        EXPECT_LE(shape.largestStep, kMaxStep * (1 + 1e-6));
    } else {
        EXPECT_GT(shape.largestStep, kMaxStep);
    }
    for (double g : gains) ASSERT_TRUE(std::isfinite(g));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RampLengthTest,
    ::testing::Values(LengthCase{"Usual", 1.0f, 0.0f, 0.0f, kRampFrames, true},
                      LengthCase{"LongerForItsStep", 1.0f, 101.0f, 101.0f, 25600, true},
                      LengthCase{"LongestForAHugeStep", 0.0f, 65535.0f, 65535.0f, kLongestFrames,
                                 false},
                      // Beyond the gain's bound: the bound is the target.
                      LengthCase{"InfinityRampsToTheBound", 0.0f, INFINITY, 65535.0f,
                                 kLongestFrames, false}),
    [](const ::testing::TestParamInfo<LengthCase> &info) { return std::string(info.param.name); });

// Ramps are counted in frames of the rate SET_CONFIG gave.
TEST_P(RampTest, LengthFollowsTheConfiguredRate) {
    constexpr uint32_t kSlowRate = 16000;
    ASSERT_EQ(SetConfigOf(context_, Format(), kSlowRate), 0);
    SetGainEntry(context_, 30, 1.0f, 0.0f);
    SetGainEntry(context_, 31, 0.9f, 0.0f);
    EnableAtLevel(context_, 30);
    Run(160, 160);
    Deliver(31);
    const std::vector<double> gains = Run(kSlowRate, 160);
    const RampShape shape = ShapeOf(gains, 1.0, 0.9, Tolerance());
    EXPECT_LE(shape.reachedAt, kSlowRate * android::HUSHTONE_RAMP_MS / 1000);
    EXPECT_GE(shape.reachedAt + 40, kSlowRate * android::HUSHTONE_RAMP_MS / 1000);
}

INSTANTIATE_TEST_SUITE_P(Formats, RampTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Float" : "Pcm16");
                         });

// The speaker helper path: the helper is told the levels between the old
// entry's and the new one's, one per buffer, over the same time, and the
// samples are left as they are.
TEST_F(ContextTest, SpeakerHelperIsGivenTheLevelsInBetween) {
    kivra_stub_set_ringtone_mode(1);
    SetGainEntry(context_, 30, 0.5f, 4.0f);
    SetGainEntry(context_, 40, 0.5f, 14.0f);
    EnableAtLevel(context_, 30);
    FrameGains(context_, false, 480, 480);
    ASSERT_EQ(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), 4);
    level_handover_deliver(&context_->handover, 40, HUSHTONE_LEVEL_DELIVERED);

    std::vector<int32_t> told;
    for (size_t buffer = 0; buffer < kRampFrames / 480 + 5; ++buffer) {
        kivra_stub_reset();
        const std::vector<double> gains = FrameGains(context_, false, 480, 480);
        EXPECT_EQ(gains.front(), 1.0) << "no gain on the helper path";
        ASSERT_EQ(kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), 1u);
        told.push_back(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL));
    }
    for (size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i], told[i - 1]) << "buffer " << i;
    EXPECT_LT(told.front(), 14) << "not at once";
    // Every level in between, and the last at the ramp's end.
    for (int32_t level = 5; level <= 14; ++level) {
        EXPECT_NE(std::find(told.begin(), told.end(), level), told.end()) << level;
    }
    const size_t lastBuffer = kRampFrames / 480 - 1;
    EXPECT_EQ(told[lastBuffer], 14);
    EXPECT_LT(told[lastBuffer - 1], 14);
}

}  // namespace
