// The ring's end handed back at once: process() of an instance that is not
// active (before its first enable, after a disable, while it is released)
// returns -ENODATA, and still adds its input into its output, at the volume
// the server asked for last (EFFECT_CMD_SET_VOLUME, unity until one comes),
// in both sample formats. The volume's reply stays unity.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/process_calls.h"
#include "host/kivra/kivra_stub.h"
#include "tests/effect/context_fixture.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::ContextTest;
using hushtone_test::EnableAtLevel;
using hushtone_test::SetGainEntry;

constexpr uint32_t kUnity = 0x1000000;

// SET_VOLUME with `words` (8 bytes for left and right, or any other size),
// and a reply of 8 bytes; returns the command's status and checks the reply.
int32_t SetVolume(EffectHushtoneContext *context, const std::vector<uint32_t> &words) {
    hushtone_test::EffectCommand command{EFFECT_CMD_SET_VOLUME, {}};
    hushtone_test::AppendBytes(command.data, words.data(), words.size() * sizeof(uint32_t));
    const hushtone_test::CommandResult r =
        hushtone_test::RunCommandWith(Effect_command, reinterpret_cast<effect_handle_t>(context),
                                      command, hushtone_test::Reply(8));
    EXPECT_EQ(static_cast<uint32_t>(hushtone_test::ReplyWord(r, 0)), kUnity) << "unity, always";
    EXPECT_EQ(static_cast<uint32_t>(hushtone_test::ReplyWord(r, 1)), kUnity);
    return r.status;
}

int32_t Disable(EffectHushtoneContext *context) {
    return hushtone_test::RunCommandWith(Effect_command, reinterpret_cast<effect_handle_t>(context),
                                         hushtone_test::Disable(), hushtone_test::Reply(4))
        .status;
}

// One buffer of 4 frames: input 8000 (or 8000 / 32768 in float) on the
// left, -4000 on the right, into an output holding 1000 (the chain's mix);
// returns the status and the output as 16-bit values.
int32_t ProcessMix(EffectHushtoneContext *context, bool isFloat, std::vector<int32_t> *out) {
    constexpr size_t kFrames = 4;
    std::vector<int16_t> in16(2 * kFrames), out16(2 * kFrames, 1000);
    for (size_t k = 0; k < kFrames; ++k) {
        in16[2 * k] = 8000;
        in16[2 * k + 1] = -4000;
    }
    std::vector<float> inF, outF(2 * kFrames, 1000 / 32768.0f);
    for (int16_t v : in16) inF.push_back(v / 32768.0f);
    audio_buffer_t in{kFrames, {isFloat ? static_cast<void *>(inF.data()) : in16.data()}};
    audio_buffer_t outBuffer{kFrames, {isFloat ? static_cast<void *>(outF.data()) : out16.data()}};
    const int32_t status =
        Effect_process(reinterpret_cast<effect_handle_t>(context), &in, &outBuffer);
    out->clear();
    for (size_t i = 0; i < 2 * kFrames; ++i) {
        out->push_back(isFloat ? static_cast<int32_t>(outF[i] * 32768.0f) : out16[i]);
    }
    return status;
}

std::vector<int32_t> Frames(int32_t left, int32_t right) {
    std::vector<int32_t> v(8);
    for (size_t k = 0; k < 4; ++k) {
        v[2 * k] = left;
        v[2 * k + 1] = right;
    }
    return v;
}

enum class When { BeforeTheFirstEnable, AfterDisable, WhileReleased };

struct EndCase {
    const char *name;
    When when;
    std::vector<std::vector<uint32_t>> volumes;  // SET_VOLUME commands, in order
    int32_t left, right;                          // the output expected
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class RingEndTest : public ContextTest,
                    public ::testing::WithParamInterface<std::tuple<EndCase, bool>> {};

TEST_P(RingEndTest, SaysNoDataAndAccumulatesAtTheServersVolume) {
    const EndCase &c = std::get<0>(GetParam());
    const bool isFloat = std::get<1>(GetParam());
    if (isFloat) {
        ASSERT_EQ(hushtone_test::RunCommandWith(
                      Effect_command, reinterpret_cast<effect_handle_t>(context_),
                      hushtone_test::SetConfig(hushtone_test::PlatformConfig(AUDIO_FORMAT_PCM_FLOAT)),
                      hushtone_test::Reply(4))
                      .status,
                  0);
    }
    SetGainEntry(context_, 40, 0.5f, 3.0f);
    for (const std::vector<uint32_t> &volume : c.volumes) EXPECT_EQ(SetVolume(context_, volume), 0);
    if (c.when != When::BeforeTheFirstEnable) {
        EnableAtLevel(context_, 40);
        std::vector<int32_t> ringing;
        ASSERT_EQ(ProcessMix(context_, isFloat, &ringing), 0);
        EXPECT_EQ(ringing, Frames(4500, -1500)) << "while active the gain, no volume";
        if (c.when == When::AfterDisable) {
            ASSERT_EQ(Disable(context_), 0);
        } else {
            android::process_calls_mark_releasing(&context_->processCalls);
        }
    }
    kivra_stub_reset();
    for (int buffer = 0; buffer < 3; ++buffer) {
        std::vector<int32_t> out;
        EXPECT_EQ(ProcessMix(context_, isFloat, &out), -ENODATA) << "buffer " << buffer;
        EXPECT_EQ(out, Frames(c.left, c.right)) << "buffer " << buffer;
    }
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_IS_RINGTONE_MODE), 0u);
    context_->processCalls.store(0);
}

const std::vector<EndCase> kEndCases = {
    {"NoVolumeYet", When::AfterDisable, {}, 9000, -3000},
    {"QuarterVolume", When::AfterDisable, {{kUnity / 4, kUnity / 4}}, 3000, 0},
    {"LeftAndRightApart", When::AfterDisable, {{kUnity / 2, kUnity / 4}}, 5000, 0},
    {"TheLatestVolume", When::AfterDisable, {{kUnity / 4, kUnity / 4}, {kUnity / 2, kUnity / 2}},
     5000, -1000},
    // Not 8 bytes: the command is answered and the volume it carried is not
    // taken.
    {"ShortVolumeIgnored", When::AfterDisable, {{kUnity / 2, kUnity / 2}, {kUnity / 4}}, 5000,
     -1000},
    {"LongVolumeIgnored", When::AfterDisable, {{kUnity / 4, kUnity / 4, kUnity / 4}}, 9000, -3000},
    {"UnityAgain", When::AfterDisable, {{kUnity / 4, kUnity / 4}, {kUnity, kUnity}}, 9000, -3000},
    {"BeforeTheFirstEnable", When::BeforeTheFirstEnable, {}, 9000, -3000},
    {"BeforeTheFirstEnableAtAVolume", When::BeforeTheFirstEnable, {{kUnity / 4, kUnity / 4}},
     3000, 0},
    {"WhileReleased", When::WhileReleased, {{kUnity / 2, kUnity / 2}}, 5000, -1000},
};

INSTANTIATE_TEST_SUITE_P(Cases, RingEndTest,
                         ::testing::Combine(::testing::ValuesIn(kEndCases),
                                            ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<EndCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Float" : "Pcm16");
                         });

// A volume that saturates in 16 bits saturates as the sum does.
TEST_F(ContextTest, LoudVolumeSaturates) {
    EXPECT_EQ(SetVolume(context_, {4 * kUnity, 4 * kUnity}), 0);
    std::vector<int32_t> out;
    EXPECT_EQ(ProcessMix(context_, false, &out), -ENODATA);
    EXPECT_EQ(out, Frames(32767, -15000));
}

}  // namespace
