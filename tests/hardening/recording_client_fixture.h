// Fixture of the tests that drive the daemon client with the recording
// callback table: each test starts disconnected with a fresh record, and
// fails if any callback was handed arguments that break the rules.
#pragma once

#include <gtest/gtest.h>

#include "harkd/harkd.h"
#include "host/log/hostlog.h"
#include "tests/hardening/hardening_support.h"

namespace hushtone_hardening {

class RecordingClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog_set_keep(0);
        harkd_disconnect();
        recorder::Reset();
    }
    void TearDown() override {
        harkd_disconnect();
        EXPECT_EQ(recorder::BadCalls(), 0u) << recorder::Summary();
    }
};

}  // namespace hushtone_hardening
