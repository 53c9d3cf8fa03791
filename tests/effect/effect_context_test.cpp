#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"
#include "tests/effect/context_fixture.h"
#include "tests/support/level_range.h"
#include "tests/support/param_snapshot.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::ContextTest;
using hushtone_test::FloatBits;
using hushtone_test::GuardedGainTable;

effect_config_t DefaultConfig() {
    effect_config_t config;
    // Zeroing comes first because callers compare the whole struct with memcmp: padding and the
    // fields not set below must have known bytes.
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
    EXPECT_EQ(context_->handover.levelReady.load(), 0);
    EXPECT_EQ(context_->handover.level.load(), 0);
    EXPECT_EQ(context_->workBufferFrames, -1);
    EXPECT_EQ(context_->workBuffer, nullptr);
    EXPECT_TRUE(level_handover_ring_beginning(&context_->handover));
    EXPECT_EQ(context_->forceSoftwareGain.load(), 0);
    EXPECT_EQ(context_->audioLatency.load(), 0);
    EXPECT_EQ(context_->lastLevel.load(), 0);
    EXPECT_EQ(context_->softwareGainApplied.load(), 0);
    EXPECT_EQ(context_->processCalls.load(), 0u);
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

// A new instance holds every one-word setting at its row's initial value.
TEST_F(ContextTest, SettingsStartAtTheirRowsInitialValue) {
    const hushtone_test::ParamSnapshot s = hushtone_test::ParamSnapshot::Of(context_);
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        if (param.set == nullptr || param.size != sizeof(int32_t)) continue;
        for (int32_t id : hushtone_test::IdsOf(param)) EXPECT_EQ(s.Word(id), param.initial) << param.name;
    }
}

// Every row can be read; only a row that can be set has a range or a
// storage rule of its own.
TEST(ParamRowTest, RangesAndFlagsBelongToSettings) {
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        SCOPED_TRACE(param.name);
        EXPECT_NE(param.get, nullptr);
        if (param.set != nullptr) continue;
        EXPECT_EQ(param.minValue, INT32_MIN);
        EXPECT_EQ(param.maxValue, INT32_MAX);
        EXPECT_FALSE(param.hasAlsoValue);
        EXPECT_EQ(param.store, android::HushtoneParamStore::AsGiven);
    }
}

// What a row takes: a one-word value within its range, both ends included,
// or the one value it also takes; a row without a range every word; a
// two-word value whole.
TEST(ParamRowTest, AcceptsTheValuesOfItsRange) {
    constexpr android::HushtoneParam ranged = android::hushtone_param("Ranged", 100).accepting(-5, 7);
    constexpr android::HushtoneParam open = android::hushtone_param("Open", 101);
    constexpr android::HushtoneParam twoWords = android::hushtone_param("TwoWords", 102).of_size(8);
    constexpr android::HushtoneParam offOrRange =
        android::hushtone_param("OffOrRange", 103).accepting(1000, 60000).also_accepting(0);
    const struct {
        const android::HushtoneParam &row;
        int32_t value;
        bool accepted;
    } cases[] = {
        {ranged, INT32_MIN, false}, {ranged, -6, false},       {ranged, -5, true},
        {ranged, 0, true},          {ranged, 7, true},         {ranged, 8, false},
        {ranged, INT32_MAX, false}, {open, INT32_MIN, true},   {open, INT32_MAX, true},
        {twoWords, INT32_MIN, true}, {twoWords, INT32_MAX, true},
        {offOrRange, -1, false},    {offOrRange, 0, true},     {offOrRange, 1, false},
        {offOrRange, 999, false},   {offOrRange, 1000, true},  {offOrRange, 60000, true},
        {offOrRange, 60001, false},
    };
    for (const auto &c : cases) {
        // The value at an odd address, as a command may carry it.
        uint8_t bytes[1 + 2 * sizeof(int32_t)] = {};
        memcpy(bytes + 1, &c.value, sizeof(c.value));
        EXPECT_EQ(android::parameter_accepts(c.row, bytes + 1), c.accepted) << c.row.name << " " << c.value;
    }
}

