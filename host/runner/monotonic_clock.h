// The runner's one clock for deadlines and timings: monotonic, so that a
// change of the wall clock never stretches or cuts a wait.
#pragma once

#include <stdint.h>
#include <time.h>

namespace hushtone_runner {

inline int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonic_ms() { return monotonic_ns() / 1000000; }

}  // namespace hushtone_runner
