// Processing with 32-bit float samples, configured by SET_CONFIG as the
// audio server offers it first: the software gain with no clamp, the speaker
// helper and inactive paths, NaN and infinity, buffers the float path must
// refuse, and the switch between the formats from one buffer to the next.
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/process_calls.h"
#include "host/kivra/kivra_stub.h"
#include "tests/effect/context_fixture.h"
#include "tests/support/level_range.h"
#include "tests/support/log_capture.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::ContextTest;
using hushtone_test::ProcessRaw;
using hushtone_test::EnableAtLevel;
using hushtone_test::SetGainEntry;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kLevel = 44;

int32_t SetFormat(EffectHushtoneContext *context, uint8_t format) {
    const hushtone_test::CommandResult r = hushtone_test::RunCommandWith(
        Effect_command, reinterpret_cast<effect_handle_t>(context),
        hushtone_test::SetConfig(hushtone_test::PlatformConfig(format)), hushtone_test::Reply(4));
    return r.status;
}

// The same bits, or both a NaN.
bool SameFloat(float a, float b) {
    return (a != a && b != b) || hushtone_test::FloatBits(a) == hushtone_test::FloatBits(b);
}

using Sample = hushtone_test::SampleCase<float>;

// Runs the samples as one buffer (padded to whole frames) and checks them
// and the status (-ENODATA for an instance that is not active).
void RunSamples(EffectHushtoneContext *context, const std::vector<Sample> &samples,
                int32_t status = 0) {
    hushtone_test::RunSampleCases(context, samples, status, SameFloat);
}

class FloatTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        ASSERT_EQ(SetFormat(context_, AUDIO_FORMAT_PCM_FLOAT), 0);
    }
};

// ---- software gain ---------------------------------------------------------

struct FloatGainCase {
    const char *name;
    float gain;
    int ringtoneMode;
    int force;
    std::vector<Sample> samples;
};

void PrintTo(const FloatGainCase &c, std::ostream *os) { *os << c.name; }

class FloatGainTest : public FloatTest, public ::testing::WithParamInterface<FloatGainCase> {};

TEST_P(FloatGainTest, ScalesTheMixWithoutClamping) {
    const FloatGainCase &c = GetParam();
    hushtone_test::PrepareSoftwareGain(context_, kLevel, c.gain, c.force, c.ringtoneMode);
    RunSamples(context_, c.samples);
    hushtone_test::ExpectSoftwareGainApplied(context_, kLevel);
    EXPECT_EQ(context_->workBuffer, nullptr) << "the float path needs no copy of the input";
    EXPECT_TRUE(hushtone_test::LogLines().empty());
}

const float kTiny = 1e-40f;  // subnormal: kept, not flushed to zero

