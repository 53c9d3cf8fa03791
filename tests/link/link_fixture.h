// A daemon simulator on a private socket and a DSP link that every test
// starts disconnected, so that each test sees the link's first connection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/noise.h"
#include "platform/android_log.h"
#include "tests/command/effect_commands.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace hushtone_test {

constexpr char kEffectTag[] = "EffectHushtone";

// Polls until the condition holds; false after a generous bound.
inline bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

inline std::string Session(const void *context) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%p", context);
    return buffer;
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

    static SimFault NoAnswer(uint32_t times = 0) {
        SimFault f;
        f.mode = SimFaultMode::NoAnswer;
        f.code = kSimMsgNoiseEstimate;
        f.times = times;
        return f;
    }

    android::EffectHushtoneContext *NewContext() {
        effect_handle_t h = nullptr;
        EXPECT_EQ(EffectCreate(&kImplementationUuid, static_cast<int32_t>(handles_.size()), 0, &h),
                  0);
        handles_.push_back(h);
        return reinterpret_cast<android::EffectHushtoneContext *>(h);
    }

    void Release(android::EffectHushtoneContext *c) {
        for (size_t i = 0; i < handles_.size(); ++i) {
            if (reinterpret_cast<void *>(handles_[i]) == c) {
                handles_.erase(handles_.begin() + static_cast<long>(i));
                EXPECT_EQ(EffectRelease(reinterpret_cast<effect_handle_t>(c)), 0);
                return;
            }
        }
        ADD_FAILURE() << "not one of this test's contexts";
    }

    // What the enable command does before it calls the link.
    static void Enable(android::EffectHushtoneContext *c) {
        c->estimateReady.store(0);
        dsp_get_noise_estimate(c);
    }

    static bool Ready(android::EffectHushtoneContext *c) { return c->estimateReady.load() != 0; }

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
};

}  // namespace hushtone_test
