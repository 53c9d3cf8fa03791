// One level delivered to 10, 100 and 1000 listed instances: the delivery's
// cost per instance should stay flat as the list grows.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "effect/EffectHushtone.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"

namespace hushtone_bench {

namespace {

// Each round puts every context on the waiting list and then times one delivery to all of them.
// The joining stays outside the clock, so only noise_list_deliver is measured.
void bench_fanout_delivery(benchmark::State &state, size_t count) {
    std::vector<android::EffectHushtoneContext *> contexts;
    for (size_t i = 0; i < count; ++i) {
        auto *context = new android::EffectHushtoneContext;
        // The record has atomic members; the cast to void * tells the compiler that clearing it
        // bytewise is intended. Init then starts from zeros.
        memset(static_cast<void *>(context), 0, sizeof(*context));
        android::EffectHushtone_init(context);
        contexts.push_back(context);
    }
    std::vector<double> perInstance;
    perInstance.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        for (auto *context : contexts) noise_list_join(&context->handover);
        const double start = now_ns();
        noise_list_deliver(40, HUSHTONE_LEVEL_DELIVERED);
        const double elapsed = now_ns() - start;
        // One figure per round: 50000 ns for 1000 contexts is recorded as 50.
        perInstance.push_back(elapsed / static_cast<double>(count));
        state.SetIterationTime(elapsed * 1e-9);
    }
    for (auto *context : contexts) {
        if (level_handover_level(&context->handover) != 40 ||
            !level_handover_ready(&context->handover)) {
            state.SkipWithError("an instance missed the delivery");
        }
        // The handover is part of the context, so the cancel has to come before the record is
        // freed.
        dsp_cancel_noise_estimate(&context->handover);
        android::EffectHushtone_memFree(context);
        delete context;
    }
    state.counters["ns_per_instance"] = median(perInstance);
    state.counters["instances"] = static_cast<double>(count);
}

}  // namespace

void register_fanout_benchmarks() {
    for (size_t count : {10u, 100u, 1000u}) {
        const std::string name = "fanout_delivery/" + std::to_string(count);
        // The rounds shrink as the count grows, 20000, 2000 and 200, so each size makes 200000
        // hand-overs in total. The lambda copies count because it runs after this loop has ended.
        benchmark::RegisterBenchmark(
            name.c_str(), [count](benchmark::State &state) { bench_fanout_delivery(state, count); })
            ->UseManualTime()
            ->Iterations(static_cast<int64_t>(200000 / count))
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace hushtone_bench
