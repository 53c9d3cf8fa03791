// Enables on two threads at once: both instances are served, and neither
// thread's connection attempt undoes the other's connection.
#include <atomic>
#include <thread>

#include "tests/link/link_fixture.h"

namespace {

using namespace hushtone_test;

class ConcurrentEnableTest : public LinkFixture {};

// Each round starts disconnected, and both enables must end up sharing the single connection made
// in it.
TEST_F(ConcurrentEnableTest, TwoThreadsShareOneConnection) {
    StartSim(Config(39));
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ResetLink();  // both threads find the link disconnected
        ClearLogLines();
        uint64_t connections = sim_.connectionCount();
        uint32_t errors = gDspErrorCount.load();
        // Made before the threads start, because NewHandover() changes the fixture's unguarded
        // vector.
        LevelHandover *a = NewHandover();
        LevelHandover *b = NewHandover();

        std::atomic<int> ready{0};
        // Each thread spins until the other has arrived too, so that the two enables overlap.
        auto enable = [&](LevelHandover *c) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            Enable(c);
        };
        std::thread ta(enable, a);
        std::thread tb(enable, b);
        ta.join();
        tb.join();

        EXPECT_TRUE(gDspConnected.load());
        EXPECT_EQ(gDspErrorCount.load(), errors);
        ASSERT_TRUE(WaitUntil([&] { return Ready(a) && Ready(b); }));
        EXPECT_EQ(Level(a), 39);
        EXPECT_EQ(Level(b), 39);
        // A second connect would show here as 2 and would log the stale line twice.
        EXPECT_EQ(sim_.connectionCount() - connections, 1u);
        EXPECT_EQ(CountLogLines(kEffectTag, "HARKD connection is stale.  Reconnecting..."), 1u);
        EXPECT_EQ(CountLogLines(kEffectTag, "HARKD connected successfully"), 1u);
        EXPECT_EQ(CountLogLinesWithPrefix(kEffectTag, "Error"), 0u);
        Release(a);
        Release(b);
    }
}

TEST_F(ConcurrentEnableTest, EnablesRaceWithDeliveriesAndReleases) {
    // Replies arrive while other instances join, are served and are
    // released; the sanitizers watch the hand-overs' memory.
    StartSim(Config(27));
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        LevelHandover *c[4];
        for (auto &handover : c) handover = NewHandover();
        // This thread only enables. It leaves the fixture's vector alone, so the main thread may
        // release c[0] meanwhile.
        std::thread other([&] {
            Enable(c[2]);
            Enable(c[3]);
        });
        Enable(c[0]);
        Enable(c[1]);
        // Not waited for: its reply may come before, during or after the release.
        Release(c[0]);
        other.join();
        // Only after the join, since the other thread may still be enabling c[2] until then.
        Release(c[2]);
        ASSERT_TRUE(WaitUntil([&] { return Ready(c[1]) && Ready(c[3]); }));
        EXPECT_EQ(Level(c[1]), 27);
        Release(c[1]);
        Release(c[3]);
    }
    // Nothing resets the link between rounds, so the first connection serves all 30.
    EXPECT_EQ(sim_.connectionCount(), 1u);
}

}  // namespace
