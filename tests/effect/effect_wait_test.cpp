// The one-time wait of an active instance for its first noise level.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "effect/EffectHushtone.h"
#include "noise/noise.h"
#include "tests/effect/context_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using hushtone_test::CountLogLines;
using hushtone_test::Process;
using hushtone_test::SetGainEntry;
using Clock = std::chrono::steady_clock;

const char kTag[] = "EffectHushtone";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An enabled instance that has not yet waited. Each level has its own gain
// so that the output shows which level was applied: level L scales by
// (L - 19) / 64.
class WaitTest : public hushtone_test::ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        for (int32_t level = 20; level <= 50; ++level) {
            SetGainEntry(context_, level, (level - 19) / 64.0f, 0.0f);
        }
        context_->state.store(android::HUSHTONE_STATE_ACTIVE);
    }
    void TearDown() override {
        dsp_cancel_noise_estimate(context_);
        ContextTest::TearDown();
    }

    // One frame of 6400 on both channels; returns the left output sample.
    int16_t ProcessOneFrame(int32_t *status) {
        int16_t in[2] = {6400, 6400};
        int16_t out[2] = {0, 0};
        *status = Process(context_, in, out, 1);
        return out[0];
    }
    static int16_t Scaled(int32_t level) { return static_cast<int16_t>(100 * (level - 19)); }
};

TEST_F(WaitTest, TimesOutAfterAboutOneSecondAndTakesDefaultLevel) {
    int32_t status = -1;
    const Clock::time_point start = Clock::now();
    const int16_t out = ProcessOneFrame(&status);
    const double waited = SecondsSince(start);

    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 0.8);
    EXPECT_LE(waited, 5.0);
    const std::vector<hushtone_test::LogLine> lines = hushtone_test::LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, hushtone_test::WaitingLine(context_));
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[1].text, hushtone_test::TimedOutLine(context_));
    EXPECT_EQ(lines[1].priority, 6);
    EXPECT_EQ(context_->noiseEstimate.load(), 50);
    EXPECT_EQ(context_->lastEstimate.load(), 50);
    EXPECT_EQ(out, Scaled(50));

    // The wait is made once only.
    hushtone_test::ClearLogLines();
    EXPECT_EQ(ProcessOneFrame(&status), Scaled(50));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

TEST_F(WaitTest, DeliveryDuringWaitEndsItAtOnce) {
    dsp_join_noise_list(context_);
    std::atomic<int32_t> status{-1};
    std::atomic<int16_t> out{0};
    std::atomic<double> callSeconds{0.0};
    std::thread audio([&] {
        int32_t s = -1;
        const Clock::time_point start = Clock::now();
        out.store(ProcessOneFrame(&s));
        callSeconds.store(SecondsSince(start));
        status.store(s);
    });
    ASSERT_TRUE(hushtone_test::WaitForLogLine(hushtone_test::WaitingLine(context_)));
    // The call counts as running on the active path while it waits.
    EXPECT_EQ(context_->activeProcessCalls.load(), 1);
    dsp_deliver_noise_estimate(33);
    audio.join();

    EXPECT_EQ(status.load(), 0);
    EXPECT_LT(callSeconds.load(), 0.9) << "the wait ran its full second";
    EXPECT_EQ(CountLogLines(kTag, hushtone_test::TimedOutLine(context_)), 0u);
    EXPECT_EQ(CountLogLines(kTag, hushtone_test::ReceivedLine(context_), 6), 1u);
    EXPECT_EQ(context_->lastEstimate.load(), 33);
    EXPECT_EQ(out.load(), Scaled(33));
    EXPECT_EQ(context_->activeProcessCalls.load(), 0);
    EXPECT_EQ(dsp_noise_list_size(), 0u);
}

TEST_F(WaitTest, LevelDeliveredBeforeFirstCallMeansNoWait) {
    dsp_join_noise_list(context_);
    dsp_deliver_noise_estimate(41);
    hushtone_test::ClearLogLines();

    int32_t status = -1;
    EXPECT_EQ(ProcessOneFrame(&status), Scaled(41));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(context_->lastEstimate.load(), 41);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

TEST_F(WaitTest, ReenableAfterTheWaitDoesNotWaitAgain) {
    dsp_join_noise_list(context_);
    std::thread audio([&] {
        int32_t s = -1;
        ProcessOneFrame(&s);
    });
    ASSERT_TRUE(hushtone_test::WaitForLogLine(hushtone_test::WaitingLine(context_)));
    dsp_deliver_noise_estimate(27);
    audio.join();

    // Disable, then enable again: enabling clears the ready flag.
    context_->state.store(android::HUSHTONE_STATE_INITIALIZED);
    context_->state.store(android::HUSHTONE_STATE_ACTIVE);
    context_->estimateReady.store(0);
    hushtone_test::ClearLogLines();

    int32_t status = -1;
    EXPECT_EQ(ProcessOneFrame(&status), Scaled(27));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);

    // A later delivery replaces the level from the next call on.
    dsp_join_noise_list(context_);
    dsp_deliver_noise_estimate(45);
    EXPECT_EQ(ProcessOneFrame(&status), Scaled(45));
    EXPECT_EQ(context_->lastEstimate.load(), 45);
}

}  // namespace
