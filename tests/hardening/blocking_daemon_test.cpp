// Daemons that would hold the audio server's playback thread: one that
// listens but never accepts, one that stopped reading, one that dies after
// the request, one that answers with a failure, one that closes each
// connection as it accepts it, one flooding a connection that another
// client of the process holds.
//
// The enable only queues its request, so none of these can hold it; what is
// checked here is the outcome of each: the level, where it came from (the
// link's default as soon as it knows that no answer can come, or the first
// buffer's deadline), the link's state afterwards, and that the next ring
// is served. How long each call blocks is measured in bench/, not here.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"
#include "tests/hardening/effect_driver.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;
using hushtone_test::CountLogLines;

constexpr int kLevel = 41;
constexpr int kDefault = android::HUSHTONE_DEFAULT_LEVEL;
constexpr char kTag[] = "EffectHushtone";


class BlockingDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivra_stub_set_recording(0);
        hushtone_test::ClearLogLines();
        connect_redirect_set_path(Config().socketPath.c_str());
    }
    void TearDown() override {
        for (int fd : held_) close(fd);
        // Leave the link as at load for the next test.
        ASSERT_TRUE(dsp_link_wait_idle(kStuckLimitMs));
        harkd_disconnect();
        gDspConnected.store(false);
        sim_.stop();
        EXPECT_EQ(noise_list_size(), 0u);
    }
    // Frames are kept: some cases wait for the requests to arrive.
    HarkdSimConfig Config() {
        HarkdSimConfig c = QuietSimConfig(dir_.file("harkd.sock"), kLevel);
        c.recordFrames = true;
        return c;
    }
    void StartSim(const HarkdSimConfig &config) {
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }

    // Enabled instances, as rings of one playback thread.
    std::vector<std::unique_ptr<EffectDriver>> EnableRings(int count) {
        std::vector<std::unique_ptr<EffectDriver>> rings;
        for (int i = 0; i < count; ++i) {
            rings.emplace_back(new EffectDriver);
            EXPECT_TRUE(rings.back()->created());
            EXPECT_EQ(rings.back()->Enable(), 0);
        }
        return rings;
    }

    // The first buffer of each ring, on this thread; every level it played.
    static std::vector<int32_t> FirstBuffers(
        const std::vector<std::unique_ptr<EffectDriver>> &rings) {
        std::vector<int32_t> levels;
        for (const auto &ring : rings) {
            int32_t level = 0;
            int16_t sample = 0;
            EXPECT_EQ(ring->Process(128, &level, &sample), 0);
            EXPECT_EQ(sample, ExpectedSample(level));
            levels.push_back(level);
        }
        return levels;
    }

    static uint8_t SourceOf(const EffectDriver &ring) {
        return level_handover_source(&ring.context()->handover);
    }

    // One ring from enable to release with the daemon healthy: its level.
    int32_t HealthyRing() {
        auto rings = EnableRings(1);
        const int32_t level = FirstBuffers(rings)[0];
        EXPECT_EQ(rings[0]->Disable(), 0);
        return level;
    }

    hushtone_test::TempDir dir_;
    HarkdSim sim_;
    std::vector<int> held_;
};

// How a case puts the daemon in its state before the ring is enabled.
enum class Setup {
    None,
    FillBacklog,     // a daemon that never accepts, its backlog full
    NoDaemon,        // a socket file whose listener is gone
    FillSocket,      // connected, then the daemon stops reading: its buffer filled
};

struct NoAnswerCase {
    const char *name;
    SimConnectionFault connectionFault;
    SimFault fault;
    Setup setup;
    const char *line;      // the effect's line that says why no answer came
    bool timeOutAllowed;   // the link learns it only at the end of its own bound
    bool connectedAfter;
};

SimFault NoFault() { return SimFault(); }

SimFault CloseAfterNoiseRequest() {
    SimFault f = SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate);
    f.delayMs = 100;
    return f;
}

