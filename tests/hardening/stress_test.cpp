// Stress of the ringtone path: several threads create, enable, process,
// disable and release instances while a chaos thread makes the daemon answer
// late, fail, stay silent, drop the connection or restart at random moments.
//
// Every instance must be served with the daemon's level or time out at 50,
// its first buffer must carry exactly that level's gain, and nothing may
// deadlock: a watchdog fails the test when progress stops for 30 s. Run it
// under ThreadSanitizer to check the locking as well.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kLevel = 33;
constexpr int kWorkers = 4;

struct Outcomes {
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> timedOut{0};
    std::atomic<uint64_t> wrong{0};
};

class StressTest : public QuietSimTest {
protected:
    void SetUp() override { StartQuietSim(kLevel); }

    // Runs instance lives until the deadline (at least `minimum` of them).
    void Worker(int id, std::chrono::steady_clock::time_point deadline, int minimum) {
        std::mt19937 rng(HostileSeed() + static_cast<uint32_t>(id));
        for (int i = 0; i < minimum || std::chrono::steady_clock::now() < deadline; ++i) {
            EffectDriver effect;
            if (!effect.created()) {
                outcomes_.wrong.fetch_add(1);
                continue;
            }
            if (effect.Enable() != 0) outcomes_.wrong.fetch_add(1);
            int32_t level = 0;
            int16_t sample = 0;
            // Sometimes the instance is released while still waiting: the
            // first buffer then never comes.
            if (rng() % 8 == 0) {
                skipped_.fetch_add(1);
            } else {
                if (effect.Process(32 + rng() % 256, &level, &sample) != 0) {
                    outcomes_.wrong.fetch_add(1);
                } else if (level == kLevel && sample == ExpectedSample(kLevel)) {
                    outcomes_.served.fetch_add(1);
                } else if (level == android::HUSHTONE_DEFAULT_LEVEL &&
                           sample == ExpectedSample(android::HUSHTONE_DEFAULT_LEVEL)) {
                    outcomes_.timedOut.fetch_add(1);
                } else {
                    outcomes_.wrong.fetch_add(1);
                    std::lock_guard<std::mutex> guard(lock_);
                    ADD_FAILURE() << "instance got level " << level << " sample " << sample;
                }
                for (int b = static_cast<int>(rng() % 4); b > 0; --b)
                    effect.Process(64, nullptr, nullptr);
            }
            if (rng() % 2 == 0 && effect.Disable() != 0) outcomes_.wrong.fetch_add(1);
            if (effect.Release() != 0) outcomes_.wrong.fetch_add(1);
            progress_.fetch_add(1);
        }
    }

    // The daemon's moods, changed every few milliseconds.
    void Chaos() {
        std::mt19937 rng(HostileSeed() ^ 0x5A5A5A5Au);
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 15));
            HarkdSimConfig c = config_;
            SimFault f;
            f.code = kSimMsgNoiseEstimate;
            const uint32_t pick = rng() % 100;
            if (pick < 55) {
                // healthy
            } else if (pick < 70) {
                f.delayMs = 1 + rng() % 40;
                c.faults = {f};
            } else if (pick < 80) {
                f.mode = SimFaultMode::Status;
                f.value = 1 + rng() % 9;
                c.faults = {f};
            } else if (pick < 85) {
                f.mode = SimFaultMode::Short;
                f.value = rng() % 98;
                c.faults = {f};
            } else if (pick < 88) {
                f.mode = SimFaultMode::NoAnswer;
                f.times = 1;
                c.faults = {f};
            } else if (pick < 94) {
                sim_.dropClient();
                continue;
            } else {
                sim_.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
                std::string error;
                if (!sim_.start(config_, &error)) {
                    std::lock_guard<std::mutex> guard(lock_);
                    ADD_FAILURE() << "simulator restart: " << error;
                }
                restarts_.fetch_add(1);
                continue;
            }
            sim_.setConfig(c);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> progress_{0};
    std::atomic<uint64_t> restarts_{0};
    std::atomic<uint64_t> skipped_{0};  // released before their first buffer
    Outcomes outcomes_;
    std::mutex lock_;
};

TEST_F(StressTest, EveryInstanceIsServedOrTimesOutWithoutDeadlock) {
    Watchdog watchdog(&progress_, 30, "the ringtone path stress");
    // A run of a few seconds (HUSHTONE_SOAK_SCALE stretches it), so that the
    // daemon changes its mood many times under every worker.
    const double seconds = 3.0 * (SoakScale() < 0.5 ? 0.5 : SoakScale());
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    const int minimum = 20;
    std::thread chaos([this] { Chaos(); });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([this, w, deadline, minimum] { Worker(w, deadline, minimum); });
    }
    for (std::thread &t : workers) t.join();
    stop_.store(true);
    chaos.join();

    const uint64_t total = progress_.load();
    EXPECT_GE(total, static_cast<uint64_t>(kWorkers * minimum));
    EXPECT_EQ(outcomes_.served.load() + outcomes_.timedOut.load() + outcomes_.wrong.load() +
                  skipped_.load(),
              total);
    EXPECT_EQ(outcomes_.wrong.load(), 0u);
    EXPECT_GT(outcomes_.served.load(), 0u);
    // Every released instance left the waiting list.
    EXPECT_EQ(noise_list_size(), 0u);
    RecordProperty("served", std::to_string(outcomes_.served.load()));
    RecordProperty("timed_out", std::to_string(outcomes_.timedOut.load()));
    printf(
        "stress: %llu instances, %llu served, %llu at level 50, %llu released unprocessed, "
        "%llu daemon restarts\n",
        static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(outcomes_.served.load()),
        static_cast<unsigned long long>(outcomes_.timedOut.load()),
        static_cast<unsigned long long>(skipped_.load()),
        static_cast<unsigned long long>(restarts_.load()));

    // Afterwards the path works as on the first day: an instance enabled on a
    // connection that was just lost may still play at 50, the next one is
    // served. A failed request gives 50 at once, so before the next try the
    // link is given until it has learnt of the loss (or a bound).
    sim_.setConfig(config_);
    int32_t level = 0;
    for (int attempt = 0; attempt < 3 && level != kLevel; ++attempt) {
        EffectDriver effect;
        ASSERT_EQ(effect.Enable(), 0);
        ASSERT_EQ(effect.Process(16, &level, nullptr), 0);
        if (level != kLevel) WaitUntil([] { return !gDspConnected.load(); }, kStuckLimitMs);
    }
    EXPECT_EQ(level, kLevel);
}

}  // namespace