TEST_F(ContextTest, GetConfigCopiesBothHalves) {
    effect_config_t reported;
    // Fills the target with a pattern that is not zero, so a byte the call fails to write makes
    // the memcmp below fail.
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

// What a parameter may change, read whole: every parameter, the level and
// its hand-over, the state, and the guards around the gain table.
struct Snapshot {
    hushtone_test::ParamSnapshot params;
    int32_t level;
    int levelReady;
    int state;
    // Kept as integer words: as floats, a guard holding NaN would differ from itself and a change
    // of zero's sign would go unseen.
    std::vector<uint32_t> guards;

    bool operator==(const Snapshot &o) const {
        return params == o.params && level == o.level &&
               levelReady == o.levelReady && state == o.state && guards == o.guards;
    }
};

Snapshot Take(const EffectHushtoneContext *c, const GuardedGainTable &t) {
    return Snapshot{hushtone_test::ParamSnapshot::Of(c), c->handover.level.load(),
                    c->handover.levelReady.load(), c->state.load(), t.GuardBits()};
}

constexpr int32_t kNothingChanged = INT32_MIN;  // no parameter has this id

struct SetCase {
    std::string name;
    int32_t id;
    // Cases for one-word parameters leave the second word 0; the gain row uses both, gain first
    // and speaker level second.
    uint32_t value[2];  // raw bits as they arrive in the command
    int status;
    int32_t changedId;                   // the parameter whose value changes, or kNothingChanged
    // Holds as many words as the parameter has: one for the flag and the latency, two for a gain
    // entry, none when the id is refused.
    hushtone_test::ParamWords stored;  // its value words afterwards
};

class SetParameterTest : public ContextTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetParameterTest, WritesOnlyWhatTheIdNames) {
    const SetCase &c = GetParam();
    GuardedGainTable guarded(context_);
    // Start from the opposite flag so that a write shows.
    const bool setsForce = c.changedId == android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN;
    context_->forceSoftwareGain.store(setsForce && c.stored == hushtone_test::ParamWords{1u} ? 0 : 1);
    context_->audioLatency.store(99);
    context_->lastLevel.store(33);
    context_->softwareGainApplied.store(1);

    Snapshot expected = Take(context_, guarded);
    if (c.changedId != kNothingChanged) expected.params.Set(c.changedId, c.stored);

    // Id and value at odd addresses, as command data may place them.
    alignas(8) uint8_t data[24];
    memcpy(data + 1, &c.id, sizeof(c.id));
    memcpy(data + 7, c.value, sizeof(c.value));
    EXPECT_EQ(android::EffectHushtone_setParameter(context_, data + 1, data + 7), c.status);

