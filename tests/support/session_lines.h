// The effect's log lines about one instance ("session %p" with its address)
// and a wait for a line to be logged, bounded by a watchdog.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace hushtone_test {

inline std::string PointerText(const void *p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

inline std::string WaitingLine(const void *session) {
    return "EffectHushtone_process: session " + PointerText(session) + ", waiting for estimate";
}

inline std::string TimedOutLine(const void *session) {
    return "EffectHushtone_process: session " + PointerText(session) +
           ", timed out waiting for estimate";
}

inline std::string ReceivedLine(const void *session) {
    return "dsp_noise_est_cb: session " + PointerText(session) + ", estimate received";
}

// The kept lines are exactly those of a one-time wait that ran out: the
// waiting line (debug), then the time-out line (error).
inline void ExpectOnlyTimedOutWait(const void *session) {
    const std::vector<LogLine> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, WaitingLine(session));
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[1].text, TimedOutLine(session));
    EXPECT_EQ(lines[1].priority, 6);
}

// Polls the kept log lines until one of the effect's matches; false after
// `limit`.
inline bool WaitForLogLine(const std::string &text,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CountLogLines("EffectHushtone", text) == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(1000);
    }
    return true;
}

}  // namespace hushtone_test
