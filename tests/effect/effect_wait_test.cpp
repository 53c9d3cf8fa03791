// The one-time wait of an enabled instance's first buffer for its noise
// level, through the library record and the interface table. One daemon
// simulator serves the whole executable on a private socket, so the link
// connects once; each test only changes which requests it answers.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/process_calls.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/command/effect_commands.h"
#include "tests/support/level_range.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_lines.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;
using android::EffectHushtoneContext;
using Clock = std::chrono::steady_clock;

const char kTag[] = "EffectHushtone";
constexpr int kWatchdogMs = 10000;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One frame of 6400 on both channels through the interface table; returns
// the left output sample.
int16_t ProcessOneFrame(effect_handle_t h, int32_t *status) {
    int16_t in[2] = {6400, 6400};
    int16_t out[2] = {0, 0};
    audio_buffer_t inBuffer{1, {in}};
    audio_buffer_t outBuffer{1, {out}};
    *status = (*h)->process(h, &inBuffer, &outBuffer);
    return out[0];
}

// Instances made through the library record. Each level has its own gain,
// so that the output shows which level was applied: level L scales by
// (index + 1) / 64.
class WaitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        connect_redirect_set_path(dir_->file("harkd.sock").c_str());
        sim_ = new HarkdSim;
        HarkdSimConfig config;
        config.socketPath = dir_->file("harkd.sock");
        config.quiet = true;
        std::string error;
        ASSERT_TRUE(sim_->start(config, &error)) << error;
    }
    static void TearDownTestSuite() {
        delete sim_;  // stops it
        sim_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sim_, nullptr);
        sim_->setFaults({});
        sim_->clearFrames();
        kivra_stub_reset();
        kivra_stub_set_ringtone_mode(0);
        ClearLogLines();
    }
    void TearDown() override {
        for (effect_handle_t h : handles_) EXPECT_EQ(AELI.release_effect(h), 0);
    }

    effect_handle_t NewInstance() {
        effect_handle_t h = nullptr;
        EXPECT_EQ(AELI.create_effect(&kImplementationUuid, 1, 1, &h), 0);
        handles_.push_back(h);
        for (int32_t level = kLowestLevel; level <= kHighestLevel; ++level) {
            const float gain = (IndexOfLevel(level) + 1) / 64.0f;
            EXPECT_EQ(SendWithStatusReply(h, SetParamGain(level, gain, 0.0f)), 0);
        }
        return h;
    }
    // Enables `h` and waits until the daemon has the request it sent.
    void EnableAndWaitForRequest(effect_handle_t h) {
        const size_t requests = sim_->frameCount(kSimMsgNoiseEstimate);
        ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);
        ASSERT_TRUE(sim_->waitForFrames(kSimMsgNoiseEstimate, requests + 1, kWatchdogMs));
    }
    // Forgets the instance that the test has released itself.
    void Forget(effect_handle_t h) {
        for (size_t i = 0; i < handles_.size(); ++i) {
            if (handles_[i] == h) handles_.erase(handles_.begin() + static_cast<long>(i));
        }
    }

    static int16_t Scaled(int32_t level) {
        return static_cast<int16_t>(100 * (IndexOfLevel(level) + 1));
    }
    static EffectHushtoneContext *ContextOf(effect_handle_t h) {
        return reinterpret_cast<EffectHushtoneContext *>(h);
    }

    static TempDir *dir_;
    static HarkdSim *sim_;
    std::vector<effect_handle_t> handles_;
};

TempDir *WaitTest::dir_ = nullptr;
HarkdSim *WaitTest::sim_ = nullptr;

// The first buffer of an instance whose level is on its way, on a thread of
// its own, as the audio thread runs it.
class FirstBuffer {
public:
    explicit FirstBuffer(effect_handle_t h)
        : thread_([this, h] { out_.store(ProcessOneFrame(h, &status_)); }) {}
    ~FirstBuffer() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the call to return; its left output sample.
    int16_t Join(int32_t *status) {
        thread_.join();
        *status = status_;
        return out_.load();
    }

private:
    int32_t status_ = -1;
    std::atomic<int16_t> out_{0};
    std::thread thread_;
};