INSTANTIATE_TEST_SUITE_P(
    Gains, FloatGainTest,
    ::testing::Values(
        // The mix beyond full scale, brought back under it by the gain.
        FloatGainCase{"MixAboveFullScaleHalved",
                      0.5f,
                      0,
                      0,
                      {{0.9f, 0.9f, 0.9f},
                       {-0.9f, -0.9f, -0.9f},
                       {1.25f, 0.5f, 0.875f},
                       {3.0f, 1.0f, 2.0f},
                       {-1.5f, 0.25f, -0.625f}}},
        FloatGainCase{
            "NoClampAboveFullScale", 2.0f, 0, 0, {{0.75f, 0.75f, 3.0f}, {-1.0f, -1.0f, -4.0f}}},
        FloatGainCase{"SumRoundedBeforeTheProduct",
                      3.0f,
                      0,
                      0,
                      {{1.0f, 0x1p-24f, 3.0f}, {1.0f, 0x1.8p-24f, 3.0f + 0x1p-21f}}},
        FloatGainCase{"Unity", 1.0f, 0, 0, {{0.1f, 0.2f, 0.1f + 0.2f}, {0.0f, -1.0f, -1.0f}}},
        FloatGainCase{"Zero", 0.0f, 0, 0, {{0.5f, 0.25f, 0.0f}, {-0.5f, 0.0f, -0.0f}}},
        FloatGainCase{"ForcedInRingtoneMode", 0.5f, 1, 1, {{0.5f, 0.5f, 0.5f}}},
        FloatGainCase{"Subnormals", 1.0f, 0, 0, {{0.0f, kTiny, kTiny}, {kTiny, kTiny, 2 * kTiny}}},
        FloatGainCase{"SubnormalProduct", 0.5f, 0, 0, {{0.0f, 0x1p-126f, 0x1p-127f}}},
        // A gain the table should never hold is sanitized: NaN plays as 0,
        // beyond +-65535 as +-65535. Finite samples stay finite.
        FloatGainCase{"NaNGain", kNaN, 0, 0, {{0.5f, 0.25f, 0.0f}, {-1.0f, 0.0f, -0.0f}}},
        FloatGainCase{
            "InfiniteGain", kInf, 0, 0, {{0.5f, 0.0f, 32767.5f}, {0.0f, -2.0f, -131070.0f}}},
        FloatGainCase{"MinusInfiniteGain", -kInf, 0, 0, {{1.0f, 0.0f, -65535.0f}}},
        // NaN and infinity in the buffers pass through as IEEE arithmetic
        // gives them.
        FloatGainCase{"NaNSamples", 0.5f, 0, 0, {{kNaN, 0.5f, kNaN}, {0.5f, kNaN, kNaN}}},
        FloatGainCase{"InfiniteSamples",
                      0.5f,
                      0,
                      0,
                      {{kInf, 0.5f, kInf}, {0.5f, -kInf, -kInf}, {kInf, -kInf, kNaN}}},
        FloatGainCase{"InfinityTimesZeroGain", 0.0f, 0, 0, {{kInf, 0.0f, kNaN}}}),
    [](const ::testing::TestParamInfo<FloatGainCase> &info) {
        return std::string(info.param.name);
    });

// A ringtone mixed with other sound peaks at 1.8, which the server's float
// mix holds; with gain 0.5 it comes out at 0.9, the same shape. The same mix
// in 16 bits saturates before the gain and comes out flattened.
TEST_F(FloatTest, MixPeakingAt1Point8ComesOutAt0Point9Undistorted) {
    constexpr size_t kFrames = 480;
    EnableAtLevel(context_, kLevel);
    SetGainEntry(context_, kLevel, 0.5f, 0.0f);
    std::vector<float> mix(2 * kFrames), ring(2 * kFrames);
    for (size_t i = 0; i < mix.size(); ++i) {
        const double phase = 2.0 * M_PI * static_cast<double>(i / 2) / 48.0;  // 1 kHz
        mix[i] = static_cast<float>(0.9 * sin(phase));
        ring[i] = mix[i];
    }
    std::vector<float> out = mix;
    ASSERT_EQ(ProcessRaw(context_, ring.data(), out.data(), kFrames), 0);
    float peak = 0.0f;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], (mix[i] + ring[i]) * 0.5f) << i;
        ASSERT_EQ(out[i], mix[i]) << "exactly the ringtone's own shape, sample " << i;
        peak = std::max(peak, fabsf(out[i]));
    }
    EXPECT_GT(peak, 0.8999f);
    EXPECT_LE(peak, 0.9f);

    ASSERT_EQ(SetFormat(context_, AUDIO_FORMAT_PCM_16_BIT), 0);
    std::vector<int16_t> mix16(2 * kFrames), ring16(2 * kFrames);
    for (size_t i = 0; i < mix16.size(); ++i) {
        mix16[i] = static_cast<int16_t>(lrintf(mix[i] * 32767.0f));
        ring16[i] = mix16[i];
    }
    std::vector<int16_t> out16 = mix16;
    ASSERT_EQ(hushtone_test::Process(context_, ring16.data(), out16.data(), kFrames), 0);
    size_t flattened = 0;
    for (size_t i = 0; i < out16.size(); ++i) {
        flattened += out16[i] == 16383 || out16[i] == -16384;
        EXPECT_LE(abs(out16[i]), 16384);
    }
    EXPECT_GT(flattened, 2 * kFrames / 4) << "16-bit saturates above full scale before the gain";
}

// ---- speaker helper and inactive paths --------------------------------------