    const Snapshot after = Take(context_, guarded);
    EXPECT_TRUE(after == expected) << after.params.DifferencesFrom(expected.params);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

constexpr uint32_t kHalf = 0x3F000000u;   // 0.5f
constexpr uint32_t kSeven = 0x40E00000u;  // 7.0f

// An id as a test name takes it: "7", "Minus3".
std::string IdName(int32_t id) {
    // Widened first because -INT32_MIN does not fit in int32_t. The sign is spelled out because
    // gtest accepts only letters, digits and underscores in a parameter name.
    const int64_t wide = id;
    return wide < 0 ? "Minus" + std::to_string(-wide) : std::to_string(wide);
}

// The cases written out, then every level the table's gain row is tried at,
// every report refused and every id next to the table's rows refused.
std::vector<SetCase> SetCases() {
    using hushtone_test::kLowestLevel;
    const int32_t force = android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN;
    const int32_t latency = android::HUSHTONE_PARAM_AUDIO_LATENCY;
    // Names must be unique within the suite, or gtest stops at registration. The prefixes Level,
    // ReadOnly and Id keep the generated names below apart from these.
    std::vector<SetCase> cases = {
        // Taken as float bits: int 1 is a tiny denormal, a signalling NaN stays one.
        {.name = "GainBitsKept",
         .id = kLowestLevel + 1,
         .value = {1u, 0x7FA00001u},
         .status = 0,
         .changedId = kLowestLevel + 1,
         .stored = {1u, 0x7FA00001u}},
        {.name = "ForceOne", .id = force, .value = {1u, 0u}, .status = 0, .changedId = force, .stored = {1u}},
        {.name = "ForceTwo", .id = force, .value = {2u, 0u}, .status = 0, .changedId = force, .stored = {0u}},
        {.name = "ForceZero", .id = force, .value = {0u, 0u}, .status = 0, .changedId = force, .stored = {0u}},
        {.name = "ForceHighBits",
         .id = force,
         .value = {0x101u, 0u},
         .status = 0,
         .changedId = force,
         .stored = {0u}},
        {.name = "Latency",
         .id = latency,
         .value = {1234u, 0u},
         .status = 0,
         .changedId = latency,
         .stored = {1234u}},
        {.name = "NegativeLatency",
         .id = latency,
         .value = {0xFFFFFFFBu, 0u},
         .status = 0,
         .changedId = latency,
         .stored = {0xFFFFFFFBu}},
        {.name = "IdMinus100", .id = -100, .value = {1u, 1u}, .status = -1, .changedId = kNothingChanged, .stored = {}},
    };
    // Walks the library's own parameter table, where a null `set` marks a report that cannot be
    // written. A settable parameter outside the level range gets no case from this loop, so a new
    // one needs its cases written out above, as the flag and the latency have.
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        for (int32_t id : hushtone_test::IdsOf(param)) {
            if (param.set == nullptr) {
                cases.push_back({.name = std::string("ReadOnly") + param.name + IdName(id),
                                 .id = id,
                                 .value = {kHalf, kSeven},
                                 .status = -1,
                                 .changedId = kNothingChanged,
                                 .stored = {}});
            } else if (id >= kLowestLevel && id <= hushtone_test::kHighestLevel) {
                // The gain row: gain and speaker level as they came.
                cases.push_back({.name = "Level" + IdName(id),
                                 .id = id,
                                 .value = {kHalf, kSeven},
                                 .status = 0,
                                 .changedId = id,
                                 .stored = {kHalf, kSeven}});
            }
        }
    }
    // These ids must not include -100: "Id" + IdName(-100) gives "IdMinus100", a name already used
    // above.
    for (int32_t id : hushtone_test::IdsNamingNothing()) {
        cases.push_back({.name = "Id" + IdName(id),
                         .id = id,
                         .value = {kHalf, kSeven},
                         .status = -1,
                         .changedId = kNothingChanged,
                         .stored = {}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ids, SetParameterTest, ::testing::ValuesIn(SetCases()),
                         [](const ::testing::TestParamInfo<SetCase> &info) { return info.param.name; });

// `size` is the room the caller offers and `sizeAfter` what the call reports back. Offering 8
// gives 4, the size of one word; offering 3 is refused with -22 and the size stays 3. `written` is
// separate from `status` because an unknown id succeeds without touching the value.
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
    context_->lastLevel.store(37);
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

// The context's getter answers the reports only: for the ids of every
// parameter that can be set it gives the size of one word and leaves the
// value alone, as for an id that names nothing.
TEST_F(ContextTest, GetParameterLeavesTheSettingsValueAlone) {
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        if (param.set == nullptr) continue;
        for (int32_t id : hushtone_test::IdsOf(param)) {
            SCOPED_TRACE(std::string(param.name) + " id " + std::to_string(id));
            // Offers room for both words of a gain entry, so the 4 reported afterwards is the
            // call's own answer and not the offered size left standing.
            uint32_t size = 8;
            uint32_t value[2] = {0x5A5A5A5Au, 0x5A5A5A5Au};
            EXPECT_EQ(android::EffectHushtone_getParameter(context_, &id, &size, value), 0);
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(value[0], 0x5A5A5A5Au);
            EXPECT_EQ(value[1], 0x5A5A5A5Au);
        }
    }
}

TEST_F(ContextTest, SetVolumeWritesUnityIntoBothWords) {
    alignas(8) uint8_t reply[16];
    memset(reply, 0xEE, sizeof(reply));
    // The two words land in bytes 1 to 8, which leaves byte 0 and bytes 9 to 15 as guards on
    // either side.
    android::EffectHushtone_setVolume(context_, reinterpret_cast<uint32_t *>(reply + 1));
    uint32_t words[2];
    memcpy(words, reply + 1, sizeof(words));
    // 0x1000000 is 1 << 24, which is 1.0 in the 8.24 fixed-point format Android uses for effect
    // volumes.
    EXPECT_EQ(words[0], 0x1000000u);
    EXPECT_EQ(words[1], 0x1000000u);
    EXPECT_EQ(reply[0], 0xEE);
    for (size_t i = 9; i < sizeof(reply); ++i) EXPECT_EQ(reply[i], 0xEE) << "byte " << i;
}

}  // namespace