TEST_F(WaitTest, TimesOutAfterAboutOneSecondAndTakesDefaultLevel) {
    sim_->setFaults({SimNoAnswerToNoise(0)});
    effect_handle_t a = NewInstance();
    EnableAndWaitForRequest(a);
    ClearLogLines();

    int32_t status = -1;
    const Clock::time_point start = Clock::now();
    const int16_t out = ProcessOneFrame(a, &status);
    const double waited = SecondsSince(start);

    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 0.8 * HUSHTONE_LEVEL_WAIT_SECONDS);
    EXPECT_LE(waited, 5.0 * HUSHTONE_LEVEL_WAIT_SECONDS);
    ExpectOnlyTimedOutWait(a);
    EXPECT_EQ(ContextOf(a)->handover.level.load(), HUSHTONE_DEFAULT_LEVEL);
    EXPECT_EQ(ContextOf(a)->lastLevel.load(), kDefaultLevel);
    EXPECT_EQ(out, Scaled(kDefaultLevel));

    // The wait is made once only.
    ClearLogLines();
    EXPECT_EQ(ProcessOneFrame(a, &status), Scaled(kDefaultLevel));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(LogLines().size(), 0u);
}

// One answer serves every instance waiting: the reply to a second
// instance's request ends the first one's wait.
TEST_F(WaitTest, DeliveryDuringWaitEndsItAtOnce) {
    sim_->setFaults({SimNoAnswerToNoise(1)});  // the first request goes unanswered
    sim_->setLevel(33);
    effect_handle_t a = NewInstance();
    EnableAndWaitForRequest(a);
    FirstBuffer audio(a);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(a)));
    // The call counts as running on the active path while it waits.
    EXPECT_EQ(android::process_calls_inside(&ContextOf(a)->processCalls), 1u);

    EnableAndWaitForRequest(NewInstance());
    int32_t status = -1;
    const int16_t out = audio.Join(&status);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountLogLines(kTag, TimedOutLine(a)), 0u) << "the wait ran its full second";
    EXPECT_EQ(CountLogLines(kTag, ReceivedLine(a), 6), 1u);
    EXPECT_EQ(ContextOf(a)->lastLevel.load(), 33);
    EXPECT_EQ(out, Scaled(33));
    EXPECT_EQ(android::process_calls_inside(&ContextOf(a)->processCalls), 0u);
}

TEST_F(WaitTest, LevelDeliveredBeforeFirstCallMeansNoWait) {
    sim_->setLevel(41);
    effect_handle_t a = NewInstance();
    ASSERT_EQ(SendWithStatusReply(a, Enable()), 0);
    ASSERT_TRUE(WaitForLogLine(ReceivedLine(a)));
    ClearLogLines();

    int32_t status = -1;
    EXPECT_EQ(ProcessOneFrame(a, &status), Scaled(41));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ContextOf(a)->lastLevel.load(), 41);
    EXPECT_EQ(LogLines().size(), 0u);
}

// Every ring starts like the instance's first, however its first ring went:
// the enable sends a fresh request, the ring's first buffer waits for its
// answer until one second after the enable, and with none it plays the
// default; the first ring's level is neither applied nor reported as the
// second's.
enum class FirstRing { Waited, LevelBeforeFirstBuffer };

class SecondRingTest : public WaitTest, public ::testing::WithParamInterface<FirstRing> {
protected:
    // Ring one at level 27, either way round.
    void RingOnce(effect_handle_t a) {
        if (GetParam() == FirstRing::Waited) {
            sim_->setFaults({SimNoAnswerToNoise(1)});
            EnableAndWaitForRequest(a);
            FirstBuffer audio(a);
            ASSERT_TRUE(WaitForLogLine(WaitingLine(a)));
            EnableAndWaitForRequest(NewInstance());  // answered: level 27 for both
            int32_t status = -1;
            EXPECT_EQ(audio.Join(&status), Scaled(27));
        } else {
            ASSERT_EQ(SendWithStatusReply(a, Enable()), 0);
            ASSERT_TRUE(WaitForLogLine(ReceivedLine(a)));
            int32_t status = -1;
            EXPECT_EQ(ProcessOneFrame(a, &status), Scaled(27));
            EXPECT_EQ(CountLogLines(kTag, WaitingLine(a)), 0u);
        }
        ASSERT_EQ(ContextOf(a)->lastLevel.load(), 27);
        ASSERT_EQ(SendWithStatusReply(a, Disable()), 0);
    }
};

