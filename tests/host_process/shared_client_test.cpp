// The effect and another caller of the daemon client in the same process,
// each with a callback table of its own, over the one connection the daemon
// accepts per process: the other caller connected before the first ring,
// after it, leaving alone, and ending the connection for everyone. Every
// ring plays the daemon's level, the other caller's requests keep working,
// and every lost connection reaches every table once. Through the shipped
// library's record and exported functions, against the daemon simulator.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/host_process/ring.h"
#include "tests/host_process/sim_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;

constexpr int kLevel = 38;

// The other caller: a table of its own, counting what it hears.
std::atomic<int> gVersions{0};
std::atomic<int> gVersionStatus{99};
std::atomic<int> gEstimates{0};
std::atomic<int> gLosses{0};
void HostVersion(int status, const char *) {
    gVersionStatus.store(status);
    gVersions.fetch_add(1);
}
void HostEstimate(int, uint32_t, uint16_t, uint32_t *) { gEstimates.fetch_add(1); }
void HostLost() { gLosses.fetch_add(1); }

// Static, so that it stays valid for as long as it may be registered.
harkd_callbacks gHost = [] {
    harkd_callbacks t = {};
    t.dsp_version_cb = HostVersion;
    t.disconnect_cb = HostLost;
    return t;
}();

class SharedClientTest : public SimFixture {
protected:
    SharedClientTest() : SimFixture(kLevel) {}
    void SetUp() override {
        gVersions.store(0);
        gEstimates.store(0);
        gLosses.store(0);
        gHost.noise_estimate_cb = nullptr;
        SimFixture::SetUp();
    }
    // The other caller's request and its answer, on its own table.
    void HostAsksForTheVersion() {
        const int before = gVersions.load();
        ASSERT_EQ(harkd_dsp_version(), 0);
        ASSERT_TRUE(WaitFor([&] { return gVersions.load() == before + 1; }));
        EXPECT_EQ(gVersionStatus.load(), 0);
    }
};

TEST_F(SharedClientTest, OtherCallerConnectedFirst) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    HostAsksForTheVersion();
    for (int ring = 0; ring < 3; ++ring) EXPECT_EQ(PlayRing(&AELI), kLevel) << "ring " << ring;
    HostAsksForTheVersion();
    EXPECT_EQ(sim_.connectionCount(), 1u) << "the rings joined the caller's connection";
    EXPECT_EQ(gLosses.load(), 0);
}

TEST_F(SharedClientTest, OtherCallerConnectedAfterARing) {
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    HostAsksForTheVersion();
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    HostAsksForTheVersion();
    EXPECT_EQ(sim_.connectionCount(), 1u);
}

// The other caller leaves alone: the rings keep the connection.
TEST_F(SharedClientTest, OtherCallerLeavingAlone) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    ASSERT_EQ(harkd_disconnect_callbacks(&gHost), 0);
    EXPECT_EQ(harkd_dsp_version(), -EINVAL) << "no table with the slot is left";
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), 1u);
    EXPECT_EQ(gLosses.load(), 0);
    // And comes back.
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    HostAsksForTheVersion();
}

// harkd_disconnect by the other caller ends the connection for everyone:
// with the effect registered too, both are told; the next ring connects
// again and the other caller may connect again.
TEST_F(SharedClientTest, OtherCallerEndingTheConnectionForEveryone) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    ASSERT_EQ(harkd_disconnect(), 0);
    EXPECT_EQ(gLosses.load(), 1);
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), 2u);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    HostAsksForTheVersion();
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), 2u);
}

// After a ring, the other caller, alone in believing itself the client's
// only user, disconnects and connects with its own table (one that takes
// noise estimates too): the next ring is not left waiting on a connection
// that no longer hears for it, and both tables get the answer.
TEST_F(SharedClientTest, OtherCallerReconnectingWithItsOwnTableAfterARing) {
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    ASSERT_EQ(harkd_disconnect(), 0);
    gHost.noise_estimate_cb = HostEstimate;
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    for (int ring = 0; ring < 3; ++ring) EXPECT_EQ(PlayRing(&AELI), kLevel) << "ring " << ring;
    EXPECT_TRUE(WaitFor([] { return gEstimates.load() == 3; })) << gEstimates.load();
    HostAsksForTheVersion();
    EXPECT_EQ(sim_.connectionCount(), 2u);
}

// The daemon restarting while both use the connection: each table hears
// of the loss once, and both carry on with the new daemon.
TEST_F(SharedClientTest, ALossReachesBothOnce) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gHost), 0);
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        sim_.stop();
        ASSERT_TRUE(WaitFor([&] { return gLosses.load() == restart; }));
        StartSim();
        EXPECT_EQ(PlayRing(&AELI), kLevel);
        // The other caller connects again; its table was cleared with the loss.
        ASSERT_TRUE(WaitFor([] { return harkd_connect_ver(HARKD_LIB_VERSION, &gHost) == 0; }));
        HostAsksForTheVersion();
    }
    EXPECT_EQ(gLosses.load(), 3);
}

}  // namespace
