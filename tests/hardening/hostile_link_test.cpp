// The ringtone path against hostile daemons: every fault mode of the
// simulator on the noise estimate request, and random schedules of faults,
// drops and restarts across many reconnections.
//
// Whatever the daemon does, each enabled instance must get the daemon's
// level or 50 (a failed answer, or the one-second wait running out), the
// link must learn of a lost connection, and the next enable must reconnect.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/noise_list.h"
#include "tests/hardening/effect_driver.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;

constexpr int kLevel = 44;
constexpr int kDefault = android::HUSHTONE_DEFAULT_LEVEL;

class HostileLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog_set_keep(0);
        kivra_stub_set_recording(0);
        std::string error;
        ASSERT_TRUE(sim_.start(Config(), &error)) << error;
        connect_redirect_set_path(Config().socketPath.c_str());
    }
    void TearDown() override {
        // Leave the link as at load for the next test.
        harkd_disconnect();
        gDspConnected.store(false);
        EXPECT_EQ(noise_list_size(), 0u);
    }
    HarkdSimConfig Config() { return QuietSimConfig(dir_.file("harkd.sock"), kLevel); }

    // One instance's life; returns the level its first buffer carried, and
    // checks that the samples carry that level's gain.
    int32_t OneInstance() {
        EffectDriver effect;
        EXPECT_TRUE(effect.created());
        EXPECT_EQ(effect.Enable(), 0);
        int32_t level = 0;
        int16_t sample = 0;
        EXPECT_EQ(effect.Process(128, &level, &sample), 0);
        EXPECT_EQ(sample, ExpectedSample(level));
        EXPECT_EQ(effect.Disable(), 0);
        EXPECT_EQ(effect.Release(), 0);
        return level;
    }

    // With the daemon healthy again the next instances are served, after at
    // most one that was enabled on a connection already lost. Such an
    // instance plays at 50 at once (its request failed), so the reader may
    // not yet have seen the daemon's end: the next try waits until the link
    // has learnt of the loss (or a bound).
    void ExpectRecovered() {
        sim_.setConfig(Config());
        int32_t level = 0;
        for (int i = 0; i < 3 && level != kLevel; ++i) {
            level = OneInstance();
            if (level != kLevel) WaitUntil([] { return !gDspConnected.load(); }, kStuckLimitMs);
        }
        EXPECT_EQ(level, kLevel);
    }

    hushtone_test::TempDir dir_;
    HarkdSim sim_;
};

enum class Expect { Level, Default, Either };

struct LinkFault {
    const char *name;
    SimFaultMode mode;
    uint32_t value;
    uint32_t closeAfter;
    Expect expect;
    bool loses;  // the daemon ends the connection
    int rounds;  // the silent and lost ones cost a second's wait each
};

const LinkFault kLinkFaults[] = {
    {"none", SimFaultMode::None, 0, 0, Expect::Level, false, 8},
    {"no_answer", SimFaultMode::NoAnswer, 0, 0, Expect::Default, false, 1},
    {"status", SimFaultMode::Status, 3, 0, Expect::Default, false, 6},
    {"short_0", SimFaultMode::Short, 0, 0, Expect::Default, false, 6},
    {"short_97", SimFaultMode::Short, 97, 0, Expect::Default, false, 6},
    {"padded_200", SimFaultMode::Short, 200, 0, Expect::Level, false, 6},
    {"partial_close", SimFaultMode::PartialClose, 0, 0, Expect::Default, true, 1},
    {"garbage", SimFaultMode::Garbage, 98, 0, Expect::Either, false, 1},
    {"close_after_1", SimFaultMode::None, 0, 1, Expect::Level, true, 6},
};

class LinkFaultTest : public HostileLinkTest, public ::testing::WithParamInterface<LinkFault> {};

