// The list of hand-overs waiting for a noise level.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "noise/level_handover.h"
#include "noise/noise_list.h"
#include "tests/noise/handover_fixture.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_lines.h"

namespace {

using namespace hushtone_test;

const char kTag[] = "EffectHushtone";

std::string SizeLine(unsigned size) { return "noise list size: " + std::to_string(size); }

void Deliver(int32_t level) { noise_list_deliver(level, HUSHTONE_LEVEL_DELIVERED); }

// The effect's lines, text only.
std::vector<std::string> LineTexts() {
    std::vector<std::string> texts;
    for (const LogLine &line : LogLines()) texts.push_back(line.text);
    return texts;
}

class NoiseListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearLogLines();
        ASSERT_EQ(noise_list_size(), 0u);
    }
    void TearDown() override { EXPECT_EQ(noise_list_size(), 0u); }
};

TEST_F(NoiseListTest, DeliveryToEmptyListOnlyLogsItsSize) {
    Deliver(30);
    const std::vector<LogLine> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, kTag);
    EXPECT_EQ(lines[0].text, SizeLine(0));
    EXPECT_EQ(lines[0].priority, 3);
}

TEST_F(NoiseListTest, DeliversToEveryHandoverInAscendingOwnerOrder) {
    Handovers h(3);
    // Joined out of order.
    noise_list_join(h[2]);
    noise_list_join(h[0]);
    noise_list_join(h[1]);
    EXPECT_EQ(noise_list_size(), 3u);

    noise_list_deliver(42, HUSHTONE_LEVEL_FAILED);

    const std::vector<LogLine> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, SizeLine(3));
    EXPECT_EQ(lines[0].priority, 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i + 1].text, ReceivedLine(h.owner(i)));
        EXPECT_EQ(lines[i + 1].priority, 6);
        EXPECT_EQ(level_handover_level(h[i]), 42);
        EXPECT_EQ(level_handover_source(h[i]), HUSHTONE_LEVEL_FAILED);
        EXPECT_TRUE(level_handover_ready(h[i]));
        EXPECT_FALSE(h[i]->listed);
    }
    EXPECT_EQ(noise_list_size(), 0u);
}

// The order is that of the owners (the instances), not of where their
// hand-overs happen to lie.
TEST_F(NoiseListTest, OrdersByOwnerNotByHandoverAddress) {
    char owners[3] = {};
    LevelHandover block[3];
    for (size_t i = 0; i < 3; ++i) {
        level_handover_init(&block[i], &owners[2 - i]);  // hand-overs descend, owners ascend
        noise_list_join(&block[i]);
    }
    Deliver(25);
    EXPECT_EQ(LineTexts(), (std::vector<std::string>{SizeLine(3), ReceivedLine(&owners[0]),
                                                     ReceivedLine(&owners[1]),
                                                     ReceivedLine(&owners[2])}));
    for (LevelHandover &handover : block) level_handover_destroy(&handover);
}

TEST_F(NoiseListTest, JoiningTwiceListsOnce) {
    Handovers h(1);
    noise_list_join(h[0]);
    noise_list_join(h[0]);
    EXPECT_EQ(noise_list_size(), 1u);
    Deliver(25);
    EXPECT_EQ(CountLogLines(kTag, SizeLine(1)), 1u);
    EXPECT_EQ(CountLogLines(kTag, ReceivedLine(h.owner(0))), 1u);
}

TEST_F(NoiseListTest, HandoverJoiningAfterDeliveryWaitsForTheNext) {
    Handovers h(1);
    noise_list_join(h[0]);
    Deliver(25);
    level_handover_clear(h[0]);  // enabled again: a new ring, whose level is still to come
    noise_list_join(h[0]);
    EXPECT_EQ(noise_list_size(), 1u);
    EXPECT_EQ(level_handover_level(h[0]), 0);
    EXPECT_FALSE(level_handover_ready(h[0]));
    Deliver(26);
    EXPECT_EQ(level_handover_level(h[0]), 26);
    EXPECT_TRUE(level_handover_ready(h[0]));
}

TEST_F(NoiseListTest, WithdrawingUnlistedHandoverMarksItReadyAndKeepsList) {
    Handovers h(2);
    noise_list_join(h[1]);
    dsp_cancel_noise_estimate(h[0]);
    EXPECT_TRUE(level_handover_ready(h[0]));
    EXPECT_EQ(level_handover_level(h[0]), 0);
    EXPECT_EQ(noise_list_size(), 1u);
    EXPECT_EQ(LogLines().size(), 0u);
}

TEST_F(NoiseListTest, WithdrawnHandoverIsNeverReached) {
    Handovers h(2);
    noise_list_join(h[0]);
    noise_list_join(h[1]);
    dsp_cancel_noise_estimate(h[0]);
    EXPECT_EQ(noise_list_size(), 1u);
    level_handover_clear(h[0]);  // so that a stray delivery shows

    Deliver(30);
    EXPECT_FALSE(level_handover_ready(h[0]));
    EXPECT_EQ(level_handover_level(h[0]), 0);
    EXPECT_EQ(CountLogLines(kTag, ReceivedLine(h.owner(0))), 0u);
    EXPECT_EQ(level_handover_level(h[1]), 30);
    EXPECT_EQ(CountLogLines(kTag, SizeLine(1)), 1u);
}

// Withdrawals at every position of the list: the hand-overs left are served
// in ascending owner order and the withdrawn ones are never reached.
struct WithdrawalCase {
    const char *name;
    std::vector<size_t> joinOrder;  // indices into four hand-overs in owner order
    std::vector<size_t> withdrawn;
};

void PrintTo(const WithdrawalCase &c, std::ostream *os) { *os << c.name; }