const std::vector<Sample> kFloatSums = {{0.9f, 0.9f, 1.8f},        {-1.5f, -1.5f, -3.0f},
                                        {0.25f, -0.25f, 0.0f},     {-0.0f, -0.0f, -0.0f},
                                        {kTiny, kTiny, 2 * kTiny}, {kInf, 1.0f, kInf},
                                        {kNaN, 1.0f, kNaN},        {3.0e38f, 3.0e38f, kInf}};

TEST_F(FloatTest, SpeakerHelperPathAddsWithoutGain) {
    EnableAtLevel(context_, 37);
    context_->softwareGainApplied.store(1);
    SetGainEntry(context_, 37, 0.5f, 7.9f);
    kivra_stub_set_ringtone_mode(1);

    RunSamples(context_, kFloatSums);

    ASSERT_EQ(kivra_stub_call_count(), 2u);
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_IS_RINGTONE_MODE), 1u);
    EXPECT_EQ(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), 7);
    EXPECT_EQ(context_->softwareGainApplied.load(), 0);
    EXPECT_EQ(context_->lastLevel.load(), 37);
    EXPECT_EQ(context_->workBuffer, nullptr);
}

enum class Idle { Uninitialized, Initialized, Releasing };

class FloatInactiveTest : public FloatTest, public ::testing::WithParamInterface<Idle> {};

TEST_P(FloatInactiveTest, AddsInputIntoOutput) {
    switch (GetParam()) {
        case Idle::Uninitialized:
            context_->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
            break;
        case Idle::Initialized:
            break;
        case Idle::Releasing:
            // Released while the server still calls: the context is left alone.
            EnableAtLevel(context_, 30);
            android::process_calls_mark_releasing(&context_->processCalls);
            break;
    }
    context_->lastLevel.store(33);
    kivra_stub_set_ringtone_mode(1);
    SetGainEntry(context_, hushtone_test::kLowestLevel, 0.5f, 3.0f);
    RunSamples(context_, kFloatSums, -ENODATA);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_EQ(context_->lastLevel.load(), 33);
    EXPECT_EQ(android::process_calls_inside(&context_->processCalls), 0u);
    EXPECT_TRUE(hushtone_test::LogLines().empty());
    context_->processCalls.store(0);
}

INSTANTIATE_TEST_SUITE_P(States, FloatInactiveTest,
                         ::testing::Values(Idle::Uninitialized, Idle::Initialized, Idle::Releasing),
                         [](const ::testing::TestParamInfo<Idle> &info) {
                             switch (info.param) {
                                 case Idle::Uninitialized:
                                     return std::string("Uninitialized");
                                 case Idle::Initialized:
                                     return std::string("Initialized");
                                 case Idle::Releasing:
                                     break;
                             }
                             return std::string("Releasing");
                         });

// ---- buffers the float path refuses ----------------------------------------

struct FloatBadCase {
    const char *name;
    size_t inShift, outShift;  // bytes past a float's alignment
    size_t frames;
};

void PrintTo(const FloatBadCase &c, std::ostream *os) { *os << c.name; }

class FloatBadBufferTest : public FloatTest,
                           public ::testing::WithParamInterface<std::tuple<FloatBadCase, bool>> {};

// A float that is not aligned for its type would fault on 32-bit ARM; a
// frame count whose float bytes do not fit size_t cannot be addressed.
TEST_P(FloatBadBufferTest, ReturnsEinvalAndTouchesNothing) {
    const FloatBadCase &c = std::get<0>(GetParam());
    const bool active = std::get<1>(GetParam());
    if (active) EnableAtLevel(context_, 30);
    context_->lastLevel.store(33);
    alignas(16) uint8_t in[64], out[64];
    for (size_t i = 0; i < sizeof(in); ++i) {
        in[i] = static_cast<uint8_t>(i);
        out[i] = static_cast<uint8_t>(0xF0 ^ i);
    }
    uint8_t inBefore[64], outBefore[64];
    memcpy(inBefore, in, sizeof(in));
    memcpy(outBefore, out, sizeof(out));
    kivra_stub_reset();

    EXPECT_EQ(ProcessRaw(context_, in + c.inShift, out + c.outShift, c.frames), -22);
    EXPECT_EQ(memcmp(in, inBefore, sizeof(in)), 0);
    EXPECT_EQ(memcmp(out, outBefore, sizeof(out)), 0);
    EXPECT_EQ(context_->lastLevel.load(), 33);
    EXPECT_TRUE(level_handover_ring_beginning(&context_->handover));
    EXPECT_EQ(android::process_calls_inside(&context_->processCalls), 0u);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_TRUE(hushtone_test::LogLines().empty());

    // The exported processing call refuses them the same way.
    if (c.frames <= static_cast<size_t>(INT32_MAX)) {
        EXPECT_EQ(android::EffectHushtone_process(reinterpret_cast<int16_t *>(in + c.inShift),
                                                  reinterpret_cast<int16_t *>(out + c.outShift),
                                                  static_cast<int>(c.frames), context_),
                  -22);
        EXPECT_EQ(memcmp(out, outBefore, sizeof(out)), 0);
    }
}

