// Soak of the ringtone path: thousands of create / enable / process /
// disable / release cycles against the daemon simulator, which now and then
// drops the connection or restarts so that the DSP link reconnects.
// Descriptors, threads and memory must stay where they were after the
// warm-up, and the instances must be served with the daemon's level.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/noise_list.h"
#include "tests/hardening/effect_driver.h"
#include "tests/hardening/hardening_support.h"
#include "tests/hardening/quiet_sim_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;

constexpr int kLevel = 41;

class SoakEffectTest : public QuietSimTest {
protected:
    void SetUp() override { StartQuietSim(kLevel); }

    // One instance's life. The daemon answers every request, so the first
    // buffer is served with its level (or, late, counted at 50).
    void Cycle(int i) {
        EffectDriver effect;
        ASSERT_TRUE(effect.created());
        ASSERT_EQ(effect.Enable(), 0);
        int32_t level = 0;
        int16_t sample = 0;
        ASSERT_EQ(effect.Process(64 + (i % 3) * 64, &level, &sample), 0);
        // On a badly overloaded machine an answer may miss the one-second
        // wait; the instance then plays at 50, which is counted.
        if (level == android::HUSHTONE_DEFAULT_LEVEL) {
            ++timedOut_;
        } else {
            ASSERT_EQ(level, kLevel) << "cycle " << i;
        }
        ASSERT_EQ(sample, ExpectedSample(level));
        ASSERT_EQ(effect.Process(64, &level, &sample), 0);
        ASSERT_EQ(effect.Disable(), 0);
        ASSERT_EQ(effect.Release(), 0);
        if (i % 97 == 96) Interrupt(i);
    }

    // The daemon goes away, by dropping the connection or by restarting,
    // and the link learns of it before the next enable reconnects.
    void Interrupt(int i) {
        const uint32_t disconnects = gDspDisconnectCount.load();
        if (i % 2 == 0) {
            sim_.dropClient();
        } else {
            sim_.stop();
            std::string error;
            ASSERT_TRUE(sim_.start(config_, &error)) << error;
        }
        ASSERT_TRUE(
            WaitUntil([&] { return gDspDisconnectCount.load() > disconnects; }, kStuckLimitMs));
        ASSERT_FALSE(gDspConnected.load());
    }

    Resources Settled(int threads) {
        WaitUntil([&] { return hushtone_test::CountThreads() <= threads; });
        return Sample();
    }

    int timedOut_ = 0;
};

TEST_F(SoakEffectTest, InstanceLifecyclesLeaveNothingBehind) {
    // The first connection brings the link's one reader thread with it.
    for (int i = 0; i < 100; ++i) {
        Cycle(i);
        if (HasFatalFailure()) return;
    }
    const int threads = hushtone_test::CountThreads();
    const Resources before = Settled(threads);
    // Connections counted at the client: a restarted simulator counts anew.
    const uint64_t connections = connect_redirect_count();
    const int cycles = Scaled(10000, 1000);
    for (int i = 100; i < 100 + cycles; ++i) {
        Cycle(i);
        if (HasFatalFailure()) return;
    }
    ExpectFlat(before, Settled(threads), cycles);
    // Every interruption was followed by a reconnection on the next enable.
    EXPECT_GE(connect_redirect_count() - connections, static_cast<uint64_t>(cycles / 97));
    EXPECT_EQ(noise_list_size(), 0u);
    EXPECT_LE(timedOut_, cycles / 100) << "instances not served in time";
}

}  // namespace
