// The command handler, driven through the interface table as the framework
// does. No daemon listens: enabling still works, the link just cannot
// connect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/command/effect_commands.h"
#include "tests/support/level_range.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_snapshot.h"
#include "tests/support/test_env.h"

namespace {

using android::EffectHushtoneContext;
using namespace hushtone_test;

const char kTag[] = "EffectHushtone";
// Logged for a command of the wrong size, for an unusable reply and for a gain entry given one
// word.
const char kSetParamError[] =
    "HUSHTONE_ERROR : Effect_command cmdCode Case: EFFECT_CMD_SET_PARAM: ERROR";
// Logged when the sizes are right but the psize word in the header is not 4.
const char kPsizeError[] =
    "HUSHTONE_ERROR : Effect_command cmdCode Case: EFFECT_CMD_SET_PARAM: ERROR, psize is not "
    "sizeof(int32_t)";
// GET_CONFIG wants a reply of exactly this size; one byte less or more is refused, as the rows in
// ShapeCases show.
const uint32_t kConfigSize = sizeof(effect_config_t);

using Params = ParamSnapshot;

void ExpectSameParams(const Params &expected, const Params &actual) {
    // Compares whole snapshots, so a command that touched a parameter it was not sent for fails
    // too, and the message lists what differs.
    EXPECT_TRUE(actual == expected) << actual.DifferencesFrom(expected);
}

// The fixture's known gain table entries: gain 100 + index, speaker level
// 200 + index.
float GainOfLevel(int32_t level) { return 100.0f + IndexOfLevel(level); }
// Each level has its own pair, for example 103 and 203 at index 3. A value stored at a
// neighbouring level, or in the wrong half of an entry, therefore shows.
float SpeakerLevelOfLevel(int32_t level) { return 200.0f + IndexOfLevel(level); }

// Gives each test a new instance with known parameters and empty records of helper calls and log
// lines. Tests reach it in two ways: commands go through the handle, while context() reads or
// plants state directly.
class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the instance exists, so that any connect it makes goes to a path in this
        // test's own directory where nothing listens.
        connect_redirect_set_path(dir_.file("nobody-listens").c_str());
        // If this fails, googletest skips the test body but still runs TearDown, which then
        // releases whatever handle_ holds.
        ASSERT_EQ(EffectCreate(&kImplementationUuid, 7, 3, &handle_), 0);
        // Known parameter values, so that a test sees what a command changed.
        for (int32_t level = kLowestLevel; level <= kHighestLevel; ++level) {
            // Stored straight into the instance, so the starting values do not depend on the
            // set-parameter command under test.
            EntryOf(level).gain.store(GainOfLevel(level));
            EntryOf(level).speakerLevel.store(SpeakerLevelOfLevel(level));
        }
        context()->forceSoftwareGain.store(0);
        // Other tables rely on these numbers: 11 is the latency expected in GetParamCases and in
        // the enable sequences, and 2500 is the FollowRoom value in GetParamCases. Change them
        // together.
        context()->audioLatency.store(11);
        context()->followRoomMs.store(2500);
        // The records are emptied last, so that nothing done by the creation or by this setup
        // counts towards a test.
        kivra_stub_reset();
        ClearLogLines();
    }
    // Release must succeed from whatever state the test left, including active, as after the
    // sequences that end with an enable.
    void TearDown() override { EXPECT_EQ(EffectRelease(handle_), 0); }

    // The handle is the address of the context itself. This holds as long as the interface
    // pointer, which callers reach by dereferencing the handle, comes first in the context.
    EffectHushtoneContext *context() { return reinterpret_cast<EffectHushtoneContext *>(handle_); }
    android::HushtoneGainEntry &EntryOf(int32_t level) {
        // A level is a parameter id and not an index, so it has to be converted before the table
        // is used.
        return context()->gainTable[IndexOfLevel(level)];
    }

    uint8_t state() { return context()->state.load(); }

    // No daemon listens: the link's thread gives the default level as soon
    // as its connect has failed, after the enable has returned.
    bool EnableSettled() {
        // Polls the flag that the link's thread sets. Callers assert the result, since a test that
        // went on earlier would race with that thread.
        return WaitFor([&] { return context()->handover.levelReady.load() == 1; });
    }

    // Starts from the initialized state that SetUp leaves, so only the active state needs a
    // command; it does not lead from active back to initialized. A failed ASSERT in here leaves
    // this function but not the test that called it.
    void GoTo(uint8_t wanted) {
        if (wanted == android::HUSHTONE_STATE_ACTIVE) {
            ASSERT_EQ(SendWithStatusReply(handle_, Enable()), 0);
            ASSERT_TRUE(EnableSettled());
        }
        ASSERT_EQ(state(), wanted);
        // Enabling calls the speaker helper and logs a line. Both records are cleared so that the
        // test counts just what its own command causes.
        kivra_stub_reset();
        ClearLogLines();
    }

    // Copies the stub's record into pairs of function and argument in call order, so a sequence
    // can be compared with one EXPECT_EQ.
    std::vector<std::pair<int, int32_t>> HelperCalls() {
        std::vector<std::pair<int, int32_t>> calls;
        for (size_t i = 0; i < kivra_stub_call_count(); ++i) {
            int f = 0;
            int32_t arg = 0;
            kivra_stub_call(i, &f, &arg);
            calls.emplace_back(f, arg);
        }
        return calls;
    }

    // Lives until the fixture object is destroyed, which is after TearDown has released the
    // instance.
    TempDir dir_;
    effect_handle_t handle_ = nullptr;
};

// ---- Every command code, in both states -------------------------------------

enum class ReplyKind { Untouched, ZeroStatus, UnityVolume, DefaultConfig, LastEstimate };

// One command with its expected answer in each of the two states. CommandCodeTest runs every row
// twice, so a row needs both results even where they are equal.
struct CodeCase {
    const char *name;
    EffectCommand command;
    ReplyOffer offer;
    // Results are negative errno values: -22 is EINVAL, for a command that is refused, and -38 is
    // ENOSYS, for an enable when already active or a disable when not active.
    int32_t resultInitialized;
    int32_t resultActive;
    ReplyKind replyInitialized;
    ReplyKind replyActive;
    bool invalid;  // refused with the invalid-command warning
};

// A configuration that differs from the default in rates, channels and access mode. Mono and a
// written output would be refused if they were named, so its acceptance shows that the masks are
// obeyed.
std::vector<uint8_t> OtherConfigBytes() {
    effect_config_t config;
    // Zeroing the whole struct also sets both masks to 0 and gives the padding bytes a defined
    // value before they are copied out.
    memset(&config, 0, sizeof(config));
    config.inputCfg.samplingRate = 44100;
    config.outputCfg.samplingRate = 8000;
    config.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    config.inputCfg.channels = 1;
    std::vector<uint8_t> bytes(sizeof(config));
    memcpy(bytes.data(), &config, sizeof(config));
    return bytes;
}

// The configuration GET_CONFIG reports: the default (48 kHz stereo 16-bit,
// input read, output accumulated, every field named, no buffer or provider)
// with the format and rates that an accepted SET_CONFIG kept.
void ExpectConfig(const std::vector<uint8_t> &reply, uint8_t format = AUDIO_FORMAT_PCM_16_BIT,
                  uint32_t inputRate = 48000, uint32_t outputRate = 48000) {
    // The size is checked before the copy below, which would otherwise read past a short reply.
    ASSERT_EQ(reply.size(), sizeof(effect_config_t));
    effect_config_t c;
    // Copied out instead of cast, because the bytes of a vector need not be aligned for the
    // struct.
    memcpy(&c, reply.data(), sizeof(c));
    const buffer_config_t *halves[] = {&c.inputCfg, &c.outputCfg};
    const uint32_t rates[] = {inputRate, outputRate};
    for (int i = 0; i < 2; ++i) {
        // Both halves go through the same checks, so the trace is what tells them apart in a
        // failure.
        SCOPED_TRACE(i == 0 ? "inputCfg" : "outputCfg");
        EXPECT_EQ(halves[i]->samplingRate, rates[i]);
        EXPECT_EQ(halves[i]->channels, AUDIO_CHANNEL_OUT_STEREO);
        EXPECT_EQ(halves[i]->format, format);
        EXPECT_EQ(halves[i]->mask, EFFECT_CONFIG_ALL);
        // Buffer and provider are expected empty even when the accepted configuration named a
        // buffer; GET_CONFIG reports just the format and rates of it.
        EXPECT_EQ(halves[i]->buffer.frameCount, 0u);
        EXPECT_EQ(halves[i]->buffer.raw, nullptr);
        EXPECT_EQ(halves[i]->bufferProvider.getBuffer, nullptr);
        EXPECT_EQ(halves[i]->bufferProvider.releaseBuffer, nullptr);
        EXPECT_EQ(halves[i]->bufferProvider.cookie, nullptr);
    }
    // The access mode is the one field whose expected value differs between the halves, so it is
    // checked outside the loop.
    EXPECT_EQ(c.inputCfg.accessMode, EFFECT_BUFFER_ACCESS_READ);
    EXPECT_EQ(c.outputCfg.accessMode, EFFECT_BUFFER_ACCESS_ACCUMULATE);
}