TEST_P(LinkFaultTest, EachInstanceGetsTheLevelOr50AndTheNextEnableReconnects) {
    const LinkFault &lf = GetParam();
    HarkdSimConfig config = Config();
    config.faults = {SimFaultRule(lf.mode, lf.value, kSimMsgNoiseEstimate)};
    config.closeAfter = lf.closeAfter;
    sim_.setConfig(config);

    for (int round = 0; round < Scaled(lf.rounds, 1); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t connections = connect_redirect_count();
        const uint32_t disconnects = gDspDisconnectCount.load();
        const bool wasConnected = gDspConnected.load();
        const int32_t level = OneInstance();
        if (lf.expect == Expect::Level) {
            EXPECT_EQ(level, kLevel);
        }
        if (lf.expect == Expect::Default) {
            EXPECT_EQ(level, kDefault);
        }
        if (lf.expect == Expect::Either) {
            EXPECT_TRUE(level == kLevel || level == kDefault) << level;
        }
        // A connection that was gone is made anew by this enable.
        if (!wasConnected) {
            EXPECT_EQ(connect_redirect_count(), connections + 1);
        }
        if (lf.loses) {
            EXPECT_TRUE(
                WaitUntil([&] { return gDspDisconnectCount.load() > disconnects; }, kStuckLimitMs));
            EXPECT_FALSE(gDspConnected.load());
        }
    }
    ExpectRecovered();
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkFaultTest, ::testing::ValuesIn(kLinkFaults),
                         [](const ::testing::TestParamInfo<LinkFault> &i) {
                             return std::string(i.param.name);
                         });

// A SIGINT sent to the audio server's process while the link is connected
// is handled on some thread and only asks the reader to stop: the link must
// hear of the lost connection, and the next enable reconnect and get the
// daemon's level, not wait its second and play at 50.
TEST_F(HostileLinkTest, ProcessWideSigintIsSeenAndTheNextEnableReconnects) {
    EXPECT_EQ(OneInstance(), kLevel);  // connected, the SIGINT handler installed
    ASSERT_TRUE(gDspConnected.load());
    const uint32_t disconnects = gDspDisconnectCount.load();
    const uint64_t connections = connect_redirect_count();
    std::thread sender([] { kill(getpid(), SIGINT); });
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return gDspDisconnectCount.load() == disconnects + 1; }, 10000));
    EXPECT_FALSE(gDspConnected.load());
    EXPECT_EQ(OneInstance(), kLevel);
    EXPECT_EQ(connect_redirect_count(), connections + 1);
    EXPECT_EQ(gDspDisconnectCount.load(), disconnects + 1);
}

TEST_F(HostileLinkTest, RandomSchedulesAcrossManyReconnections) {
    const uint32_t seed = HostileSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HUSHTONE_HOSTILE_SEED to repeat)");
    std::mt19937 rng(seed);
    const int rounds = Scaled(40, 10);
    uint64_t interruptions = 0;
    // Connections counted at the client: a restarted simulator counts anew.
    const uint64_t connectionsBefore = connect_redirect_count();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HarkdSimConfig config = Config();
        // Mostly faults that answer at once; one that leaves the instance
        // without an answer costs its one-second wait.
        SimFault f;
        f.code = rng() % 4 == 0 ? kSimAnyCode : kSimMsgNoiseEstimate;
        const uint32_t pick = rng() % 32;
        f.mode = pick < 12   ? SimFaultMode::None
                 : pick < 20 ? SimFaultMode::Status
                 : pick < 29 ? SimFaultMode::Short
                 : pick < 30 ? SimFaultMode::PartialClose
                 : pick < 31 ? SimFaultMode::Garbage
                             : SimFaultMode::NoAnswer;
        f.value = f.mode == SimFaultMode::Status ? 1 + rng() % 100 : rng() % 120;
        f.delayMs = rng() % 3 == 0 ? rng() % 30 : 0;
        f.skip = rng() % 2;
        f.times = 1 + rng() % 2;
        config.faults = {f};
        config.closeAfter = rng() % 6 == 0 ? 1 + rng() % 3 : 0;
        sim_.setConfig(config);

        const int32_t level = OneInstance();
        EXPECT_TRUE(level == kLevel || level == kDefault) << level;
        const uint32_t disconnects = gDspDisconnectCount.load();
        switch (rng() % 6) {
            case 0:
                // Something to drop: the daemon has accepted the link's
                // connection (it may still be in the listen queue).
                ASSERT_TRUE(WaitUntil([&] { return sim_.clientConnected(); }, 10000));
                sim_.dropClient();
                break;
            case 1: {
                sim_.stop();
                std::string error;
                ASSERT_TRUE(sim_.start(config, &error)) << error;
                break;
            }
            default:
                continue;
        }
        ++interruptions;
        EXPECT_TRUE(WaitUntil(
            [&] { return gDspDisconnectCount.load() > disconnects || !gDspConnected.load(); },
            kStuckLimitMs));
    }
    EXPECT_GE(connect_redirect_count() - connectionsBefore, interruptions);
    ExpectRecovered();
}

}  // namespace
