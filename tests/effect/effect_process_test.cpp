#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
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
using hushtone_test::EnableAtLevel;
using hushtone_test::GuardedGainTable;
using hushtone_test::kHighestIndex;
using hushtone_test::kHighestLevel;
using hushtone_test::kLowestLevel;
using hushtone_test::kMiddleLevel;
using hushtone_test::Process;
using hushtone_test::SetGainEntry;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Sample = hushtone_test::SampleCase<int16_t>;

// What process() answers for an instance that is not active: the ring's
// end handed back at once, the input still accumulated.
constexpr int32_t kNoData = -ENODATA;

// Runs the samples as one buffer (padded to whole frames) and checks them
// and the status.
void RunSamples(EffectHushtoneContext *context, const std::vector<Sample> &samples,
                int32_t status = 0) {
    hushtone_test::RunSampleCases(context, samples, status,
                                  [](int16_t a, int16_t b) { return a == b; });
}

// ---- bad arguments -------------------------------------------------------

struct BadArgsCase {
    const char *name;
    // Each flag nulls one pointer: the handle, a buffer descriptor, or the sample pointer inside a
    // descriptor that is itself valid.
    bool nullSelf, nullIn, nullInRaw, nullOut, nullOutRaw;
    size_t inFrames, outFrames;
};

// Every bad argument is combined with both states, because the checks must come before the split
// into the inactive and the active path.
class BadArgsTest : public ContextTest,
                    public ::testing::WithParamInterface<std::tuple<BadArgsCase, int>> {};

TEST_P(BadArgsTest, ReturnsEinvalAndTouchesNothing) {
    const BadArgsCase &c = std::get<0>(GetParam());
    context_->state.store(static_cast<uint8_t>(std::get<1>(GetParam())));
    // Nothing delivered and no wait made: a wait would show in the log.
    context_->lastLevel.store(33);
    context_->softwareGainApplied.store(1);
    kivra_stub_set_ringtone_mode(1);

    int16_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int16_t out[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    audio_buffer_t inBuffer{c.inFrames, {c.nullInRaw ? nullptr : in}};
    audio_buffer_t outBuffer{c.outFrames, {c.nullOutRaw ? nullptr : out}};
    effect_handle_t self = c.nullSelf ? nullptr : reinterpret_cast<effect_handle_t>(context_);
    EXPECT_EQ(
        Effect_process(self, c.nullIn ? nullptr : &inBuffer, c.nullOut ? nullptr : &outBuffer),
        -22);

    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(in[i], i + 1);
        EXPECT_EQ(out[i], -(i + 1));
    }
    EXPECT_EQ(context_->workBuffer, nullptr);
    EXPECT_EQ(context_->workBufferFrames, -1);
    EXPECT_TRUE(level_handover_ring_beginning(&context_->handover));
    EXPECT_EQ(context_->lastLevel.load(), 33);
    EXPECT_EQ(context_->softwareGainApplied.load(), 1);
    EXPECT_EQ(context_->processCalls.load(), 0u);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

// kMaxSize / 4 + 1 is the smallest frame count whose byte size wraps. With a 32-bit size_t it is
// 0x40000000, which still fits in int, and four times that is 2^32, which wraps to 0. There the
// int limit alone does not catch it, so the byte count needs a check of its own.
constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Args, BadArgsTest,
    ::testing::Combine(
        ::testing::Values(
            BadArgsCase{"NullSelf", true, false, false, false, false, 4, 4},
            BadArgsCase{"NullIn", false, true, false, false, false, 4, 4},
            BadArgsCase{"NullInRaw", false, false, true, false, false, 4, 4},
            BadArgsCase{"NullOut", false, false, false, true, false, 4, 4},
            BadArgsCase{"NullOutRaw", false, false, false, false, true, 4, 4},
            BadArgsCase{"ZeroFrames", false, false, false, false, false, 0, 0},
            BadArgsCase{"InLonger", false, false, false, false, false, 4, 3},
            BadArgsCase{"OutLonger", false, false, false, false, false, 3, 4},
            // Beyond int.
            BadArgsCase{"AboveInt32", false, false, false, false, false,
                        static_cast<size_t>(INT32_MAX) + 1, static_cast<size_t>(INT32_MAX) + 1},
            // Four bytes a frame no longer fit size_t (within int on 32 bits).
            BadArgsCase{"ByteCountOverflows", false, false, false, false, false, kMaxSize / 4 + 1,
                        kMaxSize / 4 + 1},
            BadArgsCase{"MaxSize", false, false, false, false, false, kMaxSize, kMaxSize}),
        ::testing::Values(int{android::HUSHTONE_STATE_INITIALIZED},
                          int{android::HUSHTONE_STATE_ACTIVE})),
    [](const ::testing::TestParamInfo<std::tuple<BadArgsCase, int>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == android::HUSHTONE_STATE_ACTIVE ? "Active"
                                                                          : "Initialized");
    });

