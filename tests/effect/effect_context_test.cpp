#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "effect/EffectHushtone.h"
#include "tests/effect/context_fixture.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::ContextTest;
using hushtone_test::FloatBits;
using hushtone_test::GuardedGainTable;

effect_config_t DefaultConfig() {
    effect_config_t config;
    memset(&config, 0, sizeof(config));
    for (buffer_config_t *half : {&config.inputCfg, &config.outputCfg}) {
        half->samplingRate = 48000;
        half->channels = AUDIO_CHANNEL_OUT_STEREO;
        half->format = AUDIO_FORMAT_PCM_16_BIT;
        half->mask = EFFECT_CONFIG_ALL;
    }
    config.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    config.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_ACCUMULATE;
    return config;
}

TEST_F(ContextTest, StartsWithDefinedValues) {
    EXPECT_EQ(context_->handover.estimateReady.load(), 0);
    EXPECT_EQ(context_->handover.noiseEstimate.load(), 0);
    EXPECT_EQ(context_->workBufferFrames, -1);
    EXPECT_EQ(context_->workBuffer, nullptr);
    EXPECT_EQ(context_->handover.estimateWaitDone, 0);
    EXPECT_EQ(context_->forceSoftwareGain.load(), 0);
    EXPECT_EQ(context_->audioLatency.load(), 0);
    EXPECT_EQ(context_->lastEstimate.load(), 0);
    EXPECT_EQ(context_->softwareGainApplied.load(), 0);
    EXPECT_EQ(context_->activeProcessCalls.load(), 0);
    EXPECT_EQ(context_->sessionId, 7);
    ASSERT_NE(context_->gainTable, nullptr);
    for (int i = 0; i < android::HUSHTONE_GAIN_TABLE_SIZE; ++i) {
        EXPECT_EQ(context_->gainTable[i].gain.load(), 1.0f) << "entry " << i;
        EXPECT_EQ(FloatBits(context_->gainTable[i].speakerLevel.load()), 0u) << "entry " << i;
    }
    // Whole configuration, padding and buffer fields included.
    effect_config_t expected = DefaultConfig();
    EXPECT_EQ(memcmp(&context_->config, &expected, sizeof(expected)), 0);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

TEST_F(ContextTest, GetConfigCopiesBothHalves) {
    effect_config_t reported;
    memset(&reported, 0x5A, sizeof(reported));
    android::EffectHushtone_getConfig(context_, &reported);
    effect_config_t expected = DefaultConfig();
    EXPECT_EQ(memcmp(&reported, &expected, sizeof(expected)), 0);
    EXPECT_EQ(reported.inputCfg.samplingRate, 48000u);
    EXPECT_EQ(reported.outputCfg.channels, AUDIO_CHANNEL_OUT_STEREO);
    EXPECT_EQ(reported.inputCfg.accessMode, EFFECT_BUFFER_ACCESS_READ);
    EXPECT_EQ(reported.outputCfg.accessMode, EFFECT_BUFFER_ACCESS_ACCUMULATE);
    EXPECT_EQ(reported.inputCfg.mask, EFFECT_CONFIG_ALL);
    EXPECT_EQ(reported.outputCfg.buffer.raw, nullptr);
    EXPECT_EQ(reported.outputCfg.bufferProvider.getBuffer, nullptr);
}

// What a parameter may change, read whole; the gain table with its guards.
struct Snapshot {
    int forceSoftwareGain;
    int32_t audioLatency;
    int32_t lastEstimate;
    int32_t softwareGainApplied;
    int32_t noiseEstimate;
    int estimateReady;
    int state;
    std::vector<uint32_t> table;

    bool operator==(const Snapshot &o) const {
        return forceSoftwareGain == o.forceSoftwareGain && audioLatency == o.audioLatency &&
               lastEstimate == o.lastEstimate && softwareGainApplied == o.softwareGainApplied &&
               noiseEstimate == o.noiseEstimate && estimateReady == o.estimateReady &&
               state == o.state && table == o.table;
    }
};

Snapshot Take(const EffectHushtoneContext *c, const GuardedGainTable &t) {
    return Snapshot{c->forceSoftwareGain.load(),
                    c->audioLatency.load(),
                    c->lastEstimate.load(),
                    c->softwareGainApplied.load(),
                    c->handover.noiseEstimate.load(),
                    c->handover.estimateReady.load(),
                    c->state.load(),
                    t.Bits()};
}

constexpr int kNoEntry = -1;
constexpr int kUnchanged = -1;

struct SetCase {
    const char *name;
    int32_t id;
    uint32_t value[2];  // raw bits as they arrive in the command
    int status;
    int entry;         // gain table index written, or kNoEntry
    int force;         // resulting forceSoftwareGain, or kUnchanged
    bool setsLatency;  // audioLatency becomes value[0]
};

class SetParameterTest : public ContextTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetParameterTest, WritesOnlyWhatTheIdNames) {
    const SetCase &c = GetParam();
    GuardedGainTable guarded(context_);
    // Start from the opposite flag so that a write shows.
    context_->forceSoftwareGain.store(c.force == 1 ? 0 : 1);
    context_->audioLatency.store(99);
    context_->lastEstimate.store(33);
    context_->softwareGainApplied.store(1);

    Snapshot expected = Take(context_, guarded);
    if (c.entry != kNoEntry) {
        expected.table[2 * (c.entry + 1)] = c.value[0];
        expected.table[2 * (c.entry + 1) + 1] = c.value[1];
    }
    if (c.force != kUnchanged) expected.forceSoftwareGain = c.force;
    if (c.setsLatency) expected.audioLatency = static_cast<int32_t>(c.value[0]);

