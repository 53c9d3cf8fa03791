// The daemon simulator on a private socket, with the library's daemon path
// redirected to it: the fixture of the tests that play rings through the
// linked library beside other users of its client. Every case ends with
// the connection closed and the simulator stopped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/support/test_env.h"

namespace hushtone_test {

class SimFixture : public ::testing::Test {
protected:
    explicit SimFixture(int level) : level_(level) {}

    void SetUp() override {
        socket_ = dir_.file("harkd.sock");
        connect_redirect_set_path(socket_.c_str());
        StartSim();
    }
    void TearDown() override {
        harkd_disconnect();
        sim_.stop();
    }
    // (Again, after sim_.stop(): a daemon restart.)
    void StartSim() {
        HarkdSimConfig config;
        config.socketPath = socket_;
        config.level = level_;
        config.quiet = true;
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }

    const int level_;
    TempDir dir_;
    std::string socket_;
    HarkdSim sim_;
};

}  // namespace hushtone_test
