// The hand-over of a level to one waiting instance, alone: what each
// operation leaves in it, what it logs, and how the one-time wait ends.
#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "noise/level_handover.h"
#include "tests/noise/handover_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_lines.h"

namespace {

using namespace hushtone_test;

const char kTag[] = "EffectHushtone";

// GoogleTest builds a new fixture object for each test, so no state carries over from one
// hand-over to the next. The Handovers destructor runs after the test body has returned, so a
// Waiter local to the body has joined its thread before the hand-over's memory goes.
class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override { ClearLogLines(); }

    // Must stay the first member: members are initialised in declaration order, and the two below
    // read from it.
    Handovers handovers_{1};
    LevelHandover *handover_ = handovers_[0];
    const void *owner_ = handovers_.owner(0);
};

TEST_F(HandoverTest, StartsWithLevelZeroFromNowhere) {
    EXPECT_EQ(level_handover_level(handover_), 0);
    EXPECT_EQ(level_handover_source(handover_), HUSHTONE_LEVEL_NONE);
    EXPECT_FALSE(level_handover_ready(handover_));
    EXPECT_TRUE(level_handover_ring_beginning(handover_));
    EXPECT_FALSE(handover_->listed);
    EXPECT_EQ(handover_->owner, owner_);
}

// ---- what the operations leave ----------------------------------------------

enum class Op { Deliver33, Deliver41, TakeDefault, Withdraw, Clear };

// Withdraw goes straight to the hand-over, not through dsp_cancel_noise_estimate, because no test
// here joins the waiting list.
void Apply(LevelHandover *handover, Op op) {
    switch (op) {
        case Op::Deliver33:
            level_handover_deliver(handover, 33, HUSHTONE_LEVEL_DELIVERED);
            break;
        case Op::Deliver41:
            level_handover_deliver(handover, 41, HUSHTONE_LEVEL_DELIVERED);
            break;
        case Op::TakeDefault:
            level_handover_take_default(handover);
            break;
        case Op::Withdraw:
            level_handover_withdraw(handover);
            break;
        case Op::Clear:
            level_handover_clear(handover);
            break;
    }
}

// A sequence of operations and the state expected after the last one; receivedLines counts over
// the whole sequence.
struct OpsCase {
    const char *name;
    std::vector<Op> ops;
    int32_t level;
    uint8_t source;
    bool ready;
    size_t receivedLines;  // "estimate received" lines, the only ones logged
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpsCase. Failures then show the case name instead of raw bytes.
void PrintTo(const OpsCase &c, std::ostream *os) { *os << c.name; }

class HandoverOpsTest : public HandoverTest, public ::testing::WithParamInterface<OpsCase> {};

TEST_P(HandoverOpsTest, LeavesLevelSourceAndReadyFlag) {
    const OpsCase &c = GetParam();
    for (Op op : c.ops) Apply(handover_, op);
    EXPECT_EQ(level_handover_level(handover_), c.level);
    EXPECT_EQ(level_handover_source(handover_), c.source);
    EXPECT_EQ(level_handover_ready(handover_), c.ready);
    EXPECT_TRUE(level_handover_ring_beginning(handover_)) << "only a first buffer begins a ring";
    const std::vector<LogLine> lines = LogLines();
    EXPECT_EQ(lines.size(), c.receivedLines);
    for (const LogLine &line : lines) {
        EXPECT_EQ(line.tag, kTag);
        EXPECT_EQ(line.text, ReceivedLine(owner_));
        EXPECT_EQ(line.priority, 6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HandoverOpsTest,
    ::testing::Values(
        OpsCase{"Delivered", {Op::Deliver33}, 33, HUSHTONE_LEVEL_DELIVERED, true, 1},
        OpsCase{"DefaultWhenNoAnswerCanCome", {Op::TakeDefault}, 50, HUSHTONE_LEVEL_FAILED, true,
                0},
        // The answer to a request reached it before the request failed.
        OpsCase{"DeliveryBeforeTheDefaultStays",
                {Op::Deliver33, Op::TakeDefault},
                33,
                HUSHTONE_LEVEL_DELIVERED,
                true,
                1},
        OpsCase{"ClearedThenDefault",
                {Op::Deliver33, Op::Clear, Op::TakeDefault},
                50,
                HUSHTONE_LEVEL_FAILED,
                true,
                1},
        OpsCase{"DeliveryReplacesTheDefault",
                {Op::TakeDefault, Op::Deliver41},
                41,
                HUSHTONE_LEVEL_DELIVERED,
                true,
                1},
        // A new ring never takes, nor reports, the last ring's level.
        OpsCase{"ClearForgetsTheLevel", {Op::Deliver33, Op::Clear}, 0, HUSHTONE_LEVEL_NONE,
                false, 1},
        OpsCase{"WithdrawnKeepsTheLevel", {Op::Withdraw}, 0, HUSHTONE_LEVEL_NONE, true, 0}),
    [](const ::testing::TestParamInfo<OpsCase> &info) { return std::string(info.param.name); });

// ---- the one-time wait ---------------------------------------------------------

TEST_F(HandoverTest, WaitRunsOutAfterAboutOneSecondAndTakesTheDefault) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(level_handover_wait_once(handover_));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.8);
    EXPECT_LE(waited, 5.0);

    EXPECT_EQ(level_handover_level(handover_), 50);
    EXPECT_EQ(level_handover_source(handover_), HUSHTONE_LEVEL_TIMED_OUT);
    EXPECT_FALSE(level_handover_ready(handover_));
    EXPECT_FALSE(level_handover_ring_beginning(handover_));
    ExpectOnlyTimedOutWait(owner_);

    // Once only: a later wait returns at once and logs nothing.
    ClearLogLines();
    EXPECT_FALSE(level_handover_wait_once(handover_));
    EXPECT_TRUE(LogLines().empty());
    // A delivery after the time-out still replaces the default.
    level_handover_deliver(handover_, 22, HUSHTONE_LEVEL_DELIVERED);
    EXPECT_EQ(level_handover_level(handover_), 22);
}

// A level ready before the ring's first buffer means no wait in that ring;
// the next ring (after a clearing) waits for its own level.
TEST_F(HandoverTest, ReadyLevelMeansNoWaitAndTheNextRingWaitsAgain) {
    level_handover_deliver(handover_, 30, HUSHTONE_LEVEL_DELIVERED);
    ClearLogLines();
    EXPECT_FALSE(level_handover_wait_once(handover_));
    EXPECT_FALSE(level_handover_ring_beginning(handover_));
    EXPECT_TRUE(LogLines().empty());

    level_handover_clear(handover_);
    EXPECT_TRUE(level_handover_ring_beginning(handover_));
    Waiter waiter(handover_);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(owner_)));
    level_handover_deliver(handover_, 31, HUSHTONE_LEVEL_DELIVERED);
    EXPECT_FALSE(waiter.Join());
    EXPECT_FALSE(level_handover_ring_beginning(handover_));
    EXPECT_EQ(level_handover_level(handover_), 31);
}

