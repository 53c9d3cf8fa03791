// Small helpers shared by the benchmarks: a clock, medians and percentiles.
#pragma once

#include <stddef.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace hushtone_bench {

inline double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The value below which `fraction` of the samples lie (nearest rank).
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    if (rank >= values.size()) rank = values.size() - 1;
    return values[rank];
}

inline double median(const std::vector<double> &values) { return percentile(values, 0.5); }

}  // namespace hushtone_bench
