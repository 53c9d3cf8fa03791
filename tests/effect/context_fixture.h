// Contexts made the way EffectCreate makes them, and small helpers shared by
// the effect tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"
#include "tests/command/effect_commands.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_lines.h"
#include "tests/support/test_env.h"

namespace hushtone_test {

using android::EffectHushtoneContext;
using android::HushtoneGainEntry;

// A context in the initialized state. Its storage is filled with a pattern
// first, as creation does not clear it, so that a field left unset shows.
inline EffectHushtoneContext *NewContext() {
    EffectHushtoneContext *context = new EffectHushtoneContext;
    memset(static_cast<void *>(context), 0xA5, sizeof(*context));
    context->effectInterface = nullptr;
    context->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
    context->sessionId = 7;
    EXPECT_EQ(android::EffectHushtone_init(context), 0);
    context->state.store(android::HUSHTONE_STATE_INITIALIZED);
    return context;
}

// As release frees it: withdrawn from the link's lists first.
inline void FreeContext(EffectHushtoneContext *context) {
    dsp_cancel_noise_estimate(&context->handover);
    android::EffectHushtone_memFree(context);
    free(context->workBuffer);
    delete context;
}

// One buffer through process, in whichever sample format the context has.
inline int32_t ProcessRaw(EffectHushtoneContext *context, void *in, void *out, size_t frames) {
    audio_buffer_t inBuffer;
    audio_buffer_t outBuffer;
    inBuffer.frameCount = frames;
    inBuffer.raw = in;
    outBuffer.frameCount = frames;
    outBuffer.raw = out;
    return Effect_process(reinterpret_cast<effect_handle_t>(context), &inBuffer, &outBuffer);
}

inline int32_t Process(EffectHushtoneContext *context, int16_t *in, int16_t *out, size_t frames) {
    return ProcessRaw(context, in, out, frames);
}

inline uint32_t FloatBits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// One sample's output before, input, and output after.
template <typename T>
struct SampleCase {
    T out;
    T in;
    T expected;
};

// Runs the samples as one buffer (padded with zeros to whole frames) and
// checks the status and each sample with `same`.
template <typename T, typename Same>
void RunSampleCases(EffectHushtoneContext *context, const std::vector<SampleCase<T>> &samples,
                    int32_t status, Same same) {
    std::vector<T> in, out, expected;
    for (const SampleCase<T> &s : samples) {
        in.push_back(s.in);
        out.push_back(s.out);
        expected.push_back(s.expected);
    }
    if (in.size() % 2 != 0) {
        in.push_back(T(0));
        out.push_back(T(0));
        expected.push_back(T(0));
    }
    ASSERT_EQ(ProcessRaw(context, in.data(), out.data(), in.size() / 2), status);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_TRUE(same(out[i], expected[i]))
            << "sample " << i << ": out " << samples[i].out << " in " << samples[i].in << " gave "
            << out[i] << ", expected " << expected[i];
    }
}

// An enabled context that holds `level`, as after the daemon's answer: the
// enable command (with no daemon listening, so that no answer can come and
// the first buffer does not wait), then the level delivered to its
// hand-over. The log and the speaker helper's calls are cleared afterwards.
// Only for tests that link the library's objects.
inline void EnableAtLevel(EffectHushtoneContext *context, int32_t level) {
    const CommandResult enabled = RunCommandWith(
        Effect_command, reinterpret_cast<effect_handle_t>(context), Enable(), Reply(4));
    ASSERT_EQ(enabled.status, 0);
    ASSERT_EQ(ReplyWord(enabled), 0);
    // The link's thread serves the request (no daemon: its connect fails)
    // before the level is handed over, so nothing of it comes later.
    ASSERT_TRUE(dsp_link_wait_idle(10000));
    level_handover_deliver(&context->handover, level, HUSHTONE_LEVEL_DELIVERED);
    ClearLogLines();
    kivra_stub_reset();
}

