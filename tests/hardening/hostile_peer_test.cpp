// The daemon client against a raw peer of the test's own, which sends random
// bytes, cuts frames anywhere, stops in the middle of a frame and keeps the
// connection open, floods, or never reads.
//
// Whatever the peer does, the client must end in callbacks with a valid
// status, dropped frames or a lost connection, never crash, never keep its
// reader past the receive time-out, never block a caller for good, and
// connect again afterwards.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "host/log/hostlog.h"
#include "tests/hardening/hardening_support.h"
#include "tests/hardening/recording_client_fixture.h"

namespace {

using namespace hushtone_hardening;
namespace rec = hushtone_hardening::recorder;
using Clock = std::chrono::steady_clock;

class RawPeerTest : public RecordingClientTest {
protected:
    void ConnectAndAccept() {
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        ASSERT_TRUE(peer_.Accept());
    }
    // The reader must report the loss: the frame time-out ends any stall.
    void ExpectLostWithin(int ms, uint64_t disconnectsBefore) {
        EXPECT_TRUE(WaitUntil([&] { return rec::Count(rec::kDisconnect) > disconnectsBefore; }, ms))
            << "reader kept a stalled connection";
    }
    // A well-behaved exchange on a new connection.
    void ExpectReconnects() {
        ConnectAndAccept();
        const uint64_t before = rec::CountStatus(rec::kKeyValue, 0);
        ASSERT_TRUE(peer_.Write(Frame(0x800F, {0, 0, 0, 0, 0, 1, 0, 0, 0, 2})));
        EXPECT_TRUE(WaitUntil([&] { return rec::CountStatus(rec::kKeyValue, 0) > before; }));
        TimedDisconnect();
    }

    RawPeer peer_;
};

TEST_F(RawPeerTest, RandomBytesThenCloseOrStall) {
    std::mt19937 rng(HostileSeed());
    const int rounds = Scaled(40, 8);
    for (int i = 0; i < rounds; ++i) {
        ConnectAndAccept();
        std::vector<uint8_t> bytes(1 + rng() % 4096);
        for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
        const uint64_t before = rec::Count(rec::kDisconnect);
        ASSERT_TRUE(peer_.Write(bytes));
        // Mostly the peer closes; twice it stays, and the reader, probably
        // inside a frame, must still stop within the receive time-out.
        if (i != 1 && i != 5) {
            peer_.CloseClient();
            ExpectLostWithin(kStuckLimitMs, before);
        }
        TimedDisconnect();
    }
    ExpectReconnects();
}

// A stream of three replies cut at every byte: the whole frames before the
// cut are delivered, the cut one is not, and the loss is reported once.
TEST_F(RawPeerTest, FramesCutAnywhere) {
    std::vector<uint8_t> stream = Frame(0x800A, NoisePayload());
    const size_t firstEnd = stream.size();
    std::vector<uint8_t> more = Frame(0x800E, {0, 0, 0, 0, 0, 1, 0, 0, 0, 2});
    stream.insert(stream.end(), more.begin(), more.end());
    const size_t secondEnd = stream.size();
    more = Frame(0x800F, {0, 0, 0, 0, 0, 1, 0, 0, 0, 2});
    stream.insert(stream.end(), more.begin(), more.end());

    const int step = SoakScale() < 1 ? 3 : 1;
    for (size_t cut = 0; cut <= stream.size(); cut += static_cast<size_t>(step)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        rec::Reset();
        ConnectAndAccept();
        ASSERT_TRUE(peer_.Write(std::vector<uint8_t>(stream.begin(), stream.begin() + cut)));
        peer_.CloseClient();
        ExpectLostWithin(kStuckLimitMs, 0);
        const uint64_t whole = (cut >= firstEnd) + (cut >= secondEnd) + (cut == stream.size());
        EXPECT_EQ(rec::Total(), whole);
        EXPECT_EQ(rec::Count(rec::kDisconnect), 1u);
        TimedDisconnect();
    }
    ExpectReconnects();
}

struct StallCase {
    const char *name;
    std::vector<uint8_t> bytes;
};

class StallTest : public RawPeerTest, public ::testing::WithParamInterface<StallCase> {};

// The peer stops in the middle of a frame and keeps the connection open: the
// reader gives up within the receive time-out and reports the loss.
TEST_P(StallTest, ReaderGivesUpWithinTheReceiveTimeout) {
    ConnectAndAccept();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(peer_.Write(GetParam().bytes));
    ExpectLostWithin(kStuckLimitMs, 0);
    EXPECT_GT(SecondsSince(start), 0.5);  // it did wait for the missing bytes
    ExpectReconnects();
}

std::vector<uint8_t> Announce65535() {
    std::vector<uint8_t> b = {0x80, 0x0B, 0xFF, 0xFF, 0x00, 0x00};
    b.resize(6 + 100, 'v');
    return b;
}

std::vector<uint8_t> NoiseCut(size_t n) {
    std::vector<uint8_t> b = Frame(0x800A, NoisePayload());
    b.resize(n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"announces_65535", Announce65535()},
                                           StallCase{"half_a_header", {0x80, 0x0A}},
                                           StallCase{"header_only", {0x80, 0x0A, 0x00, 0x62}},
                                           StallCase{"noise_cut", NoiseCut(60)}),
                         [](const ::testing::TestParamInfo<StallCase> &i) {
                             return std::string(i.param.name);
                         });

// A flood of frames in one burst: every one is delivered, in order, and the
// reader keeps up without losing the connection.
TEST_F(RawPeerTest, FloodOfFramesIsDeliveredWhole) {
    ConnectAndAccept();
    const int n = Scaled(20000, 2000);
    std::vector<uint8_t> burst;
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> f = i % 2 ? Frame(0x0001, {0, 1}) : Frame(0x8004, {0, 0});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer_.Write(burst));
    EXPECT_TRUE(WaitUntil([&] { return rec::Total() == static_cast<uint64_t>(n); }, 20000))
        << rec::Summary();
    EXPECT_EQ(rec::Count(rec::kNotify), static_cast<uint64_t>(n / 2));
    EXPECT_EQ(rec::Count(rec::kDisconnect), 0u);
    TimedDisconnect();
}

// A daemon that accepts and then never reads: once the socket's buffer is
// full, a request must fail instead of blocking its caller (the audio
// server's command thread) for good.
TEST_F(RawPeerTest, PeerThatNeverReadsDoesNotBlockRequestsForGood) {
    ConnectAndAccept();
    std::atomic<uint64_t> progress{0};
    Watchdog watchdog(&progress, 30, "requests to a daemon that never reads");
    int sent = 0;
    int status = 0;
    while (sent < 1000000 && (status = harkd_get_noise_estimate(1)) == 0) {
        ++sent;
        progress.fetch_add(1);
    }
    EXPECT_EQ(status, -5) << "after " << sent << " requests";
    TimedDisconnect();
    ExpectReconnects();
}

}  // namespace