// Four bytes a frame fit size_t, eight do not (on a 32-bit target; on a
// 64-bit one the count is beyond int and refused in either format).
constexpr size_t kFloatBytesOverflow = std::numeric_limits<size_t>::max() / 8 + 1;

INSTANTIATE_TEST_SUITE_P(
    Buffers, FloatBadBufferTest,
    ::testing::Combine(::testing::Values(FloatBadCase{"InputOneByteOff", 1, 0, 4},
                                         FloatBadCase{"InputTwoBytesOff", 2, 0, 4},
                                         FloatBadCase{"OutputTwoBytesOff", 0, 2, 4},
                                         FloatBadCase{"BothThreeBytesOff", 3, 3, 4},
                                         FloatBadCase{"ByteCountOverflows", 0, 0,
                                                      kFloatBytesOverflow}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FloatBadCase, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Active" : "Initialized");
    });

// ---- layouts ---------------------------------------------------------------

// Input and output in one buffer, the input `shift` samples from the
// output: each output sample is made from the input as it stood.
TEST_F(FloatTest, OverlappingBuffersTakeTheInputAsItStood) {
    EnableAtLevel(context_, 30);
    SetGainEntry(context_, 30, 0.5f, 0.0f);
    for (int shift : {-9, -3, -1, 0, 1, 3, 9}) {
        for (size_t frames : {1u, 3u, 8u, 17u, 240u}) {
            std::vector<float> start(1400);
            for (size_t i = 0; i < start.size(); ++i) {
                start[i] = static_cast<float>(static_cast<int>(i % 97) - 48) / 32.0f;
            }
            const size_t outAt = 600;
            const size_t inAt = static_cast<size_t>(static_cast<int>(outAt) + shift);
            std::vector<float> expected = start;
            for (size_t i = 0; i < 2 * frames; ++i) {
                expected[outAt + i] = (start[outAt + i] + start[inAt + i]) * 0.5f;
            }
            std::vector<float> buffer = start;
            ASSERT_EQ(ProcessRaw(context_, &buffer[inAt], &buffer[outAt], frames), 0);
            ASSERT_EQ(buffer, expected) << "shift " << shift << " frames " << frames;
        }
    }
}

// ---- the switch between formats ---------------------------------------------

// Each buffer is processed in the format configured when it comes: the
// format follows SET_CONFIG from the next buffer, both ways, and a refused
// configuration keeps it.
TEST_F(ContextTest, FormatFollowsSetConfigFromTheNextBuffer) {
    EnableAtLevel(context_, 30);
    SetGainEntry(context_, 30, 0.5f, 0.0f);
    int16_t in16[4] = {1000, -1000, 30000, 3};
    int16_t out16[4] = {1000, -1000, 30000, 0};
    ASSERT_EQ(hushtone_test::Process(context_, in16, out16, 2), 0);
    EXPECT_EQ(std::vector<int16_t>(out16, out16 + 4),
              (std::vector<int16_t>{1000, -1000, 16383, 1}));

    ASSERT_EQ(SetFormat(context_, AUDIO_FORMAT_PCM_FLOAT), 0);
    float inF[4] = {0.5f, -0.5f, 1.0f, 3.0e-3f};
    float outF[4] = {0.5f, -0.5f, 1.0f, 0.0f};
    ASSERT_EQ(ProcessRaw(context_, inF, outF, 2), 0);
    EXPECT_EQ(std::vector<float>(outF, outF + 4), (std::vector<float>{0.5f, -0.5f, 1.0f, 1.5e-3f}));

    // Refused: still float.
    const hushtone_test::CommandResult refused =
        hushtone_test::RunCommandWith(Effect_command, reinterpret_cast<effect_handle_t>(context_),
                                      hushtone_test::SetConfig(hushtone_test::PlatformConfig(
                                          AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_WRITE)),
                                      hushtone_test::Reply(4));
    ASSERT_EQ(refused.status, -22);
    float outF2[4] = {0.25f, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(ProcessRaw(context_, inF, outF2, 2), 0);
    EXPECT_EQ(outF2[0], 0.375f);

    ASSERT_EQ(SetFormat(context_, AUDIO_FORMAT_PCM_16_BIT), 0);
    int16_t out16b[4] = {1000, -1000, 30000, 0};
    ASSERT_EQ(hushtone_test::Process(context_, in16, out16b, 2), 0);
    EXPECT_EQ(std::vector<int16_t>(out16b, out16b + 4),
              (std::vector<int16_t>{1000, -1000, 16383, 1}));
}

// The command thread switches the format while the audio thread processes:
// every buffer comes out wholly in one format or wholly in the other. The
// buffers hold floats whose bytes also read as 16-bit samples: in float the
// whole output becomes the input; in 16 bits the first half of its bytes
// does and the rest stays zero.
TEST_F(ContextTest, SwitchWhileProcessingNeverMixesTheFormats) {
    EnableAtLevel(context_, 30);
    SetGainEntry(context_, 30, 1.0f, 0.0f);
    constexpr size_t kFrames = 64;
    std::vector<float> in(2 * kFrames);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f + static_cast<float>(i) / 256.0f;
    const size_t bytes = in.size() * sizeof(float);

    std::atomic<bool> done{false};
    std::atomic<int> switches{0};
    std::thread command([&] {
        for (uint8_t format = AUDIO_FORMAT_PCM_FLOAT; !done.load();
             format = format == AUDIO_FORMAT_PCM_FLOAT ? AUDIO_FORMAT_PCM_16_BIT
                                                       : AUDIO_FORMAT_PCM_FLOAT) {
            EXPECT_EQ(SetFormat(context_, format), 0);
            switches.fetch_add(1);
        }
    });
    size_t asFloat = 0, as16 = 0, mixed = 0;
    for (int buffer = 0; buffer < 2000 || switches.load() < 2; ++buffer) {
        std::vector<float> out(in.size(), 0.0f);
        ASSERT_EQ(ProcessRaw(context_, in.data(), out.data(), kFrames), 0);
        const uint8_t *o = reinterpret_cast<const uint8_t *>(out.data());
        const uint8_t *i = reinterpret_cast<const uint8_t *>(in.data());
        bool restZero = true;
        for (size_t b = bytes / 2; b < bytes; ++b) restZero = restZero && o[b] == 0;
        if (memcmp(o, i, bytes) == 0) {
            ++asFloat;
        } else if (memcmp(o, i, bytes / 2) == 0 && restZero) {
            ++as16;
        } else {
            ++mixed;
        }
    }
    done.store(true);
    command.join();
    EXPECT_EQ(mixed, 0u) << asFloat << " buffers in float, " << as16 << " in 16 bits";
}

// The exported processing call follows the format too.
TEST_F(FloatTest, ExportedProcessingTakesTheConfiguredFormat) {
    EnableAtLevel(context_, 30);
    SetGainEntry(context_, 30, 0.5f, 0.0f);
    float in[4] = {0.5f, 0.25f, -1.0f, 2.0f};
    float out[4] = {0.5f, 0.0f, -1.0f, 2.0f};
    ASSERT_EQ(android::EffectHushtone_process(reinterpret_cast<int16_t *>(in),
                                              reinterpret_cast<int16_t *>(out), 2, context_),
              0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, 0.125f, -1.0f, 2.0f}));
}

}  // namespace