    // Id and value at odd addresses, as command data may place them.
    alignas(8) uint8_t data[24];
    memcpy(data + 1, &c.id, sizeof(c.id));
    memcpy(data + 7, c.value, sizeof(c.value));
    EXPECT_EQ(android::EffectHushtone_setParameter(context_, data + 1, data + 7), c.status);

    EXPECT_TRUE(Take(context_, guarded) == expected);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

constexpr uint32_t kHalf = 0x3F000000u;   // 0.5f
constexpr uint32_t kSeven = 0x40E00000u;  // 7.0f

INSTANTIATE_TEST_SUITE_P(
    Ids, SetParameterTest,
    ::testing::Values(
        SetCase{"Level20", 20, {kHalf, kSeven}, 0, 0, kUnchanged, false},
        SetCase{"Level35", 35, {kHalf, kSeven}, 0, 15, kUnchanged, false},
        SetCase{"Level50", 50, {kSeven, kHalf}, 0, 30, kUnchanged, false},
        // Taken as float bits: int 1 is a tiny denormal, a signalling NaN stays one.
        SetCase{"GainBitsKept", 21, {1u, 0x7FA00001u}, 0, 1, kUnchanged, false},
        SetCase{"ForceOne", -1, {1u, 0u}, 0, kNoEntry, 1, false},
        SetCase{"ForceTwo", -1, {2u, 0u}, 0, kNoEntry, 0, false},
        SetCase{"ForceZero", -1, {0u, 0u}, 0, kNoEntry, 0, false},
        SetCase{"ForceHighBits", -1, {0x101u, 0u}, 0, kNoEntry, 0, false},
        SetCase{"Latency", -2, {1234u, 0u}, 0, kNoEntry, kUnchanged, true},
        SetCase{"NegativeLatency", -2, {0xFFFFFFFBu, 0u}, 0, kNoEntry, kUnchanged, true},
        SetCase{"Id0", 0, {kHalf, kSeven}, -1, kNoEntry, kUnchanged, false},
        SetCase{"IdMinus3", -3, {1u, 1u}, -1, kNoEntry, kUnchanged, false},
        SetCase{"IdMinus100", -100, {1u, 1u}, -1, kNoEntry, kUnchanged, false},
        SetCase{"IdMin", INT32_MIN, {1u, 1u}, -1, kNoEntry, kUnchanged, false},
        SetCase{"Id1", 1, {kHalf, kSeven}, -1, kNoEntry, kUnchanged, false},
        SetCase{"Id19", 19, {kHalf, kSeven}, -1, kNoEntry, kUnchanged, false},
        SetCase{"Id51", 51, {kHalf, kSeven}, -1, kNoEntry, kUnchanged, false},
        SetCase{"IdMax", INT32_MAX, {kHalf, kSeven}, -1, kNoEntry, kUnchanged, false}),
    [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.name); });

struct GetCase {
    const char *name;
    int32_t id;
    uint32_t size;
    int status;
    uint32_t sizeAfter;
    bool written;
    int32_t value;
};

class GetParameterTest : public ContextTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetParameterTest, ReportsSizeAndValue) {
    const GetCase &c = GetParam();
    context_->lastEstimate.store(37);
    context_->softwareGainApplied.store(1);
    const uint32_t kUntouched = 0x5A5A5A5Au;

    alignas(8) uint8_t data[32];
    memset(data, 0x5A, sizeof(data));
    memcpy(data + 1, &c.id, sizeof(c.id));
    memcpy(data + 6, &c.size, sizeof(c.size));
    EXPECT_EQ(android::EffectHushtone_getParameter(
                  context_, data + 1, reinterpret_cast<uint32_t *>(data + 6), data + 11),
              c.status);
    uint32_t size;
    memcpy(&size, data + 6, sizeof(size));
    EXPECT_EQ(size, c.sizeAfter);
    uint32_t value;
    memcpy(&value, data + 11, sizeof(value));
    EXPECT_EQ(value, c.written ? static_cast<uint32_t>(c.value) : kUntouched);
    // Nothing beyond the four value bytes.
    for (size_t i = 15; i < sizeof(data); ++i) EXPECT_EQ(data[i], 0x5A) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, GetParameterTest,
                         ::testing::Values(GetCase{"LastEstimate", 0, 4, 0, 4, true, 37},
                                           GetCase{"LastEstimateLargeSize", 0, 8, 0, 4, true, 37},
                                           GetCase{"SoftwareGainApplied", 1, 4, 0, 4, true, 1},
                                           GetCase{"OtherIdLeavesValue", 7, 4, 0, 4, false, 0},
                                           GetCase{"SizeThree", 0, 3, -22, 3, false, 0},
                                           GetCase{"SizeZero", 1, 0, -22, 0, false, 0}),
                         [](const ::testing::TestParamInfo<GetCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ContextTest, SetVolumeWritesUnityIntoBothWords) {
    alignas(8) uint8_t reply[16];
    memset(reply, 0xEE, sizeof(reply));
    android::EffectHushtone_setVolume(context_, reinterpret_cast<uint32_t *>(reply + 1));
    uint32_t words[2];
    memcpy(words, reply + 1, sizeof(words));
    EXPECT_EQ(words[0], 0x1000000u);
    EXPECT_EQ(words[1], 0x1000000u);
    EXPECT_EQ(reply[0], 0xEE);
    for (size_t i = 9; i < sizeof(reply); ++i) EXPECT_EQ(reply[i], 0xEE) << "byte " << i;
}

}  // namespace