// ---- inactive instance ---------------------------------------------------

const std::vector<Sample> kSaturatingSums = {{30000, 10000, 32767},
                                             {-30000, -10000, -32768},
                                             {100, -50, 50},
                                             {32767, 32767, 32767},
                                             {-32768, -32768, -32768},
                                             {32767, -32768, -1},
                                             {0, 0, 0},
                                             {-1, 1, 0},
                                             {16384, 16383, 32767},
                                             {-16384, -16385, -32768},
                                             {-16384, -16384, -32768}};

class InactiveTest : public ContextTest, public ::testing::WithParamInterface<int> {};

TEST_P(InactiveTest, AddsInputIntoOutputWithSaturationAndSaysNoData) {
    context_->state.store(static_cast<uint8_t>(GetParam()));
    context_->lastLevel.store(33);
    kivra_stub_set_ringtone_mode(1);
    SetGainEntry(context_, kLowestLevel, 0.5f, 3.0f);  // level 0 would use it if the gain were applied
    RunSamples(context_, kSaturatingSums, kNoData);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_EQ(context_->workBuffer, nullptr);
    EXPECT_EQ(context_->lastLevel.load(), 33);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, InactiveTest,
                         ::testing::Values(int{android::HUSHTONE_STATE_UNINITIALIZED},
                                           int{android::HUSHTONE_STATE_INITIALIZED}));

// ---- active instance, speaker helper path -------------------------------

struct SpeakerCase {
    const char *name;
    float speakerLevel;
    int32_t expected;
};

class SpeakerPathTest : public ContextTest, public ::testing::WithParamInterface<SpeakerCase> {};