// Used where no set-configuration was accepted, or where an accepted one named no field.
void ExpectDefaultConfig(const std::vector<uint8_t> &reply) { ExpectConfig(reply); }

// Translates the reply kind of a table row into checks on the bytes that came back.
void ExpectReply(ReplyKind kind, const CommandResult &r) {
    switch (kind) {
        case ReplyKind::Untouched:
            EXPECT_TRUE(ReplyUntouched(r));
            break;
        case ReplyKind::ZeroStatus:
            EXPECT_EQ(ReplyWord(r), 0);
            break;
        case ReplyKind::UnityVolume:
            // 0x1000000 is 1 << 24, which is 1.0 in the 8.24 fixed point the platform uses for
            // volumes. There is one word for each of two channels.
            EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 0)), 0x1000000u);
            EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 1)), 0x1000000u);
            break;
        case ReplyKind::DefaultConfig:
            ExpectDefaultConfig(r.reply);
            break;
        case ReplyKind::LastEstimate:  // status 0, psize 4, vsize 4, id 0, level 0
            // The level is 0 in the active state as well: enabling hands over a default level of
            // 50, but the last estimate is a separate value and stays as it was.
            for (size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(ReplyWord(r, i), (std::vector<int32_t>{0, 4, 4, 0, 0})[i]) << i;
            }
            break;
    }
}

constexpr ReplyKind U = ReplyKind::Untouched;
constexpr ReplyKind Z = ReplyKind::ZeroStatus;

// A row for a code the handler does not know. Its command data and reply have usable sizes, so the
// refusal is due to the code alone, and it is the same in both states.
CodeCase Invalid(const char *name, uint32_t code) {
    return CodeCase{name, Plain(code, 8), Reply(4), -22, -22, U, U, true};
}

// Built on the first call and then shared. The instantiation takes the number of rows and their
// names from it and the tests index it, so a number has to mean the same row throughout.
const std::vector<CodeCase> &CodeCases() {
    static const std::vector<CodeCase> cases = {
        {"Init", Plain(EFFECT_CMD_INIT), Reply(4), 0, 0, Z, Z, false},
        // Masks of 0 name no field to judge: accepted.
        {"SetConfig", EffectCommand{EFFECT_CMD_SET_CONFIG, OtherConfigBytes()}, Reply(4), 0, 0, Z,
         Z, false},
        {"Reset", Plain(EFFECT_CMD_RESET), Reply(4), 0, 0, U, U, false},
        {"Enable", Enable(), Reply(4), 0, -38, Z, U, false},
        {"Disable", Disable(), Reply(4), -38, 0, U, Z, false},
        {"SetParam", SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 5), Reply(4), 0, 0, Z, Z,
         false},
        Invalid("SetParamDeferred", EFFECT_CMD_SET_PARAM_DEFERRED),
        Invalid("SetParamCommit", EFFECT_CMD_SET_PARAM_COMMIT),
        {"GetParam", GetParamCommand(android::HUSHTONE_PARAM_LAST_ESTIMATE), Reply(kParamOneWordSize), 0, 0,
         ReplyKind::LastEstimate, ReplyKind::LastEstimate, false},
        Invalid("SetDevice", EFFECT_CMD_SET_DEVICE),
        {"SetVolume", Plain(EFFECT_CMD_SET_VOLUME, 8), Reply(8), 0, 0, ReplyKind::UnityVolume,
         ReplyKind::UnityVolume, false},
        {"SetAudioMode", Plain(EFFECT_CMD_SET_AUDIO_MODE, 4), Reply(4), 0, 0, U, U, false},
        Invalid("SetConfigReverse", EFFECT_CMD_SET_CONFIG_REVERSE),
        Invalid("SetInputDevice", EFFECT_CMD_SET_INPUT_DEVICE),
        {"GetConfig", GetConfig(), Reply(kConfigSize), 0, 0, ReplyKind::DefaultConfig,
         ReplyKind::DefaultConfig, false},
        Invalid("Code15", 15),
        Invalid("Code16", 16),
        Invalid("FirstProprietary", EFFECT_CMD_FIRST_PROPRIETARY),
        Invalid("Code7FFFFFFF", 0x7FFFFFFFu),
        Invalid("Code80000000", 0x80000000u),
        Invalid("CodeFFFFFFFF", 0xFFFFFFFFu),
    };
    return cases;
}

// The parameter is a row number in CodeCases and a flag that is true for the active state.
class CommandCodeTest : public CommandFixture,
                        public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(CommandCodeTest, AnswersEveryCodeInBothStates) {
    const CodeCase &c = CodeCases()[std::get<0>(GetParam())];
    const bool active = std::get<1>(GetParam());
    GoTo(active ? android::HUSHTONE_STATE_ACTIVE : android::HUSHTONE_STATE_INITIALIZED);
    // Taken after GoTo, so that the comparison at the end sees the effect of this one command and
    // not of the enable before it.
    Params before = Params::Of(context());

    CommandResult r = RunCommand(handle_, c.command, c.offer);

    int32_t expected = active ? c.resultActive : c.resultInitialized;
    EXPECT_EQ(r.status, expected);
    // The reply has its own expectation for each state. A second enable, for example, returns -38
    // and leaves the reply untouched instead of writing the error into it.
    ExpectReply(active ? c.replyActive : c.replyInitialized, r);
    EXPECT_EQ(r.replySize, c.offer.replySize) << "the reply size is never changed";
    EXPECT_EQ(r.data, c.command.data) << "the command data is never changed";

    // By default a command leaves the state alone and makes no helper call; the two branches below
    // hold the exceptions.
    uint8_t stateAfter =
        active ? android::HUSHTONE_STATE_ACTIVE : android::HUSHTONE_STATE_INITIALIZED;
    size_t helperCalls = 0;
    if (c.command.code == EFFECT_CMD_ENABLE && !active) {
        stateAfter = android::HUSHTONE_STATE_ACTIVE;
        // One call to enable the override and one to pass the audio latency; SequenceCases checks
        // their order and arguments.
        helperCalls = 2;
    }
    if (c.command.code == EFFECT_CMD_DISABLE && active) {
        stateAfter = android::HUSHTONE_STATE_INITIALIZED;
        // Disabling makes the single call that ends the override.
        helperCalls = 1;
    }
    EXPECT_EQ(state(), stateAfter);
    EXPECT_EQ(kivra_stub_call_count(), helperCalls);

    // The code is logged as a signed number, so 0xFFFFFFFF appears as -1 and 0x80000000 as
    // -2147483648.
    std::string warning =
        "Effect_command invalid command " + std::to_string(static_cast<int32_t>(c.command.code));
    // Priority 5 is the platform's warning level. The prefix count that follows catches a second
    // warning that carries another number.
    EXPECT_EQ(CountLogLines(kTag, warning, 5), c.invalid ? 1u : 0u);
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "Effect_command invalid command"), c.invalid ? 1u : 0u);
    // Set-parameter is left out because its row changes the latency from 11 to 5 on purpose.
    if (c.command.code != EFFECT_CMD_SET_PARAM) ExpectSameParams(before, Params::Of(context()));
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandCodeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, CodeCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             // Googletest accepts letters, digits and underscores in these names
                             // and needs them to be unique, so every row's name must differ from
                             // the others in its table.
                             return std::string(CodeCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Active" : "_Initialized");
                         });

// Masks of 0 name no field: the configuration is accepted and nothing of it
// is kept.
TEST_F(CommandFixture, SetConfigNamingNoFieldLeavesTheDefaultConfiguration) {
    // This configuration carries rates of 44100 and 8000, which the get below must not report.
    CommandResult set =
        RunCommand(handle_, EffectCommand{EFFECT_CMD_SET_CONFIG, OtherConfigBytes()}, Reply(4));
    EXPECT_EQ(set.status, 0);
    CommandResult get = RunCommand(handle_, GetConfig(), Reply(kConfigSize));
    EXPECT_EQ(get.status, 0);
    ExpectDefaultConfig(get.reply);
}

// ---- Set-configuration: what processing can take -----------------------------

constexpr uint8_t kPcm16 = AUDIO_FORMAT_PCM_16_BIT;
// A second format that processing takes. An instance starts with 16-bit samples, so rows that
// begin in float need a configuration first.
constexpr uint8_t kFloat = AUDIO_FORMAT_PCM_FLOAT;

// One set-configuration command with the format held before and after it. A refused row repeats
// formatBefore as formatAfter.
struct ConfigCase {
    const char *name;
    uint8_t formatBefore;  // the format the instance holds when the command comes
    EffectCommand command;
    int32_t status;
    uint8_t formatAfter;  // what GET_CONFIG and processing then take
    // The rates GET_CONFIG reports afterwards. 48000 fits both the platform's plain offer and a
    // refusal, so only rows that get other rates accepted spell them out.
    uint32_t inputRate = 48000, outputRate = 48000;
};

