// The host may dlclose the library once its instances are gone. The library
// started threads and may have installed a SIGINT handler, so it stays
// resident (-z nodelete): nothing of it is unmapped while its code may
// still run. Here the shipped library is loaded with dlopen, as the effect
// factory loads it, plays a ring through its record against the daemon
// simulator, is closed, and then meets what used to crash a host: an
// answer arriving for an instance already released, a flood during the
// dlclose, a notification, a daemon restart and a SIGINT. Opened again, it
// is the same working library: its next ring plays the daemon's level, and
// no threads have piled up.
//
// This executable does not link the library: it only ever reaches it
// through dlopen. A table of the test's own, registered before the
// dlclose, shows that the library's reader is still at work afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/host_process/ring.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;

constexpr int kLevel = 42;

std::atomic<uint64_t> gNotifications{0};
std::atomic<int> gEstimates{0};
std::atomic<int> gLosses{0};
void Notified() { gNotifications.fetch_add(1); }
void Estimated(int, uint32_t, uint16_t, uint32_t *) { gEstimates.fetch_add(1); }
void Lost() { gLosses.fetch_add(1); }
// Hears what the library's reader dispatches: notifications, the noise
// answers, losses.
harkd_callbacks gWatcher = [] {
    harkd_callbacks t = {};
    t.notify_cb = Notified;
    t.noise_estimate_cb = Estimated;
    t.disconnect_cb = Lost;
    return t;
}();

struct Loaded {
    void *handle = nullptr;
    const audio_effect_library_t *record = nullptr;
    int (*connect)(int, const harkd_callbacks *) = nullptr;
};

Loaded Open() {
    Loaded lib;
    lib.handle = dlopen(HUSHTONE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) return lib;
    lib.record = static_cast<const audio_effect_library_t *>(
        dlsym(lib.handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    lib.connect = reinterpret_cast<int (*)(int, const harkd_callbacks *)>(
        dlsym(lib.handle, "harkd_connect_ver"));
    return lib;
}

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = dir_.file("harkd.sock");
        connect_redirect_set_path(socket_.c_str());
        config_.socketPath = socket_;
        config_.level = kLevel;
        config_.quiet = true;
        std::string error;
        ASSERT_TRUE(sim_.start(config_, &error)) << error;
    }
    void TearDown() override { sim_.stop(); }

    TempDir dir_;
    std::string socket_;
    HarkdSimConfig config_;
    HarkdSim sim_;
};

// The loader's own answer: the library is still mapped. (A dlopen with
// RTLD_NOLOAD finds only a library that is loaded; its reference is given
// back at once.)
bool StillMapped() {
    void *handle = dlopen(HUSHTONE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

TEST_F(UnloadTest, ClosedLibraryStaysWholeAndOpensAgain) {
    Loaded lib = Open();
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.record, nullptr);
    ASSERT_NE(lib.connect, nullptr);
    EXPECT_EQ(PlayRing(lib.record), kLevel);
    ASSERT_EQ(lib.connect(HARKD_LIB_VERSION, &gWatcher), 0);

    // An instance released while its answer is still 300 ms away.
    SimFault slow;
    slow.delayMs = 300;
    slow.code = kSimMsgNoiseEstimate;
    sim_.setFaults({slow});
    {
        Ring ring(lib.record, 2);
        ASSERT_TRUE(ring.ok());
        ASSERT_EQ(ring.Enable(), 0);
        ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 2, 10000));
    }
    // Closed under a flood of notifications.
    HarkdSimConfig flood = config_;
    flood.connectionFault = SimConnectionFault::FloodNotify;
    sim_.setConfig(flood);
    ASSERT_TRUE(WaitFor([] { return gNotifications.load() > 0; }));
    ASSERT_EQ(dlclose(lib.handle), 0);
    EXPECT_TRUE(StillMapped()) << "unmapped by dlclose";
    sim_.setConfig(config_);

    // The late answer, one notification more, then a SIGINT (SIGINT was at
    // its default, so the handler is the library's): the reader it stops
    // reports the loss once.
    ASSERT_TRUE(WaitFor([] { return gEstimates.load() == 1; }));
    const uint64_t notified = gNotifications.load();
    ASSERT_TRUE(sim_.sendNotify(1));
    ASSERT_TRUE(WaitFor([&] { return gNotifications.load() > notified; }));
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitFor([] { return gLosses.load() == 1; }));
    // The daemon restarts.
    sim_.stop();
    std::string error;
    ASSERT_TRUE(sim_.start(config_, &error)) << error;

    // Opened again: the same copy, working, its threads not piled up.
    Loaded again = Open();
    ASSERT_NE(again.handle, nullptr) << dlerror();
    EXPECT_EQ(again.record, lib.record) << "a second copy was mapped";
    EXPECT_EQ(PlayRing(again.record), kLevel);
    EXPECT_EQ(ThreadIdsNamed("hushtone-link").size(), 1u);
    EXPECT_TRUE(WaitFor([] { return ThreadIdsNamed("harkd-reader").size() == 1; }))
        << ThreadIdsNamed("harkd-reader").size() << " readers";

    // Closed again with a connection up, and the daemon restarts under it:
    // the reader reports the loss once; the library opens a third time.
    ASSERT_EQ(again.connect(HARKD_LIB_VERSION, &gWatcher), 0);
    ASSERT_EQ(dlclose(again.handle), 0);
    sim_.stop();
    ASSERT_TRUE(WaitFor([] { return gLosses.load() == 2; }));
    ASSERT_TRUE(sim_.start(config_, &error)) << error;
    Loaded third = Open();
    ASSERT_NE(third.handle, nullptr) << dlerror();
    EXPECT_EQ(PlayRing(third.record), kLevel);
    EXPECT_EQ(gLosses.load(), 2) << "a loss told twice";
    auto disconnect = reinterpret_cast<int (*)()>(dlsym(third.handle, "harkd_disconnect"));
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect(), 0);
    EXPECT_EQ(dlclose(third.handle), 0);
}

}  // namespace