TEST_P(SpeakerPathTest, HandsTruncatedLevelToHelperAndLeavesGain) {
    const SpeakerCase &c = GetParam();
    EnableAtLevel(context_, 37);
    context_->softwareGainApplied.store(1);
    SetGainEntry(context_, 37, 0.5f, c.speakerLevel);
    kivra_stub_set_ringtone_mode(1);

    // The sum is kept as it is: no gain.
    RunSamples(context_, kSaturatingSums);

    ASSERT_EQ(kivra_stub_call_count(), 2u);
    int function = 0;
    int32_t argument = 0;
    ASSERT_EQ(kivra_stub_call(0, &function, &argument), 0);
    EXPECT_EQ(function, KIVRA_STUB_IS_RINGTONE_MODE);
    ASSERT_EQ(kivra_stub_call(1, &function, &argument), 0);
    EXPECT_EQ(function, KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
    EXPECT_EQ(argument, c.expected);
    EXPECT_EQ(context_->softwareGainApplied.load(), 0);
    EXPECT_EQ(context_->lastLevel.load(), 37);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

// The float is cut toward zero, so -2.7f gives -2. A plain cast is undefined for NaN and for
// values outside int32_t, so the conversion has to handle them itself: NaN becomes 0 and the rest
// stop at the nearest limit. 2147483520.0f is 2^31 - 128, the largest float below 2^31, and must
// still convert exactly.
INSTANTIATE_TEST_SUITE_P(
    Levels, SpeakerPathTest,
    ::testing::Values(
        SpeakerCase{"Positive", 7.9f, 7}, SpeakerCase{"Negative", -2.7f, -2},
        SpeakerCase{"BelowOne", 0.99f, 0}, SpeakerCase{"Whole", 12.0f, 12},
        SpeakerCase{"NaN", kNaN, 0}, SpeakerCase{"LargestBelowLimit", 2147483520.0f, 2147483520},
        SpeakerCase{"TooLarge", 1e10f, INT32_MAX}, SpeakerCase{"TooSmall", -1e10f, INT32_MIN},
        SpeakerCase{"Infinite", kInf, INT32_MAX}, SpeakerCase{"MinusInfinite", -kInf, INT32_MIN}),
    [](const ::testing::TestParamInfo<SpeakerCase> &info) { return std::string(info.param.name); });

// ---- active instance, software gain ------------------------------------

struct GainCase {
    const char *name;
    float gain;
    int ringtoneMode;
    // Wins over ringtone mode: with both at 1 the samples are scaled and the helper gets no level.
    int force;
    std::vector<Sample> samples;
};

class SoftwareGainTest : public ContextTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(SoftwareGainTest, ScalesTheAccumulatedOutput) {
    const GainCase &c = GetParam();
    hushtone_test::PrepareSoftwareGain(context_, 44, c.gain, c.force, c.ringtoneMode);
    RunSamples(context_, c.samples);
    hushtone_test::ExpectSoftwareGainApplied(context_, 44);
}

// Results are cut toward zero and then held within 16 bits. With -2 from SumThenScale, -7 + 2 is
// -5 and half of it is -2.5. With gain 2, 16383 gives 32766 and still fits, while 16384 gives
// 32768 and is held at 32767. With gain -1, -32768 would become 32768 and is held too. NaN
// products give 0, which covers an infinite gain on a silent sample, since infinity times zero is
// NaN.
INSTANTIATE_TEST_SUITE_P(
    Gains, SoftwareGainTest,
    ::testing::Values(
        GainCase{
            "Half", 0.5f, 0, 0, {{0, 3, 1}, {0, -3, -1}, {0, 32767, 16383}, {0, -32768, -16384}}},
        GainCase{"SumThenScale",
                 0.5f,
                 0,
                 0,
                 {{20000, 20000, 16383}, {-20000, -20000, -16384}, {100, 50, 75}, {-7, 2, -2}}},
        GainCase{"ForcedInRingtoneMode", 0.5f, 1, 1, {{0, 3, 1}, {0, -32768, -16384}}},
        GainCase{"Unity", 1.0f, 0, 0, {{0, 12345, 12345}, {0, -32768, -32768}, {1, 32767, 32767}}},
        GainCase{"Zero", 0.0f, 0, 0, {{0, 12345, 0}, {-5, -32768, 0}}},
        GainCase{"NegativeZero", -0.0f, 0, 0, {{0, 12345, 0}, {0, -1, 0}}},
        GainCase{
            "TruncatesTowardZero", 0.3f, 0, 0, {{0, 10, 3}, {0, -10, -3}, {0, 3, 0}, {0, -3, 0}}},
        GainCase{"Double",
                 2.0f,
                 0,
                 0,
                 {{0, 20000, 32767},
                  {0, -20000, -32768},
                  {0, 100, 200},
                  {0, -16384, -32768},
                  {0, 16384, 32767},
                  {0, 16383, 32766}}},
        GainCase{"MinusOne", -1.0f, 0, 0, {{0, -32768, 32767}, {0, 32767, -32767}, {0, 5, -5}}},
        GainCase{"NaN", kNaN, 0, 0, {{0, 12345, 0}, {0, -32768, 0}, {100, 100, 0}}},
        GainCase{"Infinite", kInf, 0, 0, {{0, 1, 32767}, {0, -1, -32768}, {0, 0, 0}}},
        GainCase{"MinusInfinite", -kInf, 0, 0, {{0, 1, -32768}, {0, -1, 32767}, {0, 0, 0}}},
        GainCase{"Huge", 1e30f, 0, 0, {{0, 1, 32767}, {0, -32768, -32768}, {0, 0, 0}}},
        GainCase{"Denormal", 1.4e-45f, 0, 0, {{0, 32767, 0}, {0, -32768, 0}}}),
    [](const ::testing::TestParamInfo<GainCase> &info) { return std::string(info.param.name); });

// ---- levels outside the table -------------------------------------------

struct LevelCase {
    const char *name;
    int32_t level;
    // The table entry expected to serve the level; levels beyond either end use the entry at that
    // end.
    int index;
};

class LevelRangeTest : public ContextTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelRangeTest, UsesNearestEntryAndNothingOutsideTable) {
    const LevelCase &c = GetParam();
    GuardedGainTable guarded(context_);
    const std::vector<uint32_t> before = guarded.Bits();
    EnableAtLevel(context_, c.level);

    // Speaker helper path: the entry's speaker level is its index.
    kivra_stub_set_ringtone_mode(1);
    int16_t in[2] = {0, 0};
    int16_t out[2] = {0, 0};
    ASSERT_EQ(Process(context_, in, out, 1), 0);
    EXPECT_EQ(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), c.index);

    // Software path: 6400 times (index + 1) / 64.
    kivra_stub_set_ringtone_mode(0);
    int16_t in2[2] = {6400, -6400};
    int16_t out2[2] = {0, 0};
    ASSERT_EQ(Process(context_, in2, out2, 1), 0);
    EXPECT_EQ(out2[0], 100 * (c.index + 1));
    EXPECT_EQ(out2[1], -100 * (c.index + 1));

    EXPECT_EQ(context_->lastLevel.load(), c.level);
    EXPECT_EQ(guarded.Bits(), before);
}