// Sets gain table entry `level` through the parameter interface.
inline void SetGainEntry(EffectHushtoneContext *context, int32_t level, float gain,
                         float speakerLevel) {
    float value[2] = {gain, speakerLevel};
    ASSERT_EQ(android::EffectHushtone_setParameter(context, &level, value), 0);
}

// An enabled context at `level` whose table entry holds `gain`, with the
// force-software-gain setting `force` and the helper's ringtone mode.
inline void PrepareSoftwareGain(EffectHushtoneContext *context, int32_t level, float gain,
                                int32_t force, int ringtoneMode) {
    EnableAtLevel(context, level);
    SetGainEntry(context, level, gain, 9.0f);
    int32_t id = android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN;
    ASSERT_EQ(android::EffectHushtone_setParameter(context, &id, &force), 0);
    kivra_stub_set_ringtone_mode(ringtoneMode);
}

// After one buffer on the software path at `level`: the helper was asked
// for the mode once and never told a level.
inline void ExpectSoftwareGainApplied(const EffectHushtoneContext *context, int32_t level) {
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_IS_RINGTONE_MODE), 1u);
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), 0u);
    EXPECT_EQ(context->softwareGainApplied.load(), 1);
    EXPECT_EQ(context->lastLevel.load(), level);
}

// Replaces the context's gain table by one with a guard entry on each side,
// so that any read or write outside the 31 entries shows. Entry i holds gain
// (i + 1) / 64 and speaker level i; the guards hold gain 100 and speaker
// levels 900 (below) and 901 (above).
class GuardedGainTable {
public:
    static constexpr float kGuardGain = 100.0f;
    static constexpr float kGuardLevelBelow = 900.0f;
    static constexpr float kGuardLevelAbove = 901.0f;

    explicit GuardedGainTable(EffectHushtoneContext *context)
        : context_(context), own_(context->gainTable) {
        Fill(0, kGuardGain, kGuardLevelBelow);
        Fill(kSize + 1, kGuardGain, kGuardLevelAbove);
        for (int i = 0; i < kSize; ++i) Fill(i + 1, (i + 1) / 64.0f, static_cast<float>(i));
        context_->gainTable = &entries_[1];
    }
    ~GuardedGainTable() { context_->gainTable = own_; }
    GuardedGainTable(const GuardedGainTable &) = delete;
    GuardedGainTable &operator=(const GuardedGainTable &) = delete;

    static float GainOf(int index) { return (index + 1) / 64.0f; }
    // Bits of the two guards, gain then speaker level, below then above.
    std::vector<uint32_t> GuardBits() const {
        const HushtoneGainEntry *guards[] = {&entries_[0], &entries_[kSize + 1]};
        std::vector<uint32_t> bits;
        for (const HushtoneGainEntry *e : guards) {
            bits.push_back(FloatBits(e->gain.load()));
            bits.push_back(FloatBits(e->speakerLevel.load()));
        }
        return bits;
    }
    // Bits of all 33 entries, guards included, gain then speaker level.
    std::vector<uint32_t> Bits() const {
        std::vector<uint32_t> bits;
        for (const HushtoneGainEntry &e : entries_) {
            bits.push_back(FloatBits(e.gain.load()));
            bits.push_back(FloatBits(e.speakerLevel.load()));
        }
        return bits;
    }

private:
    static constexpr int kSize = android::HUSHTONE_GAIN_TABLE_SIZE;
    void Fill(int slot, float gain, float level) {
        entries_[slot].gain.store(gain);
        entries_[slot].speakerLevel.store(level);
    }

    EffectHushtoneContext *context_;
    HushtoneGainEntry *own_;
    HushtoneGainEntry entries_[kSize + 2];
};

// Clean log, speaker helper stand-in in its default state, one fresh
// context, and no daemon listening where the library connects.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        connect_redirect_set_path(dir_.file("nobody-listens").c_str());
        ClearLogLines();
        kivra_stub_reset();
        kivra_stub_set_ringtone_mode(0);
        context_ = NewContext();
    }
    void TearDown() override { FreeContext(context_); }

    TempDir dir_;
    EffectHushtoneContext *context_ = nullptr;
};

}  // namespace hushtone_test