// The platform's offer in `format` with one change made by `edit`.
template <typename Edit>
EffectCommand EditedConfig(uint8_t format, Edit edit) {
    // Starting from an offer that is accepted as it stands means that a refusal can only come from
    // what the edit did.
    effect_config_t config = PlatformConfig(format);
    edit(config);
    return SetConfig(config);
}

template <typename Edit>
EffectCommand EditedConfig(Edit edit) {
    // The 16-bit offer is the usual starting point, so this overload saves the rows from naming
    // it.
    return EditedConfig(kPcm16, edit);
}

// The rows cover matching and mixed formats, access modes, channels, unnamed fields and odd sizes.
// Each -22 row expects the format held before and 48000 for both rates, which shows that nothing
// of a refused command was kept.
const std::vector<ConfigCase> &ConfigCases() {
    static const std::vector<ConfigCase> cases = {
        {"Pcm16StereoAccumulate", kPcm16, SetConfig(PlatformConfig()), 0, kPcm16},
        // The server's first offer.
        {"FloatStereoAccumulate", kPcm16, SetConfig(PlatformConfig(kFloat)), 0, kFloat},
        {"BackTo16Bit", kFloat, SetConfig(PlatformConfig()), 0, kPcm16},
        {"FloatAgain", kFloat, SetConfig(PlatformConfig(kFloat)), 0, kFloat},
        // Mixed formats.
        {"InputFloat", kPcm16,
         EditedConfig([](effect_config_t &c) { c.inputCfg.format = kFloat; }), -22, kPcm16},
        {"OutputFloat", kPcm16,
         EditedConfig([](effect_config_t &c) { c.outputCfg.format = kFloat; }), -22, kPcm16},
        {"Input16BitWhileFloat", kFloat,
         EditedConfig(kFloat, [](effect_config_t &c) { c.inputCfg.format = kPcm16; }), -22,
         kFloat},
        // Formats processing does not take.
        {"Pcm32", kPcm16, SetConfig(PlatformConfig(0x3)), -22, kPcm16},
        {"Pcm24Packed", kFloat, SetConfig(PlatformConfig(0x6)), -22, kFloat},
        {"FormatZero", kPcm16, SetConfig(PlatformConfig(0x0)), -22, kPcm16},
        // In place (input and output the same buffer): the output is written.
        {"OutputWrite", kPcm16, SetConfig(PlatformConfig(kPcm16, EFFECT_BUFFER_ACCESS_WRITE)),
         -22, kPcm16},
        {"FloatOutputWrite", kPcm16,
         SetConfig(PlatformConfig(kFloat, EFFECT_BUFFER_ACCESS_WRITE)), -22, kPcm16},
        {"FloatOutputWriteWhileFloat", kFloat,
         SetConfig(PlatformConfig(kFloat, EFFECT_BUFFER_ACCESS_WRITE)), -22, kFloat},
        {"OutputRead", kPcm16, SetConfig(PlatformConfig(kPcm16, EFFECT_BUFFER_ACCESS_READ)), -22,
         kPcm16},
        {"InputMono", kPcm16, EditedConfig([](effect_config_t &c) { c.inputCfg.channels = 1; }),
         -22, kPcm16},
        {"FloatInputMono", kPcm16,
         EditedConfig(kFloat, [](effect_config_t &c) { c.inputCfg.channels = 1; }), -22, kPcm16},
        {"OutputQuad", kPcm16,
         EditedConfig([](effect_config_t &c) { c.outputCfg.channels = 0x33; }), -22, kPcm16},
        // Rates, buffers and the input's access mode do not matter to
        // processing; the rates named are reported back.
        {"OtherRates", kPcm16,
         EditedConfig([](effect_config_t &c) {
             // Two different rates, so that a report that mixed up input and output would show.
             c.inputCfg.samplingRate = 44100;
             c.outputCfg.samplingRate = 8000;
             // Accepted but not kept: the report is still expected to give a frame count of 0.
             c.inputCfg.buffer.frameCount = 7;
         }),
         0, kPcm16, 44100, 8000},
        {"FloatOtherRates", kPcm16,
         EditedConfig(kFloat,
                      [](effect_config_t &c) {
                          c.inputCfg.samplingRate = 96000;
                          c.outputCfg.samplingRate = 96000;
                      }),
         0, kFloat, 96000, 96000},
        {"InputAccessNotJudged", kPcm16,
         EditedConfig([](effect_config_t &c) { c.inputCfg.accessMode = 0xEE; }), 0, kPcm16},
        // Fields outside a half's mask may hold anything (left uninitialised).
        {"GarbageOutsideMasks", kPcm16,
         EditedConfig([](effect_config_t &c) {
             buffer_config_t *halves[] = {&c.inputCfg, &c.outputCfg};
             for (buffer_config_t *h : halves) {
                 // Just the buffer and the rate stay named. The three values below would each be
                 // wrong if they were looked at.
                 h->mask = EFFECT_CONFIG_BUFFER | EFFECT_CONFIG_SMP_RATE;
                 h->format = 0xEE;
                 h->channels = 0xDEADBEEF;
                 h->accessMode = 0xEE;
             }
         }),
         0, kPcm16},
        {"GarbageOutsideMasksWhileFloat", kFloat,
         EditedConfig(kPcm16,
                      [](effect_config_t &c) {
                          buffer_config_t *halves[] = {&c.inputCfg, &c.outputCfg};
                          for (buffer_config_t *h : halves) {
                              // With the rate as the sole named field, the row expects the float
                              // format to survive and the rate to become 44100.
                              h->mask = EFFECT_CONFIG_SMP_RATE;
                              h->format = 0xEE;
                              h->samplingRate = 44100;
                          }
                      }),
         0, kFloat, 44100, 44100},
        {"FloatOutsideMask", kPcm16,
         EditedConfig([](effect_config_t &c) {
             c.outputCfg.format = kFloat;
             // Clears the format bit and leaves the other fields named. The output then counts as
             // 16-bit, the format held, and agrees with the input despite the float written in its
             // field.
             c.outputCfg.mask &= ~EFFECT_CONFIG_FORMAT;
         }),
         0, kPcm16},
        {"WriteOutsideMask", kPcm16,
         EditedConfig([](effect_config_t &c) {
             c.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
             // The same write access is refused in the OutputWrite row, where the mask names it.
             c.outputCfg.mask &= ~EFFECT_CONFIG_ACC_MODE;
         }),
         0, kPcm16},
        // A half that names no format has the one the instance holds.
        {"FloatNamedByInputAlone", kPcm16,
         EditedConfig([](effect_config_t &c) {
             c.inputCfg.format = kFloat;
             // The output is 16-bit both by the offer and by the format held, so the two halves
             // disagree and the command is refused.
             c.inputCfg.mask = EFFECT_CONFIG_FORMAT;
         }),
         -22, kPcm16},
        {"FloatNamedByInputAloneWhileFloat", kFloat,
         EditedConfig(kFloat,
                      [](effect_config_t &c) {
                          c.inputCfg.mask = EFFECT_CONFIG_FORMAT;
                          // Naming nothing, the output counts as float, the format held. It agrees
                          // with the input, and the 0xEE in its format field is ignored.
                          c.outputCfg.mask = 0;
                          c.outputCfg.format = 0xEE;
                      }),
         0, kFloat},
        {"Pcm16NamedByOutputAloneWhileFloat", kFloat,
         EditedConfig(kPcm16,
                      [](effect_config_t &c) {
                          // The input now counts as float, the format held, while the output names
                          // 16-bit. The halves disagree, so the instance stays in float.
                          c.inputCfg.mask &= ~EFFECT_CONFIG_FORMAT;
                          c.inputCfg.format = kFloat;
                      }),
         -22, kFloat},
        {"OneByteShort", kPcm16,
         [] {
             EffectCommand c = SetConfig(PlatformConfig(kFloat));
             // One byte less than an effect_config_t is refused, although the byte lost belongs to
             // the end of the struct and the format is still there.
             c.data.pop_back();
             return c;
         }(),
         -22, kPcm16},
        {"Empty", kFloat, EffectCommand{EFFECT_CMD_SET_CONFIG, {}}, -22, kFloat},
        {"LongerThanAConfig", kPcm16,
         [] {
             EffectCommand c = SetConfig(PlatformConfig(kFloat));
             // Bytes after the struct are ignored: the float offer in front of them is taken as
             // usual.
             c.data.resize(c.data.size() + 8, 0x5A);
             return c;
         }(),
         0, kFloat},
    };
    return cases;
}