// A ring whose wait ran out leaves the next ring to wait the same way, and
// not to start from the default it took.
TEST_F(HandoverTest, EachRingWaitsOnceForItsOwnLevel) {
    EXPECT_TRUE(level_handover_wait_once(handover_));
    EXPECT_EQ(level_handover_source(handover_), HUSHTONE_LEVEL_TIMED_OUT);
    level_handover_clear(handover_);
    EXPECT_EQ(level_handover_level(handover_), 0);
    EXPECT_EQ(level_handover_source(handover_), HUSHTONE_LEVEL_NONE);
    ClearLogLines();
    Waiter waiter(handover_);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(owner_)));
    level_handover_deliver(handover_, 24, HUSHTONE_LEVEL_DELIVERED);
    EXPECT_FALSE(waiter.Join());
    EXPECT_EQ(level_handover_level(handover_), 24);
    EXPECT_FALSE(level_handover_wait_once(handover_)) << "once a ring";
}

// Whatever makes the hand-over ready ends a wait in progress at once: the
// wait does not run out, and the level is what the operation left.
struct WakeCase {
    const char *name;
    Op op;
    int32_t level;
    uint8_t source;
};

void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.name; }

class HandoverWakeTest : public HandoverTest, public ::testing::WithParamInterface<WakeCase> {};

// Waiting for the log line before applying the operation makes sure that a wait in progress is
// tested, not one skipped because the level was ready.
TEST_P(HandoverWakeTest, EndsTheWaitInProgress) {
    const WakeCase &c = GetParam();
    Waiter waiter(handover_);
    ASSERT_TRUE(WaitForLogLine(WaitingLine(owner_)));
    Apply(handover_, c.op);
    EXPECT_FALSE(waiter.Join()) << "the wait ran out";
    EXPECT_EQ(CountLogLines(kTag, TimedOutLine(owner_)), 0u);
    EXPECT_EQ(level_handover_level(handover_), c.level);
    EXPECT_EQ(level_handover_source(handover_), c.source);
}

// Withdrawal brings no level, so the waiting thread wakes to the initial 0 and NONE. The default
// taken here is marked FAILED, not TIMED_OUT, because the wait did not run out.
INSTANTIATE_TEST_SUITE_P(
    Operations, HandoverWakeTest,
    ::testing::Values(WakeCase{"Delivery", Op::Deliver33, 33, HUSHTONE_LEVEL_DELIVERED},
                      WakeCase{"Default", Op::TakeDefault, 50, HUSHTONE_LEVEL_FAILED},
                      WakeCase{"Withdrawal", Op::Withdraw, 0, HUSHTONE_LEVEL_NONE}),
    [](const ::testing::TestParamInfo<WakeCase> &info) { return std::string(info.param.name); });

}  // namespace
