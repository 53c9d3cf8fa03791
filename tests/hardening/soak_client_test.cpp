// Soak of the daemon client: thousands of connect/disconnect cycles, and
// hundreds of daemon restarts that the client learns of through its reader.
// Descriptors, threads and memory must come back to where they were after
// the warm-up, however many cycles ran.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;
namespace rec = hushtone_hardening::recorder;

class SoakClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog_set_keep(0);
        kivra_stub_set_recording(0);
        harkd_disconnect();
        rec::Reset();
        config_.socketPath = dir_.file("harkd.sock");
        config_.quiet = true;
        config_.recordFrames = false;
        std::string error;
        ASSERT_TRUE(sim_.start(config_, &error)) << error;
        connect_redirect_set_path(config_.socketPath.c_str());
    }
    void TearDown() override {
        harkd_disconnect();
        EXPECT_EQ(rec::BadCalls(), 0u);
    }

    // The reader threads of lost connections end on their own, and the
    // simulator takes and closes its side of each connection on its own
    // thread, possibly some connections behind: wait until it has taken
    // every one made (`connections` since it started) and closed the last,
    // before sampling.
    Resources Settled(int threads, uint64_t connections) {
        WaitUntil([&] { return hushtone_test::CountThreads() <= threads; });
        EXPECT_TRUE(sim_.waitForConnections(connections, kStuckLimitMs));
        EXPECT_TRUE(sim_.waitForNoClient(kStuckLimitMs));
        return Sample();
    }

    hushtone_test::TempDir dir_;
    HarkdSimConfig config_;
    HarkdSim sim_;
};

TEST_F(SoakClientTest, ConnectDisconnectCyclesLeaveNothingBehind) {
    auto cycle = [&](int i) {
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        if (i % 4 == 0) {
            // Every fourth connection also carries an exchange.
            const uint64_t before = rec::CountStatus(rec::kKeyValue, 0);
            ASSERT_EQ(harkd_key_value(static_cast<uint32_t>(i), 1), 0);
            ASSERT_TRUE(WaitUntil([&] { return rec::CountStatus(rec::kKeyValue, 0) > before; }));
        }
        harkd_disconnect();
    };
    const int baseThreads = hushtone_test::CountThreads();
    for (int i = 0; i < 50; ++i) cycle(i);
    const Resources before = Settled(baseThreads, 50);
    const int cycles = Scaled(2000, 200);
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    ExpectFlat(before, Settled(baseThreads, static_cast<uint64_t>(50 + cycles)), cycles);
    EXPECT_EQ(sim_.connectionCount(), static_cast<uint64_t>(50 + cycles));
}

TEST_F(SoakClientTest, DaemonRestartsAreSeenAndRecoveredFrom) {
    const int baseThreads = hushtone_test::CountThreads();
    auto cycle = [&]() {
        const uint64_t lost = rec::Count(rec::kDisconnect);
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        const uint64_t replies = rec::CountStatus(rec::kNoiseEstimate, 0);
        ASSERT_EQ(harkd_get_noise_estimate(1), 0);
        ASSERT_TRUE(WaitUntil([&] { return rec::CountStatus(rec::kNoiseEstimate, 0) > replies; }));
        // The daemon goes away and comes back on the same path.
        sim_.stop();
        ASSERT_TRUE(
            WaitUntil([&] { return rec::Count(rec::kDisconnect) == lost + 1; }, kStuckLimitMs));
        std::string error;
        ASSERT_TRUE(sim_.start(config_, &error)) << error;
    };
    // Each cycle ends with the daemon just restarted: nothing connected yet.
    for (int i = 0; i < 20; ++i) cycle();
    const Resources before = Settled(baseThreads, 0);
    const int cycles = Scaled(400, 50);
    for (int i = 0; i < cycles; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    harkd_disconnect();
    ExpectFlat(before, Settled(baseThreads, 0), cycles);
    EXPECT_EQ(rec::Count(rec::kDisconnect), static_cast<uint64_t>(20 + cycles));
}

}  // namespace