// The flag asks RunCommand for unaligned buffers, so each configuration is tried at both
// placements.
class ConfigTest : public CommandFixture,
                   public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(ConfigTest, AcceptsOnlyWhatProcessingTakes) {
    const ConfigCase &c = ConfigCases()[std::get<0>(GetParam())];
    const bool misalign = std::get<1>(GetParam());
    // A new instance holds 16-bit, so just the float rows need a command to get to their starting
    // format.
    if (c.formatBefore != kPcm16) {
        ASSERT_EQ(SendWithStatusReply(handle_, SetConfig(PlatformConfig(c.formatBefore))), 0);
    }
    // Makes sure the starting point is right before the command under test; otherwise a row that
    // expects no change could pass for the wrong reason.
    ASSERT_EQ(context()->sampleFormat.load(), c.formatBefore);
    CommandResult r = RunCommand(handle_, c.command, Reply(4), misalign);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ReplyWord(r), c.status) << "the status word is the command's result";
    EXPECT_EQ(r.replySize, 4u);
    EXPECT_EQ(r.data, c.command.data);
    // The format is checked in the instance and again in the GET_CONFIG report below, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(context()->sampleFormat.load(), c.formatAfter);
    CommandResult get = RunCommand(handle_, GetConfig(), Reply(kConfigSize));
    ExpectConfig(get.reply, c.formatAfter, c.inputRate, c.outputRate);
    EXPECT_EQ(state(), android::HUSHTONE_STATE_INITIALIZED);
    // A refused configuration is silent too; the error lines belong to set-parameter and the
    // warnings to unknown codes.
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(SetConfig, ConfigTest,
                         ::testing::Combine(::testing::Range<size_t>(0, ConfigCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return std::string(ConfigCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Unaligned" : "_Aligned");
                         });

// A refused configuration keeps the rates an earlier one set, as well as the
// format; an active instance takes a new format as an idle one does.
TEST_F(CommandFixture, RefusedConfigurationKeepsTheAcceptedOne) {
    effect_config_t first = PlatformConfig(kFloat);
    // 44100 differs from the default 48000, so a fallback to the default cannot be mistaken for
    // keeping the accepted configuration.
    first.inputCfg.samplingRate = first.outputCfg.samplingRate = 44100;
    ASSERT_EQ(SendWithStatusReply(handle_, SetConfig(first)), 0);
    GoTo(android::HUSHTONE_STATE_ACTIVE);
    // The access mode is the reason for the refusal, but the format and the rates differ as well.
    // A handler that stored fields before it had judged all of them would report 16-bit or 8000
    // below.
    effect_config_t refused = PlatformConfig(kPcm16, EFFECT_BUFFER_ACCESS_WRITE);
    refused.inputCfg.samplingRate = refused.outputCfg.samplingRate = 8000;
    EXPECT_EQ(SendWithStatusReply(handle_, SetConfig(refused)), -22);
    ExpectConfig(RunCommand(handle_, GetConfig(), Reply(kConfigSize)).reply, kFloat, 44100, 44100);

    EXPECT_EQ(SendWithStatusReply(handle_, SetConfig(PlatformConfig())), 0);
    // Back to 16-bit at 48000, which shows that the earlier rates are replaced by the new offer
    // and that being active does not prevent it.
    ExpectConfig(RunCommand(handle_, GetConfig(), Reply(kConfigSize)).reply);
    EXPECT_EQ(state(), android::HUSHTONE_STATE_ACTIVE);
}

// ---- Status words of init and set-configuration -------------------------------

struct StatusReplyCase {
    const char *name;
    EffectCommand command;
    ReplyOffer offer;
    int32_t status;
    bool written;  // the status in the first word, the rest untouched
};

const std::vector<StatusReplyCase> &StatusReplyCases() {
    // Refused for its output access. The nonzero status shows that the reply word carries the
    // command's result and not a fixed 0.
    const EffectCommand refused =
        SetConfig(PlatformConfig(AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_WRITE));
    const EffectCommand accepted = SetConfig(PlatformConfig(AUDIO_FORMAT_PCM_FLOAT));
    // A reply of 4 or more bytes gets the status word. With less room, no buffer or no size
    // pointer nothing is written, yet the command still takes effect and returns the same status.
    static const std::vector<StatusReplyCase> cases = {
        {"InitReply4", Plain(EFFECT_CMD_INIT), Reply(4), 0, true},
        {"InitReply8", Plain(EFFECT_CMD_INIT), Reply(8), 0, true},
        {"InitReply3", Plain(EFFECT_CMD_INIT), Reply(3), 0, false},
        {"InitReply0", Plain(EFFECT_CMD_INIT), ReplyWithRoom(0, 4), 0, false},
        {"InitNullReply", Plain(EFFECT_CMD_INIT), NullReply(), 0, false},
        {"InitNullReplySize", Plain(EFFECT_CMD_INIT), NullReplySize(), 0, false},
        {"AcceptedReply8", accepted, Reply(8), 0, true},
        {"AcceptedReply3", accepted, Reply(3), 0, false},
        {"AcceptedNullReply", accepted, NullReply(), 0, false},
        {"AcceptedNullReplySize", accepted, NullReplySize(), 0, false},
        {"RefusedReply8", refused, Reply(8), -22, true},
        {"RefusedReply3", refused, Reply(3), -22, false},
        {"RefusedNullReply", refused, NullReply(), -22, false},
        {"RefusedNullReplySize", refused, NullReplySize(), -22, false},
    };
    return cases;
}

class StatusReplyTest : public CommandFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(StatusReplyTest, WritesOneWordWhereThereIsRoom) {
    const StatusReplyCase &c = StatusReplyCases()[GetParam()];
    CommandResult r = RunCommand(handle_, c.command, c.offer);
    // The returned status is checked for each offer: an unusable reply does not turn these
    // commands into errors, unlike enable and disable.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.replySize, c.offer.replySize);
    if (c.written) {
        EXPECT_EQ(ReplyWord(r), c.status);
        // With a reply of 8, bytes 4 to 7 must still hold the fill value, so that exactly one word
        // was written.
        for (size_t i = 4; i < r.reply.size(); ++i) EXPECT_EQ(r.reply[i], kReplyFill) << i;
    } else {
        EXPECT_TRUE(ReplyUntouched(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Status, StatusReplyTest,
                         ::testing::Range<size_t>(0, StatusReplyCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(StatusReplyCases()[info.param].name);
                         });

// ---- Handles that take no command -------------------------------------------

TEST_F(CommandFixture, NullHandleRefusesEveryCodeSilently) {
    // Goes through the same table as the normal case, so a code added there is tried with a null
    // handle as well.
    for (const CodeCase &c : CodeCases()) {
        SCOPED_TRACE(c.name);
        // The function is passed by name because a null handle has no interface table to fetch it
        // from.
        CommandResult r = RunCommandWith(Effect_command, nullptr, c.command, c.offer);
        EXPECT_EQ(r.status, -22);
        EXPECT_TRUE(ReplyUntouched(r));
    }
    // Unknown codes are silent here too, although they give a warning on a usable instance: the
    // handle is judged before the code.
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(kivra_stub_call_count(), 0u);
}

TEST_F(CommandFixture, UninitializedInstanceRefusesEveryCodeSilently) {
    // Planted directly, to test the state check on an instance that is otherwise complete.
    context()->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
    Params before = Params::Of(context());
    for (const CodeCase &c : CodeCases()) {
        SCOPED_TRACE(c.name);
        CommandResult r = RunCommand(handle_, c.command, c.offer);
        EXPECT_EQ(r.status, -22);
        EXPECT_TRUE(ReplyUntouched(r));
        // Checked after each code, since an init that moved the state on would let the codes after
        // it through.
        EXPECT_EQ(state(), android::HUSHTONE_STATE_UNINITIALIZED);
    }
    ExpectSameParams(before, Params::Of(context()));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    // Puts the initialized state back before TearDown releases the instance.
    context()->state.store(android::HUSHTONE_STATE_INITIALIZED);
}

// ---- Replies of the wrong shape for enable, disable and get-configuration ---

struct ShapeCase {
    const char *name;
    EffectCommand command;
    ReplyOffer offer;
};

// Enable and disable want a reply of exactly 4 bytes, so 8 is refused here although init accepts
// it. GET_CONFIG wants exactly the size of the struct.
const std::vector<ShapeCase> &ShapeCases() {
    static const std::vector<ShapeCase> cases = {
        {"EnableReply8", Enable(), Reply(8)},
        {"EnableReply3", Enable(), Reply(3)},
        {"EnableReply0", Enable(), Reply(0)},
        {"EnableNullReply", Enable(), NullReply()},
        {"EnableNullReplySize", Enable(), NullReplySize()},
        {"DisableReply8", Disable(), Reply(8)},
        {"DisableReply0", Disable(), Reply(0)},
        {"DisableNullReply", Disable(), NullReply()},
        {"DisableNullReplySize", Disable(), NullReplySize()},
        {"GetConfigOneShort", GetConfig(), Reply(kConfigSize - 1)},
        {"GetConfigOneOver", GetConfig(), Reply(kConfigSize + 1)},
        {"GetConfigReply4", GetConfig(), Reply(4)},
        {"GetConfigNullReply", GetConfig(), NullReply(kConfigSize)},
        {"GetConfigNullReplySize", GetConfig(), NullReplySize(kConfigSize)},
    };
    return cases;
}

class CommandShapeTest : public CommandFixture,
                         public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

// The result tells which check comes first. A well-formed disable on an idle instance gives -38;
// with a reply of the wrong shape the same command gives -22.
TEST_P(CommandShapeTest, RefusesBeforeLookingAtTheState) {
    const ShapeCase &c = ShapeCases()[std::get<0>(GetParam())];
    const uint8_t wanted = std::get<1>(GetParam()) ? android::HUSHTONE_STATE_ACTIVE
                                                   : android::HUSHTONE_STATE_INITIALIZED;
    GoTo(wanted);
    CommandResult r = RunCommand(handle_, c.command, c.offer);
    EXPECT_EQ(r.status, -22);
    EXPECT_TRUE(ReplyUntouched(r));
    EXPECT_EQ(r.replySize, c.offer.replySize);
    // A refused enable must not activate the instance, and a refused disable must not stop it. The
    // helper count below confirms that neither got partway.
    EXPECT_EQ(state(), wanted);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, CommandShapeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, ShapeCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return std::string(ShapeCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Active" : "_Initialized");
                         });

// ---- Set-parameter: refused commands ----------------------------------------

struct BadParamCase {
    const char *name;
    EffectCommand command;
    ReplyOffer offer;
    const char *log;
};

// A well-formed latency command cut or padded with zeros to a given size. The accepted sizes are
// 20, for one value word, and 24, for two: a 12-byte header, a 4-byte id and the value.
EffectCommand ParamOfSize(size_t size) {
    EffectCommand c = SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 77);
    c.data.resize(size, 0);
    return c;
}

// At 20 bytes the command has an accepted size, so the refusal depends on the id, which names an
// entry of two floats.
EffectCommand OneWordGain(int32_t level) {
    float gain = 0.25f;
    return SetParamBytes(level, &gain, sizeof(gain));
}

const std::vector<BadParamCase> &BadParamCases() {
    // The rows with a bad reply use an otherwise valid 20-byte command, and those with a bad psize
    // keep size and reply valid, so each row has a single fault.
    static const std::vector<BadParamCase> cases = {
        {"Size16", ParamOfSize(16), Reply(4), kSetParamError},
        {"Size19", ParamOfSize(19), Reply(4), kSetParamError},
        {"Size21", ParamOfSize(21), Reply(4), kSetParamError},
        {"Size28", ParamOfSize(28), Reply(4), kSetParamError},
        {"Size0", ParamOfSize(0), Reply(4), kSetParamError},
        {"NullReply", ParamOfSize(kParamOneWordSize), NullReply(), kSetParamError},
        {"NullReplySize", ParamOfSize(kParamOneWordSize), NullReplySize(), kSetParamError},
        {"Reply8", ParamOfSize(kParamOneWordSize), Reply(8), kSetParamError},
        {"Reply0", ParamOfSize(kParamOneWordSize), Reply(0), kSetParamError},
        {"Psize8", SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 77, 8), Reply(4),
         kPsizeError},
        {"Psize0", SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 77, 0), Reply(4),
         kPsizeError},
        {"PsizeHuge", SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 77, 0xFFFFFFFFu), Reply(4),
         kPsizeError},
        // A gain entry needs two floats; one word cannot fill it.
        {"OneWordGainLowest", OneWordGain(kLowestLevel), Reply(4), kSetParamError},
        {"OneWordGainMiddle", OneWordGain(kMiddleLevel), Reply(4), kSetParamError},
        {"OneWordGainHighest", OneWordGain(kHighestLevel), Reply(4), kSetParamError},
    };
    return cases;
}

class BadParamTest : public CommandFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(BadParamTest, RefusesAndChangesNothing) {
    const BadParamCase &c = BadParamCases()[GetParam()];
    // The commands carry the value 77 while the fixture's latency is 11, so a refused command that
    // still stored its value would show in the snapshot.
    Params before = Params::Of(context());
    CommandResult r = RunCommand(handle_, c.command, c.offer);
    EXPECT_EQ(r.status, -22);
    EXPECT_TRUE(ReplyUntouched(r));
    // Priority 6 is the platform's error level. The total on the next line rules out a second
    // message.
    EXPECT_EQ(CountLogLines(kTag, c.log, 6), 1u);
    EXPECT_EQ(LogLines().size(), 1u);
    ExpectSameParams(before, Params::Of(context()));
}

INSTANTIATE_TEST_SUITE_P(SetParam, BadParamTest,
                         ::testing::Range<size_t>(0, BadParamCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(BadParamCases()[info.param].name);
                         });

// ---- Set-parameter: accepted commands, aligned and not -----------------------

constexpr int32_t kNothingChanged = INT32_MIN;  // no parameter has this id

// An id as a test name takes it: "7", "Minus3".
std::string IdName(int32_t id) {
    // Widened first, because negating INT32_MIN does not fit in 32 bits; as 64-bit it becomes
    // "Minus2147483648". The word replaces the minus sign, which test names cannot hold.
    const int64_t wide = id;
    return wide < 0 ? "Minus" + std::to_string(-wide) : std::to_string(wide);
}

// A set-parameter command of valid shape. The name is a std::string because many rows get theirs
// put together at run time.
struct ParamCase {
    std::string name;
    EffectCommand command;
    // The verdict on the id or value, found in the reply word. The command itself returns 0 even
    // when this is -22 or -1.
    int32_t replyStatus;
    int32_t changedId;  // the parameter whose value changes, or kNothingChanged
    // Two words for a gain entry, one for the other settings, and empty where nothing changes.
    ParamWords stored;  // its value words afterwards
};

// An eight-byte value. A gain entry uses both words; a one-word setting takes the first and
// ignores the second, as ForceTwoWords does with its 99.
EffectCommand TwoWords(int32_t id, int32_t first, int32_t second) {
    int32_t value[2] = {first, second};
    return SetParamBytes(id, value, sizeof(value));
}

uint32_t FloatBits(float f) {
    // Values are compared as bits, so the check is exact, and the copy avoids reading a float
    // through a pointer of another type.
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// The cases written out, then one refusal for every id of every report
// and for every id next to the table's rows.
const std::vector<ParamCase> &ParamCases() {
    // The list is put together once by the lambda and then kept, so the row numbers given to the
    // tests stay valid.
    static const std::vector<ParamCase> cases = [] {
        const int32_t force = android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN;
        const int32_t latency = android::HUSHTONE_PARAM_AUDIO_LATENCY;
        const int32_t follow = android::HUSHTONE_PARAM_FOLLOW_ROOM;
        std::vector<ParamCase> c = {
            {.name = "LowestLevel",
             .command = SetParamGain(kLowestLevel, 0.5f, 7.0f),
             .replyStatus = 0,
             .changedId = kLowestLevel,
             .stored = {FloatBits(0.5f), FloatBits(7.0f)}},
            {.name = "MiddleLevel",
             .command = SetParamGain(kMiddleLevel, 0.25f, -2.7f),
             .replyStatus = 0,
             .changedId = kMiddleLevel,
             .stored = {FloatBits(0.25f), FloatBits(-2.7f)}},
            {.name = "HighestLevel",
             .command = SetParamGain(kHighestLevel, 1.0f, 12.5f),
             .replyStatus = 0,
             .changedId = kHighestLevel,
             .stored = {FloatBits(1.0f), FloatBits(12.5f)}},
            // The value is taken as float bits, without conversion.
            {.name = "LevelBits",
             .command = TwoWords(kLowestLevel + 1, 1, 0x40000000),
             .replyStatus = 0,
             .changedId = kLowestLevel + 1,
             .stored = {1u, FloatBits(2.0f)}},
            {.name = "ForceOne",
             .command = SetParamInt(force, 1),
             .replyStatus = 0,
             .changedId = force,
             .stored = {1u}},
            {.name = "ForceTwo",
             .command = SetParamInt(force, 2),
             .replyStatus = 0,
             .changedId = force,
             .stored = {0u}},
            {.name = "ForceZero",
             .command = SetParamInt(force, 0),
             .replyStatus = 0,
             .changedId = force,
             .stored = {0u}},
            {.name = "ForceTwoWords",
             .command = TwoWords(force, 1, 99),
             .replyStatus = 0,
             .changedId = force,
             .stored = {1u}},
            {.name = "Latency",
             .command = SetParamInt(latency, 480),
             .replyStatus = 0,
             .changedId = latency,
             .stored = {480u}},
            {.name = "LatencyNegative",
             .command = SetParamInt(latency, -7),
             .replyStatus = 0,
             .changedId = latency,
             .stored = {static_cast<uint32_t>(-7)}},
            {.name = "LatencyTwoWords",
             .command = TwoWords(latency, 123, 456),
             .replyStatus = 0,
             .changedId = latency,
             .stored = {123u}},
            // Following the room: 0 is off; milliseconds of audio from a
            // second to a minute; anything else refused, the old value kept.
            {.name = "FollowRoomOff",
             .command = SetParamInt(follow, 0),
             .replyStatus = 0,
             .changedId = follow,
             .stored = {0u}},
            {.name = "FollowRoomFiveSeconds",
             .command = SetParamInt(follow, 5000),
             .replyStatus = 0,
             .changedId = follow,
             .stored = {5000u}},
            {.name = "FollowRoomTwoWords",
             .command = TwoWords(follow, 1500, 7),
             .replyStatus = 0,
             .changedId = follow,
             .stored = {1500u}},
            {.name = "FollowRoomRefusesOne",
             .command = SetParamInt(follow, 1),
             .replyStatus = -22,
             .changedId = kNothingChanged,
             .stored = {}},
            {.name = "FollowRoomRefusesNegative",
             .command = SetParamInt(follow, -1000),
             .replyStatus = -22,
             .changedId = kNothingChanged,
             .stored = {}},
            {.name = "FollowRoomRefusesAnHour",
             .command = SetParamInt(follow, 3600000),
             .replyStatus = -22,
             .changedId = kNothingChanged,
             .stored = {}},
            {.name = "FollowRoomRefusesIntMin",
             .command = SetParamInt(follow, INT32_MIN),
             .replyStatus = -22,
             .changedId = kNothingChanged,
             .stored = {}},
            {.name = "UnknownMinus100",
             .command = TwoWords(-100, 9, 9),
             .replyStatus = -1,
             .changedId = kNothingChanged,
             .stored = {}},
        };
        for (const android::HushtoneParam &param : android::kHushtoneParams) {
            // A row without a setter can be read but not set, and each of its ids must answer -1.
            // Rows with a setter get their cases in the loop further down.
            if (param.set != nullptr) continue;
            // A row may cover a run of ids, as the gain levels do, so each id gets its own case.
            for (int32_t id : IdsOf(param)) {
                c.push_back({.name = std::string("ReadOnly") + param.name + std::to_string(id),
                             .command = SetParamInt(id, 9),
                             .replyStatus = -1,
                             .changedId = kNothingChanged,
                             .stored = {}});
            }
        }
        // Ids that belong to no row get the same -1 as read-only ones, not the -22 of a value out
        // of range.
        for (int32_t id : IdsNamingNothing()) {
            c.push_back({.name = "Unknown" + IdName(id),
                         .command = SetParamInt(id, 9),
                         .replyStatus = -1,
                         .changedId = kNothingChanged,
                         .stored = {}});
        }
        // A setting with a range takes both its ends and refuses the values
        // just beyond them with -22, storing nothing.
        for (const android::HushtoneParam &param : android::kHushtoneParams) {
            // Read-only rows were handled above, and a setting that takes every 32-bit value has
            // nothing beyond its ends to refuse.
            if (param.set == nullptr || (param.minValue == INT32_MIN && param.maxValue == INT32_MAX)) continue;
            // The two ends become part of the test names, so a row whose minimum equalled its
            // maximum would produce the same name twice.
            const int64_t ends[] = {param.minValue, param.maxValue};
            // Computed in 64 bits, since one below INT32_MIN or one above INT32_MAX would overflow
            // a 32-bit integer.
            const int64_t beyond[] = {static_cast<int64_t>(param.minValue) - 1,
                                      static_cast<int64_t>(param.maxValue) + 1};
            for (int32_t id : IdsOf(param)) {
                // A value that is accepted besides the range gets its own case. It must not lie
                // directly next to the range, because the loop over beyond would then expect the
                // same value to be refused.
                if (param.hasAlsoValue) {
                    c.push_back({.name = std::string(param.name) + IdName(id) + "AlsoTakes" +
                                         IdName(param.alsoValue),
                                 .command = SetParamInt(id, param.alsoValue),
                                 .replyStatus = 0,
                                 .changedId = id,
                                 .stored = {static_cast<uint32_t>(param.alsoValue)}});
                }
                for (int64_t value : ends) {
                    // A flag is stored as 1 for the value 1 and as 0 for anything else, so its
                    // stored word can differ from the word sent.
                    const bool flag = param.store == android::HushtoneParamStore::Flag;
                    // A negative value keeps its bit pattern, so -7 is expected as 0xFFFFFFF9.
                    const uint32_t word = static_cast<uint32_t>(value);
                    c.push_back({.name = std::string(param.name) + IdName(id) + "Takes" + IdName(static_cast<int32_t>(value)),
                                 .command = SetParamInt(id, static_cast<int32_t>(value)),
                                 .replyStatus = 0,
                                 .changedId = id,
                                 .stored = {flag ? (value == 1 ? 1u : 0u) : word}});
                }
                for (int64_t value : beyond) {
                    // Such a value cannot be sent in a 32-bit word, so a limit at either end of
                    // the type has no case beyond it.
                    if (value < INT32_MIN || value > INT32_MAX) continue;
                    c.push_back({.name = std::string(param.name) + IdName(id) + "Refuses" + IdName(static_cast<int32_t>(value)),
                                 .command = SetParamInt(id, static_cast<int32_t>(value)),
                                 .replyStatus = -22,
                                 .changedId = kNothingChanged,
                                 .stored = {}});
                }
            }
        }
        return c;
    }();
    return cases;
}

// The parameter is a row number in ParamCases and a flag for unaligned buffers.
class ParamTest : public CommandFixture,
                  public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(ParamTest, StoresTheValueAndRepliesWithTheStatus) {
    const ParamCase &c = ParamCases()[std::get<0>(GetParam())];
    // The expectation is the snapshot from before with just the changed parameter replaced. That
    // way the test proves the new value and, at once, that the other parameters stayed the same.
    Params expected = Params::Of(context());
    if (c.changedId != kNothingChanged) expected.Set(c.changedId, c.stored);
    CommandResult r = RunCommand(handle_, c.command, Reply(4), std::get<1>(GetParam()));
    // The transport succeeded, whatever the verdict on the value; that is in the reply word below.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReplyWord(r), c.replyStatus);
    EXPECT_EQ(r.replySize, 4u);
    ExpectSameParams(expected, Params::Of(context()));
    // A refused value or unknown id is reported in the reply alone, whereas the malformed commands
    // of BadParamCases log an error.
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(SetParam, ParamTest,
                         ::testing::Combine(::testing::Range<size_t>(0, ParamCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return ParamCases()[std::get<0>(info.param)].name +
                                    (std::get<1>(info.param) ? "_Unaligned" : "_Aligned");
                         });

// ---- Get-parameter ------------------------------------------------------------

// A get-parameter reply: the header, the id, then the value's words.
struct ParamReply {
    int32_t status;
    // Sizes in bytes of the id and of the value; vsize is 0 when the id is refused.
    uint32_t psize, vsize;
    int32_t id;
    std::vector<uint32_t> value;
};

// Splits the reply by its fixed offsets: status at 0, psize at 4, vsize at 8, id at 12 and the
// value from 16 on.
ParamReply ParseParamReply(const std::vector<uint8_t> &bytes, uint32_t size) {
    ParamReply p = {};
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_GE(size, 16u);
    // A reply that is too short yields the zeroed struct, so the caller's comparisons fail without
    // a read past the end.
    if (size < 16 || bytes.size() < size) return p;
    memcpy(&p.status, bytes.data(), 4);
    memcpy(&p.psize, bytes.data() + 4, 4);
    memcpy(&p.vsize, bytes.data() + 8, 4);
    memcpy(&p.id, bytes.data() + 12, 4);
    // Takes whole words only. A size of 24 gives the words at 16 and 20, and a size of 16 gives
    // none.
    for (uint32_t at = 16; at + 4 <= size; at += 4) {
        uint32_t word;
        memcpy(&word, bytes.data() + at, 4);
        p.value.push_back(word);
    }
    return p;
}

struct GetParamCase {
    std::string name;
    int32_t id;
    // The room offered. The reply may use less of it, as in RoomToSpare, where 64 bytes are
    // offered and 20 are written.
    uint32_t replySize;
    int32_t status;               // in the reply
    std::vector<uint32_t> value;  // the words after the id
};

// Values the fixture and the test set: the fixture's gain entries, latency
// 11, forced software gain, last level 37 through the helper. The levels
// tried and the ids that name nothing come from the parameter table.
const std::vector<GetParamCase> &GetParamCases() {
    static const std::vector<GetParamCase> cases = [] {
        std::vector<GetParamCase> c = {
            {.name = "LastEstimate",
             .id = android::HUSHTONE_PARAM_LAST_ESTIMATE,
             .replySize = kParamOneWordSize,
             .status = 0,
             .value = {37}},
            {.name = "SoftwareGainApplied",
             .id = android::HUSHTONE_PARAM_SOFTWARE_GAIN_APPLIED,
             .replySize = kParamOneWordSize,
             .status = 0,
             .value = {0}},
            {.name = "ForceSoftwareGain",
             .id = android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN,
             .replySize = kParamOneWordSize,
             .status = 0,
             .value = {1}},
            {.name = "AudioLatency",
             .id = android::HUSHTONE_PARAM_AUDIO_LATENCY,
             .replySize = kParamOneWordSize,
             .status = 0,
             .value = {11}},
            {.name = "FollowRoom",
             .id = android::HUSHTONE_PARAM_FOLLOW_ROOM,
             .replySize = kParamOneWordSize,
             .status = 0,
             .value = {2500}},
            {.name = "RoomToSpare",
             .id = android::HUSHTONE_PARAM_LAST_ESTIMATE,
             .replySize = 64,
             .status = 0,
             .value = {37}},
            {.name = "AboveTheLevelsWithRoomForTwoWords",
             .id = kHighestLevel + 1,
             .replySize = kParamTwoWordsSize,
             .status = -22,
             .value = {}},
            {.name = "UnknownIdInSixteenBytes",
             .id = 7,
             .replySize = kParamHeaderAndId,
             .status = -22,
             .value = {}},
        };
        // Takes the levels from the table row that holds the lowest one. The lookup is
        // dereferenced unchecked, so that row has to exist.
        for (int32_t level : IdsOf(*android::find_parameter(kLowestLevel))) {
            c.push_back({.name = "Level" + IdName(level),
                         .id = level,
                         .replySize = kParamTwoWordsSize,
                         .status = 0,
                         .value = {FloatBits(GainOfLevel(level)),
                                   FloatBits(SpeakerLevelOfLevel(level))}});
        }
        // An unknown id still gets an answer of 16 bytes: the header with -22 and the id, without
        // a value.
        for (int32_t id : IdsNamingNothing()) {
            c.push_back({.name = "Id" + IdName(id),
                         .id = id,
                         .replySize = kParamOneWordSize,
                         .status = -22,
                         .value = {}});
        }
        return c;
    }();
    return cases;
}

class GetParamTest : public CommandFixture,
                     public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(GetParamTest, AnswersInTheParameterLayout) {
    const GetParamCase &c = GetParamCases()[std::get<0>(GetParam())];
    // Id -1 is the forced software gain. SetUp left it at 0, so reading back 1 shows that the get
    // returns the current value.
    ASSERT_EQ(SendWithStatusReply(handle_, SetParamInt(-1, 1)), 0);
    // 37 matches the LastEstimate and RoomToSpare rows and differs from 0, the value of an
    // instance that has had no estimate.
    context()->lastLevel.store(37);
    // Set after the command above, so the SoftwareGainApplied row has a known value to read.
    context()->softwareGainApplied.store(0);
    Params before = Params::Of(context());

    EffectCommand command = GetParamCommand(c.id);
    CommandResult r = RunCommand(handle_, command, Reply(c.replySize), std::get<1>(GetParam()));
    EXPECT_EQ(r.status, 0);
    // The header and id take 16 bytes and each value word 4 more: 16 for an unknown id, 20 for one
    // word and 24 for a gain entry.
    const uint32_t written = kParamHeaderAndId + 4 * static_cast<uint32_t>(c.value.size());
    EXPECT_EQ(r.replySize, written) << "the reply size tells what was written";
    ParamReply p = ParseParamReply(r.reply, r.replySize);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.psize, 4u);
    EXPECT_EQ(p.vsize, 4 * c.value.size());
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.value, c.value);
    // The room after the answer must keep its fill; with 64 bytes offered and 20 written these are
    // the last 44.
    for (size_t i = written; i < r.reply.size(); ++i) EXPECT_EQ(r.reply[i], kReplyFill) << i;
    EXPECT_EQ(r.data, command.data);
    // Reading must not change a parameter.
    ExpectSameParams(before, Params::Of(context()));
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(GetParam, GetParamTest,
                         ::testing::Combine(::testing::Range<size_t>(0, GetParamCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return GetParamCases()[std::get<0>(info.param)].name +
                                    (std::get<1>(info.param) ? "_Unaligned" : "_Aligned");
                         });

// Every id of every row of the parameter table answers with its row's size
// and what the row reads, and a set-parameter with those very words leaves
// the instance as it was.
TEST_F(CommandFixture, EveryParameterIdAnswersItsRowsValue) {
    // A nonzero level, so that a last estimate answered as a plain 0 would be noticed.
    context()->lastLevel.store(37);
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        // Counts in 64 bits, so the loop also ends for a row whose last id is INT32_MAX, where a
        // 32-bit counter would overflow.
        for (int64_t wide = param.firstId; wide <= param.lastId; ++wide) {
            const int32_t id = static_cast<int32_t>(wide);
            SCOPED_TRACE(std::string(param.name) + " id " + std::to_string(id));
            // Taken anew for each id, so a failure points to the id that caused it.
            const Params before = Params::Of(context());
            // Offers room for two words whatever the row; the reply size checked below must shrink
            // to what the row really holds.
            CommandResult r = RunCommand(handle_, GetParamCommand(id), Reply(kParamTwoWordsSize));
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.replySize, kParamHeaderAndId + param.size);
            ParamReply p = ParseParamReply(r.reply, r.replySize);
            EXPECT_EQ(p.status, 0);
            EXPECT_EQ(p.vsize, param.size);
            EXPECT_EQ(p.value, before.At(id));
            // Rows without a setter end here, since they cannot be written back.
            if (param.set == nullptr) continue;
            // Sends back the very words just read. Get and set have to agree on layout and
            // conversion for the instance to come out unchanged.
            EffectCommand set = SetParamBytes(id, p.value.data(), param.size);
            EXPECT_EQ(SendWithStatusReply(handle_, set), 0);
            ExpectSameParams(before, Params::Of(context()));
        }
    }
    EXPECT_TRUE(LogLines().empty());
}

// A get-parameter command that is refused as a whole, with -22 as the returned status and nothing
// written.
struct BadGetParamCase {
    const char *name;
    EffectCommand command;
    ReplyOffer offer;
};

// Used to cut a command below the 16 bytes that hold the header and the id.
EffectCommand Truncated(EffectCommand c, size_t size) {
    c.data.resize(size);
    return c;
}

const std::vector<BadGetParamCase> &BadGetParamCases() {
    // The reply sizes depend on the id: a level needs 24 bytes, so 23 is refused, and an unknown
    // id needs 16 for its status, so 15 is refused.
    static const std::vector<BadGetParamCase> cases = {
        // The certification suite's probe: psize 0 in 12-byte buffers.
        {"Psize0In12Bytes", Truncated(GetParamCommand(0, 0, 0), 12), Reply(12)},
        {"Psize0", GetParamCommand(0, 0), Reply(kParamOneWordSize)},
        {"Psize8", GetParamCommand(0, 8), Reply(kParamTwoWordsSize)},
        {"Command15", Truncated(GetParamCommand(0), 15), Reply(kParamOneWordSize)},
        {"NullCommand", EffectCommand{EFFECT_CMD_GET_PARAM, {}}, Reply(kParamOneWordSize)},
        {"NullReply", GetParamCommand(0), NullReply(kParamOneWordSize)},
        {"NullReplySize", GetParamCommand(0), NullReplySize(kParamOneWordSize)},
        {"ReplyShortForOneWord", GetParamCommand(1), Reply(kParamOneWordSize - 1)},
        {"ReplyShortForTwoWords", GetParamCommand(kMiddleLevel), Reply(kParamTwoWordsSize - 1)},
        {"ReplyShortForTheStatus", GetParamCommand(7), Reply(kParamHeaderAndId - 1)},
        {"Reply0", GetParamCommand(0), ReplyWithRoom(0, kParamOneWordSize)},
    };
    return cases;
}

class BadGetParamTest : public CommandFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(BadGetParamTest, RefusesAndWritesNothing) {
    const BadGetParamCase &c = BadGetParamCases()[GetParam()];
    CommandResult r = RunCommand(handle_, c.command, c.offer);
    // Here the command itself fails. For an unknown id in a reply with enough room the command
    // returns 0, and the -22 stands in the reply.
    EXPECT_EQ(r.status, -22);
    EXPECT_TRUE(ReplyUntouched(r));
    EXPECT_EQ(r.replySize, c.offer.replySize);
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(GetParam, BadGetParamTest,
                         ::testing::Range<size_t>(0, BadGetParamCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(BadGetParamCases()[info.param].name);
                         });

// Clients pass one buffer as command and reply: the id must be read before
// the answer overwrites it.
TEST_F(CommandFixture, GetParamAnswersInTheCommandsOwnBuffer) {
    // A level inside the range with values unlike the fixture's, so an answer from another entry
    // cannot pass.
    const int32_t level = kLowestLevel + 5;
    EntryOf(level).gain.store(0.75f);
    EntryOf(level).speakerLevel.store(-3.5f);
    EffectCommand command = GetParamCommand(level, 4, 8);
    std::vector<uint8_t> buffer = command.data;
    // The answer takes 24 bytes and the command 16, so the shared buffer has to be grown before
    // the call.
    buffer.resize(kParamTwoWordsSize, 0);
    uint32_t replySize = kParamTwoWordsSize;
    // Called directly to pass one pointer as both command and reply. The command size stays at 16,
    // though the buffer behind it is longer.
    ASSERT_EQ(Effect_command(handle_, EFFECT_CMD_GET_PARAM, kParamHeaderAndId, buffer.data(),
                             &replySize, buffer.data()),
              0);
    ASSERT_EQ(replySize, kParamTwoWordsSize);
    ParamReply p = ParseParamReply(buffer, replySize);
    EXPECT_EQ(p.status, 0);
    // This fails if the answer was written over the id before the id had been read.
    EXPECT_EQ(p.id, level);
    // Fatal, because the copy below reads two words from the vector.
    ASSERT_EQ(p.value.size(), 2u);
    float value[2];
    memcpy(value, p.value.data(), sizeof(value));
    EXPECT_EQ(value[0], 0.75f);
    EXPECT_EQ(value[1], -3.5f);
}

// ---- Volume -----------------------------------------------------------------

struct VolumeCase {
    const char *name;
    ReplyOffer offer;
    bool written;
};

const std::vector<VolumeCase> &VolumeCases() {
    // Both words or nothing: 7 bytes are too few even for the first word alone to be written, and
    // with 12 the last four stay untouched.
    static const std::vector<VolumeCase> cases = {
        {"Reply8", Reply(8), true},
        {"Reply12", Reply(12), true},
        {"Reply4", ReplyWithRoom(4, 8), false},
        {"Reply7", ReplyWithRoom(7, 8), false},
        {"Reply0", ReplyWithRoom(0, 8), false},
        {"NullReply", NullReply(8), false},
        {"NullReplySize", NullReplySize(8), false},
    };
    return cases;
}

class VolumeTest : public CommandFixture,
                   public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(VolumeTest, AnswersUnityWithinTheReply) {
    const VolumeCase &c = VolumeCases()[std::get<0>(GetParam())];
    EffectCommand command{EFFECT_CMD_SET_VOLUME, {}};
    // 0.5 and 0.25 in 8.24 fixed point. The answer is 1.0 for both channels, so neither the
    // requested values nor an echo of them can pass.
    uint32_t requested[2] = {0x00800000u, 0x00400000u};
    AppendBytes(command.data, requested, sizeof(requested));

    CommandResult r = RunCommand(handle_, command, c.offer, std::get<1>(GetParam()));
    // The command succeeds even when the reply has no room for the volumes.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, command.data);
    EXPECT_EQ(r.replySize, c.offer.replySize);
    if (c.written) {
        EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 0)), 0x1000000u);
        EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 1)), 0x1000000u);
        for (size_t i = 8; i < r.reply.size(); ++i) EXPECT_EQ(r.reply[i], kReplyFill) << i;
    } else {
        EXPECT_TRUE(ReplyUntouched(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Volume, VolumeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, VolumeCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return std::string(VolumeCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Unaligned" : "_Aligned");
                         });

TEST_F(CommandFixture, GetConfigWritesAnUnalignedReply) {
    // The last argument asks for unaligned buffers, so the handler has to copy the struct out
    // bytewise instead of storing through a struct pointer.
    CommandResult r = RunCommand(handle_, GetConfig(), Reply(kConfigSize), true);
    EXPECT_EQ(r.status, 0);
    ExpectDefaultConfig(r.reply);
}

// ---- Enable and disable sequences with the speaker helper --------------------

using Calls = std::vector<std::pair<int, int32_t>>;

// Commands sent one after another to a single instance, with the helper calls and connects they
// must cause in all.
struct SequenceCase {
    const char *name;
    // Each step: a command (enable/disable or a latency to set), its result.
    std::vector<std::pair<EffectCommand, int32_t>> steps;
    // Pairs of stub function and argument; the calls that enable and disable the override are
    // recorded with 0.
    Calls calls;
    size_t connectAttempts;
};

// Setting the latency makes no helper call by itself. The value is passed on at the next enable,
// so EnableDisableEnable hands over 240 first and then 100. A refused enable or disable adds
// neither a helper call nor a connect. Rows that set no latency see the fixture's 11.
const std::vector<SequenceCase> &SequenceCases() {
    static const std::vector<SequenceCase> cases = {
        {"EnableOnce",
         {{SetParamInt(-2, 240), 0}, {Enable(), 0}},
         {{KIVRA_STUB_ENABLE_OVERRIDE, 0}, {KIVRA_STUB_SET_AUDIO_LATENCY, 240}},
         1},
        {"EnableTwice",
         {{Enable(), 0}, {Enable(), -38}},
         {{KIVRA_STUB_ENABLE_OVERRIDE, 0}, {KIVRA_STUB_SET_AUDIO_LATENCY, 11}},
         1},
        {"DisableNeverEnabled", {{Disable(), -38}}, {}, 0},
        {"EnableDisableEnable",
         {{SetParamInt(-2, 240), 0},
          {Enable(), 0},
          {Disable(), 0},
          {SetParamInt(-2, 100), 0},
          {Enable(), 0}},
         {{KIVRA_STUB_ENABLE_OVERRIDE, 0},
          {KIVRA_STUB_SET_AUDIO_LATENCY, 240},
          {KIVRA_STUB_DISABLE_OVERRIDE, 0},
          {KIVRA_STUB_ENABLE_OVERRIDE, 0},
          {KIVRA_STUB_SET_AUDIO_LATENCY, 100}},
         2},
        {"DisableTwice",
         {{Enable(), 0}, {Disable(), 0}, {Disable(), -38}},
         {{KIVRA_STUB_ENABLE_OVERRIDE, 0},
          {KIVRA_STUB_SET_AUDIO_LATENCY, 11},
          {KIVRA_STUB_DISABLE_OVERRIDE, 0}},
         1},
    };
    return cases;
}

class SequenceTest : public CommandFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(SequenceTest, CallsTheSpeakerHelperInOrder) {
    const SequenceCase &c = SequenceCases()[GetParam()];
    // The counter is not reset between tests, so the test works with the difference.
    uint64_t connectsBefore = connect_redirect_count();
    size_t enables = 0, disables = 0;
    for (const auto &step : c.steps) {
        EXPECT_EQ(SendWithStatusReply(handle_, step.first), step.second);
        // Only an enable that succeeded starts a connect to wait for; the refused second one in
        // EnableTwice does not.
        if (step.second == 0 && step.first.code == EFFECT_CMD_ENABLE) {
            ++enables;
            // Lets the link's attempt end before the next step, so that a disable right after it
            // cannot change how many connects are counted.
            ASSERT_TRUE(EnableSettled());
        }
        if (step.second == 0 && step.first.code == EFFECT_CMD_DISABLE) ++disables;
    }
    // Compares functions, arguments and order at once; a latency sent before the override was
    // enabled would fail.
    EXPECT_EQ(HelperCalls(), c.calls);
    // Every successful enable asks the link once; a refused one never does.
    EXPECT_EQ(connect_redirect_count() - connectsBefore, c.connectAttempts);
    // Priority 3 is the platform's debug level. There is one such line for each success, and
    // refused commands add none.
    EXPECT_EQ(CountLogLines(kTag, "EFFECT_CMD_ENABLE() OK", 3), enables);
    EXPECT_EQ(CountLogLines(kTag, "EFFECT_CMD_DISABLE() OK", 3), disables);
}

INSTANTIATE_TEST_SUITE_P(Sequences, SequenceTest,
                         ::testing::Range<size_t>(0, SequenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(SequenceCases()[info.param].name);
                         });

TEST_F(CommandFixture, EnableWithoutDaemonTakesTheDefaultLevelAndDisableKeepsIt) {
    ASSERT_EQ(SendWithStatusReply(handle_, Enable()), 0);
    EXPECT_EQ(state(), android::HUSHTONE_STATE_ACTIVE);
    ASSERT_TRUE(EnableSettled()) << "no connection: no answer can come, the first buffer need not wait";
    // The level used when no daemon answers. It is read from the handover, where the link's thread
    // leaves it.
    EXPECT_EQ(context()->handover.level.load(), 50);
    ASSERT_EQ(SendWithStatusReply(handle_, Disable()), 0);
    EXPECT_EQ(state(), android::HUSHTONE_STATE_INITIALIZED);
    // Disabling clears neither the level nor its ready flag.
    EXPECT_EQ(context()->handover.level.load(), 50);
    EXPECT_EQ(context()->handover.levelReady.load(), 1);
}

}  // namespace