const NoAnswerCase kNoAnswerCases[] = {
    {.name = "backlog_full",
     .connectionFault = SimConnectionFault::NeverAccept,
     .fault = NoFault(),
     .setup = Setup::FillBacklog,
     .line = "Error -1 connecting to HARKD",
     .timeOutAllowed = false,
     .connectedAfter = false},
    {.name = "connect_refused",
     .connectionFault = SimConnectionFault::None,
     .fault = NoFault(),
     .setup = Setup::NoDaemon,
     .line = "Error -1 connecting to HARKD",
     .timeOutAllowed = false,
     .connectedAfter = false},
    {.name = "failure_reply",
     .connectionFault = SimConnectionFault::None,
     .fault = SimFaultRule(SimFaultMode::Status, 5, kSimMsgNoiseEstimate),
     .setup = Setup::None,
     .line = "Error -5 in noise estimate response from DSP (error count ",
     .timeOutAllowed = false,
     .connectedAfter = true},
    {.name = "dies_after_the_request",
     .connectionFault = SimConnectionFault::None,
     .fault = CloseAfterNoiseRequest(),
     .setup = Setup::None,
     .line = "received DSP disconnect callback (disconnect count ",
     .timeOutAllowed = false,
     .connectedAfter = false},
    // The request's write gives up after its one-second bound, which ends
    // about when the first buffer's deadline does: either may come first.
    {.name = "stopped_reading",
     .connectionFault = SimConnectionFault::StopReading,
     .fault = NoFault(),
     .setup = Setup::FillSocket,
     .line = "Error -5 requesting noise estimate from DSP (error count ",
     .timeOutAllowed = true,
     .connectedAfter = true},
};

void PrintTo(const NoAnswerCase &c, std::ostream *os) { *os << c.name; }

size_t CountLinesWithPrefix(const char *prefix) {
    return hushtone_test::CountLogLinesWithPrefix(kTag, prefix);
}

std::atomic<uint64_t> gOtherNotified{0};
std::atomic<int> gOtherLost{0};
void OtherClientNotified() { gOtherNotified.fetch_add(1); }
void OtherClientLost() { gOtherLost.fetch_add(1); }

class NoAnswerTest : public BlockingDaemonTest,
                     public ::testing::WithParamInterface<NoAnswerCase> {
protected:
    void Prepare(const NoAnswerCase &c) {
        HarkdSimConfig config = Config();
        config.connectionFault = c.connectionFault;
        if (c.fault.mode != SimFaultMode::None) config.faults = {c.fault};
        switch (c.setup) {
            case Setup::NoDaemon:
                ASSERT_TRUE(hushtone_test::MakeStaleSocket(config.socketPath));
                return;
            case Setup::FillBacklog:
                StartSim(config);
                ASSERT_TRUE(harkd_sim_fill_backlog(config.socketPath, &held_));
                return;
            case Setup::FillSocket: {
                // Connected to a daemon that takes the connection but never
                // reads: the first ring's request goes into the socket's
                // buffer and no answer comes.
                StartSim(config);
                EXPECT_EQ(RingWithoutAnswer(), kDefault);
                // Requests of the same process, until the socket is full.
                int status = 0;
                for (int i = 0; i < 100000 && status == 0; ++i) {
                    status = harkd_get_noise_estimate(1);
                }
                ASSERT_EQ(status, -EIO) << "the socket never filled";
                return;
            }
            case Setup::None:
                StartSim(config);
                return;
        }
    }

    // A ring whose request went out and got no answer.
    int32_t RingWithoutAnswer() {
        auto rings = EnableRings(1);
        const int32_t level = FirstBuffers(rings)[0];
        EXPECT_EQ(rings[0]->Disable(), 0);
        EXPECT_EQ(SourceOf(*rings[0]), HUSHTONE_LEVEL_TIMED_OUT);
        return level;
    }
};