TEST_P(SecondRingTest, WaitsForItsOwnAnswerAndPlaysTheDefaultWithout) {
    sim_->setLevel(27);
    effect_handle_t a = NewInstance();
    RingOnce(a);

    // Ring two: the daemon stays silent.
    sim_->setFaults({SimNoAnswerToNoise(0)});
    EnableAndWaitForRequest(a);
    EXPECT_EQ(ContextOf(a)->handover.level.load(), 0) << "ring one's level is not ring two's";
    EXPECT_EQ(ContextOf(a)->handover.levelSource.load(), HUSHTONE_LEVEL_NONE);
    ClearLogLines();
    int32_t status = -1;
    const Clock::time_point start = Clock::now();
    const int16_t out = ProcessOneFrame(a, &status);
    const double waited = SecondsSince(start);
    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 0.8 * HUSHTONE_LEVEL_WAIT_SECONDS);
    EXPECT_LE(waited, 5.0 * HUSHTONE_LEVEL_WAIT_SECONDS);
    ExpectOnlyTimedOutWait(a);
    EXPECT_EQ(out, Scaled(kDefaultLevel)) << "the default at once, no ramp from ring one";
    EXPECT_EQ(ContextOf(a)->handover.levelSource.load(), HUSHTONE_LEVEL_TIMED_OUT);

    // Ring three is answered: the first buffer has its level at once.
    ASSERT_EQ(SendWithStatusReply(a, Disable()), 0);
    sim_->setFaults({});
    sim_->setLevel(45);
    ClearLogLines();
    ASSERT_EQ(SendWithStatusReply(a, Enable()), 0);
    ASSERT_TRUE(WaitForLogLine(ReceivedLine(a)));
    EXPECT_EQ(ProcessOneFrame(a, &status), Scaled(45));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ContextOf(a)->lastLevel.load(), 45);
}

INSTANTIATE_TEST_SUITE_P(FirstRings, SecondRingTest,
                         ::testing::Values(FirstRing::Waited, FirstRing::LevelBeforeFirstBuffer),
                         [](const ::testing::TestParamInfo<FirstRing> &info) {
                             return std::string(info.param == FirstRing::Waited
                                                    ? "FirstRingWaited"
                                                    : "FirstRingHadItsLevelFirst");
                         });

// A level that comes after the first buffer stopped waiting is applied as a
// ramp from the default, never as a step.
TEST_F(WaitTest, LateAnswerRamps) {
    sim_->setFaults({SimNoAnswerToNoise(1)});
    sim_->setLevel(22);
    effect_handle_t a = NewInstance();
    EnableAndWaitForRequest(a);
    int32_t status = -1;
    EXPECT_EQ(ProcessOneFrame(a, &status), Scaled(kDefaultLevel)) << "the wait ran out";
    // The answer to another instance's request comes late for this one.
    EnableAndWaitForRequest(NewInstance());
    ASSERT_TRUE(WaitForLogLine(ReceivedLine(a)));
    std::vector<int16_t> outs;
    for (int frame = 0; frame < 48000; ++frame) outs.push_back(ProcessOneFrame(a, &status));
    EXPECT_EQ(outs.back(), Scaled(22));
    for (size_t i = 1; i < outs.size(); ++i) {
        ASSERT_LE(outs[i], outs[i - 1]) << "frame " << i;
        // 1/256 of the gain a frame at most, on an input of 6400.
        ASSERT_LE(outs[i - 1] - outs[i], 6400 / 256 + 1) << "frame " << i;
    }
    EXPECT_LE(outs[0] - Scaled(kDefaultLevel), 0);
    EXPECT_GE(outs[0], Scaled(kDefaultLevel) - 6400 / 256 - 1) << "the first frame after steps";
}

// Release withdraws an instance that never got a level: its wait ends and
// the call finishes on the live context with the level it holds (0: the
// lowest entry) before the release returns.
TEST_F(WaitTest, ReleaseWakesTheWaitingBuffer) {
    sim_->setFaults({SimNoAnswerToNoise(0)});
    effect_handle_t a = NewInstance();
    EnableAndWaitForRequest(a);
    FirstBuffer audio(a);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(a)));

    Forget(a);
    EXPECT_EQ(AELI.release_effect(a), 0);
    int32_t status = -1;
    EXPECT_EQ(audio.Join(&status), Scaled(kLowestLevel));  // level 0: the lowest entry
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountLogLines(kTag, TimedOutLine(a)), 0u);
}

}  // namespace
