// Fixture of the long-running ringtone-path tests: logs kept off, the
// speaker helper's call list off, and the daemon simulator answering on a
// private socket that the library's daemon path is redirected to.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/support/test_env.h"

namespace hushtone_hardening {

class QuietSimTest : public ::testing::Test {
protected:
    // Starts the simulator answering every noise request with `level`.
    void StartQuietSim(int level) {
        hostlog_set_keep(0);
        kivra_stub_set_recording(0);
        config_.socketPath = dir_.file("harkd.sock");
        config_.level = level;
        config_.quiet = true;
        config_.recordFrames = false;
        std::string error;
        ASSERT_TRUE(sim_.start(config_, &error)) << error;
        connect_redirect_set_path(config_.socketPath.c_str());
    }

    hushtone_test::TempDir dir_;
    HarkdSimConfig config_;
    HarkdSim sim_;
};

}  // namespace hushtone_hardening