TEST_P(NoAnswerTest, TheFirstBufferPlaysFiftyAsSoonAsTheLinkKnows) {
    const NoAnswerCase &c = GetParam();
    Prepare(c);
    if (HasFatalFailure()) return;
    hushtone_test::ClearLogLines();

    auto rings = EnableRings(1);
    EXPECT_EQ(FirstBuffers(rings)[0], kDefault);
    const uint8_t source = SourceOf(*rings[0]);
    if (c.timeOutAllowed) {
        EXPECT_TRUE(source == HUSHTONE_LEVEL_FAILED || source == HUSHTONE_LEVEL_TIMED_OUT);
    } else {
        EXPECT_EQ(source, HUSHTONE_LEVEL_FAILED) << "the wait ran its full second";
    }
    ASSERT_TRUE(dsp_link_wait_idle(kStuckLimitMs));
    EXPECT_TRUE(WaitUntil([&] { return CountLinesWithPrefix(c.line) == 1u; })) << c.line;
    EXPECT_EQ(gDspConnected.load(), c.connectedAfter);
    EXPECT_EQ(rings[0]->Disable(), 0);

    // The daemon healthy again: the next ring is served.
    for (int fd : held_) close(fd);
    held_.clear();
    sim_.stop();
    // The link hears of the end of a connection it kept.
    ASSERT_TRUE(WaitUntil([] { return !gDspConnected.load(); }));
    StartSim(Config());
    EXPECT_EQ(HealthyRing(), kLevel);
}

INSTANTIATE_TEST_SUITE_P(Daemons, NoAnswerTest, ::testing::ValuesIn(kNoAnswerCases),
                         [](const ::testing::TestParamInfo<NoAnswerCase> &i) {
                             return std::string(i.param.name);
                         });

// Another client of the process holds the connection, which the daemon
// floods with notifications: the link joins it with its own table instead
// of tearing it down, and the ring gets the daemon's answer behind the
// flood; the other client keeps its connection and its notifications.
TEST_F(BlockingDaemonTest, AnotherClientsFloodedConnectionIsJoined) {
    HarkdSimConfig config = Config();
    config.connectionFault = SimConnectionFault::FloodNotify;
    StartSim(config);
    // Static: it stays valid if a failed check leaves it registered until
    // the fixture's harkd_disconnect.
    static harkd_callbacks other = {};
    other.notify_cb = OtherClientNotified;
    other.disconnect_cb = OtherClientLost;
    ASSERT_TRUE(ConnectClient(&other));
    ASSERT_TRUE(WaitUntil([] { return gOtherNotified.load() > 0; }));
    const int lost = gOtherLost.load();

    for (int ring = 0; ring < 3; ++ring) {
        SCOPED_TRACE("ring " + std::to_string(ring));
        auto rings = EnableRings(1);
        EXPECT_EQ(FirstBuffers(rings)[0], kLevel);
        EXPECT_EQ(SourceOf(*rings[0]), HUSHTONE_LEVEL_DELIVERED);
        EXPECT_EQ(rings[0]->Disable(), 0);
    }
    EXPECT_EQ(sim_.connectionCount(), 1u) << "one connection for both";
    EXPECT_EQ(gOtherLost.load(), lost) << "the other client lost its connection";
    const uint64_t notified = gOtherNotified.load();
    EXPECT_TRUE(WaitUntil([&] { return gOtherNotified.load() > notified; }));
    EXPECT_EQ(CountLinesWithPrefix("Error -106"), 0u);
    EXPECT_EQ(harkd_disconnect_callbacks(&other), 0);
    EXPECT_TRUE(gDspConnected.load()) << "the link keeps the connection";
}

// Several rings enabled together on one thread: each gets its own request,
// and all of them play at 50 when no answer comes; when the daemon dies
// with every request out, all of them learn it at once.
struct TogetherCase {
    const char *name;
    int rings;
    bool killAfterRequests;
};

const TogetherCase kTogetherCases[] = {
    {.name = "two_silent", .rings = 2, .killAfterRequests = false},
    {.name = "eight_silent", .rings = 8, .killAfterRequests = false},
    {.name = "eight_killed", .rings = 8, .killAfterRequests = true},
};