class NoiseListWithdrawalTest : public NoiseListTest,
                                public ::testing::WithParamInterface<WithdrawalCase> {};

TEST_P(NoiseListWithdrawalTest, RemainingHandoversAreServedInOwnerOrder) {
    const WithdrawalCase &param = GetParam();
    Handovers h(4);
    for (size_t i : param.joinOrder) noise_list_join(h[i]);
    for (size_t i : param.withdrawn) {
        dsp_cancel_noise_estimate(h[i]);
        level_handover_clear(h[i]);
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < h.size(); ++i) {
        const bool joined = std::count(param.joinOrder.begin(), param.joinOrder.end(), i) > 0;
        const bool gone = std::count(param.withdrawn.begin(), param.withdrawn.end(), i) > 0;
        if (joined && !gone) expected.push_back(i);
    }
    ASSERT_EQ(noise_list_size(), expected.size());
    ClearLogLines();

    Deliver(33);

    std::vector<std::string> want = {SizeLine(static_cast<unsigned>(expected.size()))};
    for (size_t i : expected) want.push_back(ReceivedLine(h.owner(i)));
    EXPECT_EQ(LineTexts(), want);
    for (size_t i = 0; i < h.size(); ++i) {
        const bool served = std::count(expected.begin(), expected.end(), i) > 0;
        EXPECT_EQ(level_handover_ready(h[i]), served);
        EXPECT_EQ(level_handover_level(h[i]), served ? 33 : 0);
    }
    EXPECT_EQ(noise_list_size(), 0u);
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

TEST_F(NoiseListTest, WithdrawnHandoverCanJoinAgain) {
    Handovers h(3);
    for (size_t i = 0; i < 3; ++i) noise_list_join(h[i]);
    dsp_cancel_noise_estimate(h[1]);
    noise_list_join(h[1]);
    EXPECT_EQ(noise_list_size(), 3u);
    ClearLogLines();
    Deliver(21);
    EXPECT_EQ(LineTexts(), (std::vector<std::string>{SizeLine(3), ReceivedLine(h.owner(0)),
                                                     ReceivedLine(h.owner(1)),
                                                     ReceivedLine(h.owner(2))}));
}

// Joining happens on the command thread while enabling: it must not be able
// to fail, so it takes no memory at all; nor does the withdrawal.
TEST_F(NoiseListTest, JoiningAndWithdrawingAllocateNothing) {
    Handovers h(16);
    const uint64_t before = alloc_counter_count();
    for (size_t i = 0; i < h.size(); ++i) noise_list_join(h[(i * 7) % h.size()]);
    for (size_t i = 0; i < h.size(); i += 2) dsp_cancel_noise_estimate(h[i]);
    const uint64_t after = alloc_counter_count();
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(noise_list_size(), h.size() / 2);
}

// ---- with instances waiting on other threads ----------------------------

TEST_F(NoiseListTest, OneDeliveryWakesEveryWaitingHandover) {
    Handovers h(2);
    noise_list_join(h[0]);
    noise_list_join(h[1]);
    Waiter first(h[0]);
    Waiter second(h[1]);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(h.owner(0))));
    ASSERT_TRUE(WaitForLogLine(WaitingLine(h.owner(1))));

    Deliver(36);
    EXPECT_FALSE(first.Join()) << "the first wait ran out";
    EXPECT_FALSE(second.Join()) << "the second wait ran out";
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(CountLogLines(kTag, TimedOutLine(h.owner(i))), 0u);
        EXPECT_EQ(level_handover_level(h[i]), 36);
    }
}

// Withdrawing a listed hand-over whose owner waits (the release of an
// instance that never got a level) ends the wait with the level it holds.
TEST_F(NoiseListTest, WithdrawalWakesTheWaitingHandover) {
    Handovers h(1);
    noise_list_join(h[0]);
    Waiter waiter(h[0]);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(h.owner(0))));

    dsp_cancel_noise_estimate(h[0]);
    EXPECT_FALSE(waiter.Join());
    EXPECT_EQ(CountLogLines(kTag, TimedOutLine(h.owner(0))), 0u);
    EXPECT_EQ(level_handover_level(h[0]), 0);
    EXPECT_EQ(noise_list_size(), 0u);
}

// A withdrawal that comes while a delivery is running returns only once the
// delivery is done with every hand-over, so its owner may be freed at once.
TEST_F(NoiseListTest, WithdrawalDuringDeliveryCompletesAfterIt) {
    Handovers h(2);
    LevelHandover *stalled = h[0];  // served first
    LevelHandover *released = h[1];
    noise_list_join(stalled);
    noise_list_join(released);

    // Holding the first hand-over's lock stalls the delivery inside its loop.
    pthread_mutex_lock(&stalled->lock);
    std::thread delivery([] { Deliver(44); });
    ASSERT_TRUE(WaitForLogLine(SizeLine(2)));

    std::atomic<bool> withdrawn{false};
    std::atomic<int32_t> stalledLevelAtReturn{-1};
    std::thread release([&] {
        dsp_cancel_noise_estimate(released);
        stalledLevelAtReturn.store(level_handover_level(stalled));
        // What the owner's release does next: the delivery must be done with it.
        h.Free(1);
        withdrawn.store(true);
    });
    // The withdrawal marks its hand-over ready, then waits for the list.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!level_handover_ready(released) && std::chrono::steady_clock::now() < end) usleep(1000);
    usleep(100 * 1000);
    EXPECT_FALSE(withdrawn.load()) << "withdrawal returned while the delivery was running";

    pthread_mutex_unlock(&stalled->lock);
    delivery.join();
    release.join();

    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(stalledLevelAtReturn.load(), 44);
    EXPECT_TRUE(level_handover_ready(stalled));
    EXPECT_EQ(noise_list_size(), 0u);
}

}  // namespace
