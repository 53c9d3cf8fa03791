// The list of instances waiting for a noise level.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "tests/support/alloc_counter.h"
#include "noise/noise.h"
#include "tests/effect/context_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_test::CountLogLines;
using hushtone_test::ReceivedLine;

const char kTag[] = "EffectHushtone";

std::string SizeLine(unsigned size) { return "noise list size: " + std::to_string(size); }

class NoiseListTest : public ::testing::Test {
protected:
    void SetUp() override {
        hushtone_test::ClearLogLines();
        kivra_stub_reset();
        ASSERT_EQ(dsp_noise_list_size(), 0u);
    }
    void TearDown() override {
        for (EffectHushtoneContext *c : contexts_) {
            dsp_cancel_noise_estimate(c);
            hushtone_test::FreeContext(c);
        }
        EXPECT_EQ(dsp_noise_list_size(), 0u);
    }
    // Contexts in ascending address order.
    std::vector<EffectHushtoneContext *> Contexts(size_t n) {
        std::vector<EffectHushtoneContext *> made;
        for (size_t i = 0; i < n; ++i) made.push_back(hushtone_test::NewContext());
        std::sort(made.begin(), made.end());
        contexts_.insert(contexts_.end(), made.begin(), made.end());
        return made;
    }
    // Forgets a context that the test has freed itself.
    void Forget(EffectHushtoneContext *c) {
        contexts_.erase(std::find(contexts_.begin(), contexts_.end(), c));
    }

    std::vector<EffectHushtoneContext *> contexts_;
};

TEST_F(NoiseListTest, DeliveryToEmptyListOnlyLogsItsSize) {
    dsp_deliver_noise_estimate(30);
    const std::vector<hushtone_test::LogLine> lines = hushtone_test::LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, kTag);
    EXPECT_EQ(lines[0].text, SizeLine(0));
    EXPECT_EQ(lines[0].priority, 3);
}

TEST_F(NoiseListTest, DeliversToEveryContextInAscendingAddressOrder) {
    std::vector<EffectHushtoneContext *> c = Contexts(3);
    // Joined out of order.
    dsp_join_noise_list(c[2]);
    dsp_join_noise_list(c[0]);
    dsp_join_noise_list(c[1]);
    EXPECT_EQ(dsp_noise_list_size(), 3u);

    dsp_deliver_noise_estimate(42);

    const std::vector<hushtone_test::LogLine> lines = hushtone_test::LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, SizeLine(3));
    EXPECT_EQ(lines[0].priority, 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i + 1].text, ReceivedLine(c[i]));
        EXPECT_EQ(lines[i + 1].priority, 6);
        EXPECT_EQ(c[i]->noiseEstimate.load(), 42);
        EXPECT_EQ(c[i]->estimateReady.load(), 1);
    }
    EXPECT_EQ(dsp_noise_list_size(), 0u);
}

TEST_F(NoiseListTest, JoiningTwiceListsOnce) {
    EffectHushtoneContext *a = Contexts(1)[0];
    dsp_join_noise_list(a);
    dsp_join_noise_list(a);
    EXPECT_EQ(dsp_noise_list_size(), 1u);
    dsp_deliver_noise_estimate(25);
    EXPECT_EQ(CountLogLines(kTag, SizeLine(1)), 1u);
    EXPECT_EQ(CountLogLines(kTag, ReceivedLine(a)), 1u);
}

TEST_F(NoiseListTest, ContextJoiningAfterDeliveryWaitsForTheNext) {
    EffectHushtoneContext *a = Contexts(1)[0];
    dsp_join_noise_list(a);
    dsp_deliver_noise_estimate(25);
    a->estimateReady.store(0);  // enabled again
    dsp_join_noise_list(a);
    EXPECT_EQ(dsp_noise_list_size(), 1u);
    EXPECT_EQ(a->noiseEstimate.load(), 25);
    dsp_deliver_noise_estimate(26);
    EXPECT_EQ(a->noiseEstimate.load(), 26);
    EXPECT_EQ(a->estimateReady.load(), 1);
}

