// The connection with its socket above descriptor 1023, beyond what a
// select() read set can hold: replies, notifications, a stalled frame and
// the loss of the connection all work there as they do below.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/hardening/hardening_support.h"
#include "tests/hardening/recording_client_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;
namespace rec = hushtone_hardening::recorder;

constexpr int kFirstHighFd = 1100;

bool IsSocket(int fd) {
    char link[64];
    char target[128];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strncmp(target, "socket:", 7) == 0;
}

// Lowest descriptor number that is free right now.
int LowestFreeFd() {
    int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

class LargeFdTest : public RecordingClientTest {
protected:
    void SetUp() override {
        RecordingClientTest::SetUp();
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur < static_cast<rlim_t>(kFirstHighFd + 64)) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur < static_cast<rlim_t>(kFirstHighFd + 64)) {
            GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " (hard " << limit.rlim_max
                         << ") too low to place a socket above 1023";
        }
        config_.socketPath = dir_.file("harkd.sock");
        config_.quiet = true;
        std::string error;
        ASSERT_TRUE(sim_.start(config_, &error)) << error;
        connect_redirect_set_path(config_.socketPath.c_str());

        // Every descriptor up to kFirstHighFd taken: the next ones are high.
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        fillers_.push_back(pipeFds[0]);
        fillers_.push_back(pipeFds[1]);
        for (;;) {
            int fd = dup(pipeFds[0]);
            ASSERT_GE(fd, 0) << strerror(errno);
            fillers_.push_back(fd);
            if (fd >= kFirstHighFd) break;
        }
    }
    void TearDown() override {
        harkd_disconnect();
        sim_.stop();
        for (int fd : fillers_) close(fd);
        EXPECT_EQ(rec::BadCalls(), 0u);
    }

    // Connects and checks that the client's socket got a number above 1023.
    void ConnectHigh() {
        const int expected = LowestFreeFd();
        ASSERT_GT(expected, 1023);
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        EXPECT_TRUE(IsSocket(expected)) << "descriptor " << expected;
    }

    hushtone_test::TempDir dir_;
    HarkdSimConfig config_;
    HarkdSim sim_;
    std::vector<int> fillers_;
};

TEST_F(LargeFdTest, RepliesNotificationsAndLossWorkAboveDescriptor1023) {
    ConnectHigh();
    ASSERT_EQ(harkd_get_noise_estimate(1), 0);
    ASSERT_EQ(harkd_mode_times(), 0);
    EXPECT_TRUE(WaitUntil([] {
        return rec::CountStatus(rec::kNoiseEstimate, 0) == 1 &&
               rec::CountStatus(rec::kModeTimes, 0) == 1;
    }));
    ASSERT_TRUE(WaitUntil([&] { return sim_.clientConnected(); }));
    ASSERT_TRUE(sim_.sendNotify(1));
    EXPECT_TRUE(WaitUntil([] { return rec::Count(rec::kNotify) == 1; }));

    // The daemon drops the connection: the reader, waiting on a high
    // descriptor, sees it.
    sim_.dropClient();
    EXPECT_TRUE(WaitUntil([] { return rec::Count(rec::kDisconnect) == 1; }, kStuckLimitMs));

    // And a new connection, high again, works the same.
    ConnectHigh();
    ASSERT_EQ(harkd_key_value(1, 2), 0);
    EXPECT_TRUE(WaitUntil([] { return rec::CountStatus(rec::kKeyValue, 0) == 1; }));
    TimedDisconnect();
    EXPECT_EQ(rec::Count(rec::kDisconnect), 1u);
}

TEST_F(LargeFdTest, StalledFrameEndsWithinTheReceiveTimeoutAboveDescriptor1023) {
    RawPeer peer;  // a daemon of the test's own, replacing the simulator's path
    ConnectHigh();
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Write({0x80, 0x0A, 0x00, 0x62, 0x00}));  // 98 announced, 1 sent
    EXPECT_TRUE(WaitUntil([] { return rec::Count(rec::kDisconnect) == 1; }, kStuckLimitMs));
    EXPECT_EQ(rec::Total(), 0u);
    TimedDisconnect();
}

}  // namespace