// Min and Max show why a level must be clamped before it is turned into an index: with a positive
// lowest level, subtracting it from INT32_MIN first would overflow.
INSTANTIATE_TEST_SUITE_P(Levels, LevelRangeTest,
                         ::testing::Values(
                             LevelCase{.name = "Unset", .level = 0, .index = 0},
                             LevelCase{.name = "Below", .level = kLowestLevel - 1, .index = 0},
                             LevelCase{.name = "Lowest", .level = kLowestLevel, .index = 0},
                             LevelCase{.name = "Middle",
                                       .level = kMiddleLevel,
                                       .index = hushtone_test::IndexOfLevel(kMiddleLevel)},
                             LevelCase{.name = "Highest", .level = kHighestLevel, .index = kHighestIndex},
                             LevelCase{.name = "Above", .level = kHighestLevel + 1, .index = kHighestIndex},
                             LevelCase{.name = "Far", .level = 1000, .index = kHighestIndex},
                             LevelCase{.name = "Negative", .level = -5, .index = 0},
                             LevelCase{.name = "Min", .level = INT32_MIN, .index = 0},
                             LevelCase{.name = "Max", .level = INT32_MAX, .index = kHighestIndex}),
                         [](const ::testing::TestParamInfo<LevelCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- work buffer, in-place and allocation failure -----------------------

// The work buffer is there only for an input that trails its output, the
// layout whose copy it holds; it grows to the largest such buffer and is
// kept for every smaller one.
struct WorkBufferCase {
    const char *name;
    size_t inOffset;   // samples into one shared block
    size_t outOffset;
    bool needsCopy;
};

const WorkBufferCase kWorkBufferCases[] = {
    {"Separate", 0, 0, false},        // the input in a block of its own
    {"SameBuffer", 0, 0, false},      // in place
    {"InputAfterOutput", 2, 0, false},
    {"InputTrailsByOneFrame", 0, 2, true},
    {"InputTrailsByMost", 0, 400, true},
};

class WorkBufferTest : public ContextTest, public ::testing::WithParamInterface<WorkBufferCase> {};

TEST_P(WorkBufferTest, OnlyATrailingInputHasOneAndItOnlyGrows) {
    const WorkBufferCase &c = GetParam();
    const bool separate = std::string(c.name) == "Separate";
    EnableAtLevel(context_, kMiddleLevel);
    SetGainEntry(context_, kMiddleLevel, 1.0f, 0.0f);
    const size_t counts[] = {256, 512, 512, 256, 479, 480};
    const int32_t expectedFrames[] = {256, 512, 512, 512, 512, 512};
    const int16_t *kept = nullptr;
    for (size_t n = 0; n < 6; ++n) {
        const size_t frames = counts[n];
        std::vector<int16_t> block(2 * 512 + 2 * frames + 8, 1);
        std::vector<int16_t> own(2 * frames);
        int16_t *in = separate ? own.data() : block.data() + c.inOffset;
        int16_t *out = block.data() + c.outOffset;
        for (size_t i = 0; i < 2 * frames; ++i) in[i] = static_cast<int16_t>(i * 7 - 3000);
        const std::vector<int16_t> input(in, in + 2 * frames);
        const std::vector<int16_t> before(out, out + 2 * frames);
        ASSERT_EQ(Process(context_, in, out, frames), 0);
        for (size_t i = 0; i < 2 * frames; ++i) {
            // In place and input-after-output add an output sample that is
            // also an input sample: the kernels read each before writing it.
            ASSERT_EQ(out[i], static_cast<int16_t>(before[i] + input[i]))
                << "call " << n << " sample " << i;
        }
        if (!c.needsCopy) {
            EXPECT_EQ(context_->workBuffer, nullptr) << "call " << n;
            EXPECT_EQ(context_->workBufferFrames.load(), -1) << "call " << n;
            continue;
        }
        EXPECT_EQ(context_->workBufferFrames.load(), expectedFrames[n]) << "call " << n;
        ASSERT_NE(context_->workBuffer, nullptr);
        if (n >= 2) {
            EXPECT_EQ(context_->workBuffer, kept) << "call " << n << " reallocated";
        }
        kept = context_->workBuffer;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WorkBufferTest, ::testing::ValuesIn(kWorkBufferCases),
                         [](const ::testing::TestParamInfo<WorkBufferCase> &info) {
                             return std::string(info.param.name);
                         });

struct InPlaceCase {
    const char *name;
    int state;
    float gain;
    std::vector<std::pair<int16_t, int16_t>> samples;  // before, after
    int32_t status;
};

class InPlaceTest : public ContextTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceTest, SameBufferForInputAndOutput) {
    const InPlaceCase &c = GetParam();
    if (c.state == android::HUSHTONE_STATE_ACTIVE) EnableAtLevel(context_, kLowestLevel);
    SetGainEntry(context_, kLowestLevel, c.gain, 0.0f);
    std::vector<int16_t> buffer;
    for (const auto &s : c.samples) buffer.push_back(s.first);
    ASSERT_EQ(Process(context_, buffer.data(), buffer.data(), buffer.size() / 2), c.status);
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(buffer[i], c.samples[i].second) << i;
}

INSTANTIATE_TEST_SUITE_P(
    States, InPlaceTest,
    ::testing::Values(InPlaceCase{"Inactive",
                                  android::HUSHTONE_STATE_INITIALIZED,
                                  0.5f,
                                  {{1000, 2000}, {-1000, -2000}, {20000, 32767}, {-20000, -32768}},
                                  kNoData},
                      InPlaceCase{
                          "Active",
                          android::HUSHTONE_STATE_ACTIVE,
                          0.5f,
                          {{1000, 1000}, {-1000, -1000}, {20000, 16383}, {-20000, -16384}},
                          0}),
    [](const ::testing::TestParamInfo<InPlaceCase> &info) { return std::string(info.param.name); });

// On a 32-bit target a frame count just below the size limit asks for
// almost 4 GiB, which the allocator cannot give. The input trails the output
// by one frame, the layout that needs the work buffer; the buffer of the
// earlier, smaller count is kept.
TEST_F(ContextTest, FailedWorkBufferAllocationLeavesOutputAlone) {
    if (sizeof(size_t) != 4) GTEST_SKIP() << "needs a 32-bit address space";
    EnableAtLevel(context_, kMiddleLevel);
    int16_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int16_t *in = block;
    int16_t *out = block + 2;
    ASSERT_EQ(Process(context_, in, out, 4), 0);
    const int16_t *kept = context_->workBuffer;
    ASSERT_NE(kept, nullptr);
    context_->lastLevel.store(33);
    context_->softwareGainApplied.store(0);
    const std::vector<int16_t> before(block, block + 10);
    hushtone_test::ClearLogLines();
    kivra_stub_reset();

    EXPECT_EQ(Process(context_, in, out, 0x3FFFFFFF), -12);
    EXPECT_EQ(std::vector<int16_t>(block, block + 10), before);
    EXPECT_EQ(context_->workBuffer, kept);
    EXPECT_EQ(context_->workBufferFrames, 4);
    EXPECT_EQ(context_->lastLevel.load(), 33);
    EXPECT_EQ(context_->softwareGainApplied.load(), 0);
    EXPECT_EQ(context_->processCalls.load(), 0u);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_EQ(hushtone_test::CountLogLines("EffectHushtone",
                                           "HUSHTONE_ERROR : Could not allocate workBuffer", 6),
              1u);

    // The next call of the count it holds works, without allocating.
    ASSERT_EQ(Process(context_, in, out, 4), 0);
    EXPECT_EQ(context_->workBuffer, kept);
    EXPECT_EQ(out[7], static_cast<int16_t>(before[7] + before[9]));
}

}  // namespace