TEST_F(NoiseListTest, WithdrawingUnlistedContextMarksItReadyAndKeepsList) {
    std::vector<EffectHushtoneContext *> c = Contexts(2);
    dsp_join_noise_list(c[1]);
    dsp_cancel_noise_estimate(c[0]);
    EXPECT_EQ(c[0]->estimateReady.load(), 1);
    EXPECT_EQ(c[0]->noiseEstimate.load(), 0);
    EXPECT_EQ(dsp_noise_list_size(), 1u);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

TEST_F(NoiseListTest, WithdrawnContextIsNeverReached) {
    std::vector<EffectHushtoneContext *> c = Contexts(2);
    dsp_join_noise_list(c[0]);
    dsp_join_noise_list(c[1]);
    dsp_cancel_noise_estimate(c[0]);
    EXPECT_EQ(dsp_noise_list_size(), 1u);
    c[0]->estimateReady.store(0);

    dsp_deliver_noise_estimate(30);
    EXPECT_EQ(c[0]->estimateReady.load(), 0);
    EXPECT_EQ(c[0]->noiseEstimate.load(), 0);
    EXPECT_EQ(CountLogLines(kTag, ReceivedLine(c[0])), 0u);
    EXPECT_EQ(c[1]->noiseEstimate.load(), 30);
    EXPECT_EQ(CountLogLines(kTag, SizeLine(1)), 1u);
}

// Withdrawals at every position of the list: the contexts left are served
// in ascending address order and the withdrawn ones are never reached.
struct WithdrawalCase {
    const char *name;
    std::vector<size_t> joinOrder;  // indices into four contexts in address order
    std::vector<size_t> withdrawn;
};

void PrintTo(const WithdrawalCase &c, std::ostream *os) { *os << c.name; }

class NoiseListWithdrawalTest : public NoiseListTest,
                                public ::testing::WithParamInterface<WithdrawalCase> {};

TEST_P(NoiseListWithdrawalTest, RemainingContextsAreServedInAddressOrder) {
    const WithdrawalCase &param = GetParam();
    std::vector<EffectHushtoneContext *> c = Contexts(4);
    for (size_t i : param.joinOrder) dsp_join_noise_list(c[i]);
    for (size_t i : param.withdrawn) {
        dsp_cancel_noise_estimate(c[i]);
        c[i]->estimateReady.store(0);
    }
    std::vector<EffectHushtoneContext *> expected;
    for (size_t i = 0; i < c.size(); ++i) {
        const bool joined = std::count(param.joinOrder.begin(), param.joinOrder.end(), i) > 0;
        const bool gone = std::count(param.withdrawn.begin(), param.withdrawn.end(), i) > 0;
        if (joined && !gone) expected.push_back(c[i]);
    }
    ASSERT_EQ(dsp_noise_list_size(), expected.size());
    hushtone_test::ClearLogLines();

    dsp_deliver_noise_estimate(33);

    std::vector<std::string> want = {SizeLine(static_cast<unsigned>(expected.size()))};
    for (EffectHushtoneContext *context : expected) want.push_back(ReceivedLine(context));
    std::vector<std::string> got;
    for (const hushtone_test::LogLine &line : hushtone_test::LogLines()) got.push_back(line.text);
    EXPECT_EQ(got, want);
    for (EffectHushtoneContext *context : c) {
        const bool served = std::count(expected.begin(), expected.end(), context) > 0;
        EXPECT_EQ(context->estimateReady.load(), served ? 1 : 0);
        EXPECT_EQ(context->noiseEstimate.load(), served ? 33 : 0);
    }
    EXPECT_EQ(dsp_noise_list_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, NoiseListWithdrawalTest,
    ::testing::Values(WithdrawalCase{"first", {3, 1, 0, 2}, {0}},
                      WithdrawalCase{"middle", {0, 1, 2, 3}, {2}},
                      WithdrawalCase{"last", {2, 3, 0, 1}, {3}},
                      WithdrawalCase{"first_and_last", {1, 3, 2, 0}, {3, 0}},
                      WithdrawalCase{"all", {0, 2, 1, 3}, {1, 3, 0, 2}},
                      WithdrawalCase{"twice_and_unlisted", {1, 2}, {2, 2, 0}},
                      WithdrawalCase{"none_descending", {3, 2, 1, 0}, {}}),
    [](const ::testing::TestParamInfo<WithdrawalCase> &info) { return info.param.name; });

TEST_F(NoiseListTest, WithdrawnContextCanJoinAgain) {
    std::vector<EffectHushtoneContext *> c = Contexts(3);
    for (EffectHushtoneContext *context : c) dsp_join_noise_list(context);
    dsp_cancel_noise_estimate(c[1]);
    dsp_join_noise_list(c[1]);
    EXPECT_EQ(dsp_noise_list_size(), 3u);
    hushtone_test::ClearLogLines();
    dsp_deliver_noise_estimate(21);
    ASSERT_EQ(hushtone_test::LogLines().size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hushtone_test::LogLines()[i + 1].text, ReceivedLine(c[i]));
}

// Joining happens on the command thread while enabling: it must not be able
// to fail, so it takes no memory at all; nor does the withdrawal.
TEST_F(NoiseListTest, JoiningAndWithdrawingAllocateNothing) {
    std::vector<EffectHushtoneContext *> c = Contexts(16);
    const uint64_t before = alloc_counter_count();
    for (size_t i = 0; i < c.size(); ++i) dsp_join_noise_list(c[(i * 7) % c.size()]);
    for (size_t i = 0; i < c.size(); i += 2) dsp_cancel_noise_estimate(c[i]);
    const uint64_t after = alloc_counter_count();
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(dsp_noise_list_size(), c.size() / 2);
}

// ---- with instances waiting on other threads ----------------------------

// Runs one frame of 6400 through an active context that has not waited yet.
class AudioThread {
public:
    explicit AudioThread(EffectHushtoneContext *c) : context_(c) {
        c->state.store(android::HUSHTONE_STATE_ACTIVE);
        thread_ = std::thread([this] {
            int16_t in[2] = {6400, 6400};
            int16_t out[2] = {0, 0};
            status_ = hushtone_test::Process(context_, in, out, 1);
            out_ = out[0];
        });
    }
    // Waits for the thread; returns the left output sample.
    int16_t Join(int32_t *status) {
        thread_.join();
        *status = status_;
        return out_;
    }

private:
    EffectHushtoneContext *context_;
    std::thread thread_;
    int32_t status_ = -1;
    int16_t out_ = 0;
};

TEST_F(NoiseListTest, OneDeliveryWakesEveryWaitingInstance) {
    std::vector<EffectHushtoneContext *> c = Contexts(2);
    for (EffectHushtoneContext *context : c) {
        hushtone_test::SetGainEntry(context, 36, 0.25f, 0.0f);
        dsp_join_noise_list(context);
    }
    AudioThread first(c[0]);
    AudioThread second(c[1]);
    ASSERT_TRUE(hushtone_test::WaitForLogLine(hushtone_test::WaitingLine(c[0])));
    ASSERT_TRUE(hushtone_test::WaitForLogLine(hushtone_test::WaitingLine(c[1])));

    dsp_deliver_noise_estimate(36);
    int32_t status = -1;
    EXPECT_EQ(first.Join(&status), 1600);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.Join(&status), 1600);
    EXPECT_EQ(status, 0);
    for (EffectHushtoneContext *context : c) {
        EXPECT_EQ(CountLogLines(kTag, hushtone_test::TimedOutLine(context)), 0u);
        EXPECT_EQ(context->lastEstimate.load(), 36);
    }
}

// Release withdraws an instance that never got a level: its wait ends and
// the call goes on with the level the context holds (0: the lowest entry).
TEST_F(NoiseListTest, WithdrawalWakesWaitingInstance) {
    EffectHushtoneContext *a = Contexts(1)[0];
    hushtone_test::SetGainEntry(a, 20, 0.5f, 0.0f);
    AudioThread audio(a);
    ASSERT_TRUE(hushtone_test::WaitForLogLine(hushtone_test::WaitingLine(a)));

    dsp_cancel_noise_estimate(a);
    int32_t status = -1;
    EXPECT_EQ(audio.Join(&status), 3200);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountLogLines(kTag, hushtone_test::TimedOutLine(a)), 0u);
    EXPECT_EQ(a->lastEstimate.load(), 0);
    EXPECT_EQ(a->activeProcessCalls.load(), 0);
}

