// A daemon simulator on a private socket and a DSP link that every test
// starts disconnected, so that each test sees the link's first connection.
// The link is driven with hand-overs of the test's own, as the enable
// command drives it with an instance's; instances made through the library
// record are there for the tests that need a whole effect.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"
#include "platform/android_log.h"
#include "tests/command/effect_commands.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_lines.h"
#include "tests/support/test_env.h"

namespace hushtone_test {

constexpr char kEffectTag[] = "EffectHushtone";

// Polls until the condition holds; false after a generous bound.
inline bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = 10000) {
    return WaitFor(condition, timeoutMs);
}

inline std::vector<LogLine> EffectLines() {
    std::vector<LogLine> lines;
    for (const LogLine &line : LogLines()) {
        if (line.tag == kEffectTag) lines.push_back(line);
    }
    return lines;
}

// True when `expected` appears in order (not necessarily adjacent) among the
// effect's lines, each with its priority.
inline bool HasLinesInOrder(const std::vector<LogLine> &expected) {
    std::vector<LogLine> lines = EffectLines();
    size_t next = 0;
    for (const LogLine &line : lines) {
        if (next < expected.size() && line.priority == expected[next].priority &&
            line.text == expected[next].text) {
            ++next;
        }
    }
    return next == expected.size();
}

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLink();
        socketPath_ = dir_.file("harkd.sock");
        connect_redirect_set_path(socketPath_.c_str());
        kivra_stub_reset();
        ClearLogLines();
    }

    void TearDown() override {
        for (effect_handle_t h : handles_) EXPECT_EQ(EffectRelease(h), 0);
        while (!handovers_.empty()) Release(handovers_.back().get());
        ResetLink();
        sim_.stop();
    }

    // Closes the client without a disconnect callback and forgets the
    // connection, as at load.
    static void ResetLink() {
        harkd_disconnect();
        gDspConnected.store(false);
    }

    HarkdSimConfig Config(int level = 35) {
        HarkdSimConfig config;
        config.socketPath = socketPath_;
        config.level = level;
        config.quiet = true;
        return config;
    }

    void StartSim(const HarkdSimConfig &config) {
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }

    // A hand-over as a new instance's; its owner is the hand-over itself.
    LevelHandover *NewHandover() {
        handovers_.emplace_back(new LevelHandover);
        LevelHandover *handover = handovers_.back().get();
        level_handover_init(handover, handover);
        return handover;
    }

    // What the release of its instance does: withdrawn, then gone.
    void Release(LevelHandover *handover) {
        for (size_t i = 0; i < handovers_.size(); ++i) {
            if (handovers_[i].get() == handover) {
                dsp_cancel_noise_estimate(handover);
                level_handover_destroy(handover);
                handovers_.erase(handovers_.begin() + static_cast<long>(i));
                return;
            }
        }
        ADD_FAILURE() << "not one of this test's hand-overs";
    }

    effect_handle_t NewInstance() {
        effect_handle_t h = nullptr;
        EXPECT_EQ(EffectCreate(&kImplementationUuid, static_cast<int32_t>(handles_.size()), 0, &h),
                  0);
        handles_.push_back(h);
        return h;
    }

    // What the enable command does with its instance's hand-over, and then
    // the link's thread serving the request: its connect, its send, and
    // the default when no answer can come.
    static void Enable(LevelHandover *handover) {
        level_handover_clear(handover);
        dsp_get_noise_estimate(handover);
        SettleLink();
    }

    static void SettleLink() { ASSERT_TRUE(dsp_link_wait_idle(10000)) << "link thread stuck"; }

    static bool Ready(const LevelHandover *handover) { return level_handover_ready(handover); }
    static int32_t Level(const LevelHandover *handover) { return level_handover_level(handover); }

    // After the daemon closed the connection: waits for the disconnect
    // callback. The next enable must reconnect at once from there, although
    // the client clears its registration only after the callback returns.
    void WaitForDisconnect(uint32_t disconnectsBefore) {
        ASSERT_TRUE(WaitUntil([&] { return gDspDisconnectCount.load() > disconnectsBefore; }));
    }

    TempDir dir_;
    std::string socketPath_;
    HarkdSim sim_;
    std::vector<effect_handle_t> handles_;
    std::vector<std::unique_ptr<LevelHandover>> handovers_;
};

}  // namespace hushtone_test