void PrintTo(const TogetherCase &c, std::ostream *os) { *os << c.name; }

class TogetherTest : public BlockingDaemonTest,
                     public ::testing::WithParamInterface<TogetherCase> {};

TEST_P(TogetherTest, EveryRingPlaysFiftyWithoutAnAnswer) {
    const TogetherCase &c = GetParam();
    HarkdSimConfig config = Config();
    config.faults = {SimNoAnswerToNoise()};
    StartSim(config);
    auto rings = EnableRings(c.rings);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, static_cast<size_t>(c.rings), 10000));
    if (c.killAfterRequests) sim_.stop();
    for (int32_t level : FirstBuffers(rings)) EXPECT_EQ(level, kDefault);
    for (const auto &ring : rings) {
        EXPECT_EQ(SourceOf(*ring), c.killAfterRequests ? HUSHTONE_LEVEL_FAILED
                                                       : HUSHTONE_LEVEL_TIMED_OUT);
        EXPECT_EQ(ring->Disable(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, TogetherTest, ::testing::ValuesIn(kTogetherCases),
                         [](const ::testing::TestParamInfo<TogetherCase> &i) {
                             return std::string(i.param.name);
                         });

// A daemon that closes each connection as it accepts it: the loss comes
// while the link is connecting, or just after. It is never missed: the link
// does not stay "connected" with no connection, and once the daemon is
// healthy the very next ring is served.
TEST_F(BlockingDaemonTest, LossDuringTheConnectIsNeverMissed) {
    HarkdSimConfig closing = Config();
    closing.connectionFault = SimConnectionFault::CloseOnAccept;
    StartSim(closing);
    for (int round = 0; round < Scaled(10, 3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim_.setConfig(closing);
        auto rings = EnableRings(1);
        EXPECT_EQ(FirstBuffers(rings)[0], kDefault);
        ASSERT_TRUE(dsp_link_wait_idle(kStuckLimitMs));
        ASSERT_TRUE(WaitUntil([] { return !gDspConnected.load(); }))
            << "the link believes a closed connection is up";
        EXPECT_EQ(rings[0]->Disable(), 0);

        sim_.setConfig(Config());
        EXPECT_EQ(HealthyRing(), kLevel);
        EXPECT_TRUE(gDspConnected.load());
        sim_.dropClient();
        ASSERT_TRUE(WaitUntil([] { return !gDspConnected.load(); }));
    }
}

// After fork() the child never uses its parent's connection: its link starts
// unconnected and makes its own (to a daemon of its own, here), and the
// parent's connection goes on serving the parent.
TEST_F(BlockingDaemonTest, ForkedChildMakesItsOwnConnection) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
#if defined(HUSHTONE_EMULATED)
    GTEST_SKIP() << "qemu's user-mode emulation aborts when the child of a threaded process "
                    "starts a thread";
#endif
    StartSim(Config());
    EXPECT_EQ(HealthyRing(), kLevel);
    ASSERT_TRUE(gDspConnected.load());
    const std::string childSocket = dir_.file("child.sock");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Any failure here is the child's exit status; gtest is the parent's.
        int status = 0;
        if (gDspConnected.load()) status |= 1;
        HarkdSim own;
        HarkdSimConfig config = Config();
        config.socketPath = childSocket;
        config.level = 23;
        std::string error;
        if (!own.start(config, &error)) _exit(2);
        connect_redirect_set_path(childSocket.c_str());
        {
            EffectDriver ring;
            int32_t level = 0;
            int16_t sample = 0;
            if (ring.Enable() != 0) status |= 4;
            if (ring.Process(128, &level, &sample) != 0 || level != 23) status |= 8;
            ring.Disable();
        }
        if (own.connectionCount() != 1) status |= 16;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(HealthyRing(), kLevel) << "the parent's connection";
    EXPECT_EQ(sim_.connectionCount(), 1u);
    EXPECT_EQ(sim_.counters().unknownFrames, 0u) << "no torn frame reached the parent's daemon";
}

}  // namespace