// A withdrawal that comes while a delivery is running returns only once the
// delivery is done with every context, so the context may be freed at once.
TEST_F(NoiseListTest, WithdrawalDuringDeliveryCompletesAfterIt) {
    std::vector<EffectHushtoneContext *> c = Contexts(2);
    EffectHushtoneContext *stalled = c[0];  // served first
    EffectHushtoneContext *released = c[1];
    dsp_join_noise_list(stalled);
    dsp_join_noise_list(released);

    // Holding the first context's lock stalls the delivery inside its loop.
    pthread_mutex_lock(&stalled->lock);
    std::thread delivery([] { dsp_deliver_noise_estimate(44); });
    ASSERT_TRUE(hushtone_test::WaitForLogLine(SizeLine(2)));

    std::atomic<bool> withdrawn{false};
    std::atomic<int32_t> stalledLevelAtReturn{-1};
    std::thread release([&] {
        dsp_cancel_noise_estimate(released);
        stalledLevelAtReturn.store(stalled->noiseEstimate.load());
        // What EffectRelease does next: the delivery must be done with it.
        hushtone_test::FreeContext(released);
        withdrawn.store(true);
    });
    // The withdrawal marks its context ready, then waits for the list.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released->estimateReady.load() == 0 && std::chrono::steady_clock::now() < end)
        usleep(1000);
    usleep(100 * 1000);
    EXPECT_FALSE(withdrawn.load()) << "withdrawal returned while the delivery was running";

    pthread_mutex_unlock(&stalled->lock);
    delivery.join();
    release.join();
    Forget(released);

    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(stalledLevelAtReturn.load(), 44);
    EXPECT_EQ(stalled->estimateReady.load(), 1);
    EXPECT_EQ(dsp_noise_list_size(), 0u);
}

}  // namespace
