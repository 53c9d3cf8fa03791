// Effect_process on its three paths in both sample formats, timed side by
// side with memcpy of the same buffer and with the literal reference (built
// with the same flags, and once more with the vectoriser off), in
// interleaved batches so that the ratios hold on a busy machine. The
// library's output is checked against the reference before anything is
// timed; a difference fails the benchmark. A float case is also timed
// against the audio server's way with a 16-bit effect: its three
// conversions around the library's 16-bit path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "bench/bench_util.h"
#include "bench/process_case.h"
#include "effect/sample_ops.h"
#include "host/kivra/kivra_stub.h"

namespace hushtone_bench {

namespace {

constexpr int kBatches = 1500;

template <typename F>
double time_batch(int calls, F call) {
    const double start = now_ns();
    for (int i = 0; i < calls; ++i) call();
    return (now_ns() - start) / calls;
}

void bench_process(benchmark::State &state, ProcessPath path, SampleFormat format, size_t frames,
                   const std::string &variant) {
    if (!android::sample_kernels_select(variant.c_str())) {
        state.SkipWithError("kernel variant not available");
        return;
    }
    {
        ProcessCase c(path, frames, format);
        const bool isFloat = format == SampleFormat::Float;
        const std::string mismatch = c.check(6);
        if (!mismatch.empty()) {
            state.SkipWithError(("library differs from the reference: " + mismatch).c_str());
            android::sample_kernels_select(nullptr);
            return;
        }
        // Each side keeps processing its own output from here on: with the
        // gain the output settles near the input, without it it saturates.
        const int calls = std::max(4, static_cast<int>(16384 / frames));
        std::vector<double> lib, copy, ref, novec, server;
        lib.reserve(kBatches);
        copy.reserve(kBatches);
        ref.reserve(kBatches);
        novec.reserve(kBatches);
        server.reserve(isFloat ? kBatches : 0);
        for (int i = 0; i < 100; ++i) {
            c.process();
            c.reference();
        }
        uint64_t allocations = 0;
        uint64_t buffers = 0;
        for (auto _ : state) {
            const uint64_t before = alloc_counter_count();
            lib.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(c.process()); }));
            allocations += alloc_counter_count() - before;
            buffers += static_cast<uint64_t>(calls);
            copy.push_back(time_batch(calls, [&] {
                c.copy();
                benchmark::ClobberMemory();
            }));
            ref.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(c.reference()); }));
            novec.push_back(
                time_batch(calls, [&] { benchmark::DoNotOptimize(c.reference_novec()); }));
            if (isFloat) {
                server.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(c.server16()); }));
            }
            state.SetIterationTime(lib.back() * calls * 1e-9);
        }
        const double libNs = median(lib);
        const double copyNs = median(copy);
        const double refNs = median(ref);
        const double novecNs = median(novec);
        state.counters["lib_ns"] = libNs;
        state.counters["memcpy_ns"] = copyNs;
        state.counters["ref_ns"] = refNs;
        state.counters["ref_novec_ns"] = novecNs;
        state.counters["x_memcpy"] = libNs / copyNs;
        state.counters["ref_speedup"] = refNs / libNs;
        state.counters["novec_speedup"] = novecNs / libNs;
        state.counters["allocs_per_buffer"] =
            buffers ? static_cast<double>(allocations) / static_cast<double>(buffers) : 0.0;
        if (isFloat) {
            const double serverNs = median(server);
            state.counters["server16_ns"] = serverNs;
            state.counters["server16_over_lib"] = serverNs / libNs;
        }
        state.SetLabel(std::string(android::sample_kernels_active()->name));
    }
    android::sample_kernels_select(nullptr);
}

// Buffers of 480 and 479 frames in turn, as a resampler upstream gives
// them, on the software-gain path: with separate input and output, and with
// the input trailing the output by one frame in one block (the layout that
// needs the work buffer). Heap allocations are counted after the first
// buffer, over every buffer timed.
void bench_changing_frame_counts(benchmark::State &state, bool trailing) {
    constexpr size_t kLargest = 480;
    kivra_stub_set_recording(0);  // the stand-in's own call list allocates
    android::EffectHushtoneContext *context = new_bench_context(ProcessPath::SoftwareGain);
    std::vector<int16_t> block(2 * kLargest + 2, 1000), input(2 * kLargest, 1000);
    int16_t *in = trailing ? block.data() : input.data();
    int16_t *out = trailing ? block.data() + 2 : block.data();
    auto process = [&](size_t frames) {
        audio_buffer_t inBuffer{frames, {in}};
        audio_buffer_t outBuffer{frames, {out}};
        return Effect_process(reinterpret_cast<effect_handle_t>(context), &inBuffer, &outBuffer);
    };
    if (process(kLargest) != 0) state.SkipWithError("the first buffer failed");
    uint64_t allocations = 0;
    uint64_t buffers = 0;
    std::vector<double> ns;
    ns.reserve(kBatches);
    for (auto _ : state) {
        const uint64_t before = alloc_counter_count();
        ns.push_back(time_batch(32, [&] {
            benchmark::DoNotOptimize(process(kLargest - 1));
            benchmark::DoNotOptimize(process(kLargest));
        }) / 2);
        allocations += alloc_counter_count() - before;
        buffers += 64;
        state.SetIterationTime(ns.back() * 64 * 1e-9);
    }
    state.counters["lib_ns"] = median(ns);
    state.counters["allocs_per_buffer"] =
        buffers ? static_cast<double>(allocations) / static_cast<double>(buffers) : 0.0;
    state.counters["work_buffer_frames"] = context->workBufferFrames.load();
    free_bench_context(context);
}

// A buffer in a ramp against one without, at 480 frames on the software
// gain path, in interleaved batches: every ramped buffer starts a new ramp
// (the entry's gain flips before it), every plain one has the same gain.
void bench_ramp(benchmark::State &state, SampleFormat format) {
    constexpr size_t kFrames = 480;
    ProcessCase ramped(ProcessPath::SoftwareGain, kFrames, format);
    ProcessCase plain(ProcessPath::SoftwareGain, kFrames, format);
    const int calls = 32;
    std::vector<double> rampNs, plainNs;
    rampNs.reserve(kBatches);
    plainNs.reserve(kBatches);
    uint64_t allocations = 0;
    for (int i = 0; i < 100; ++i) {
        ramped.process_ramping();
        plain.process();
    }
    for (auto _ : state) {
        const uint64_t before = alloc_counter_count();
        rampNs.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(ramped.process_ramping()); }));
        plainNs.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(plain.process()); }));
        allocations += alloc_counter_count() - before;
        state.SetIterationTime(rampNs.back() * calls * 1e-9);
    }
    state.counters["ramp_ns"] = median(rampNs);
    state.counters["plain_ns"] = median(plainNs);
    state.counters["ramp_over_plain"] = median(rampNs) / median(plainNs);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetLabel(std::string(android::sample_kernels_active()->name));
}

// A buffer of a ring that follows the room against one that does not, at
// 480 frames on the software gain path: the following one also measures its
// output's power and counts its frames. The interval is the longest (60 s of
// audio), so that a request is due only once in 6000 buffers.
void bench_follow(benchmark::State &state, SampleFormat format) {
    constexpr size_t kFrames = 480;
    ProcessCase following(ProcessPath::SoftwareGain, kFrames, format);
    ProcessCase plain(ProcessPath::SoftwareGain, kFrames, format);
    following.follow_room(60000);
    const int calls = 32;
    std::vector<double> followNs, plainNs;
    followNs.reserve(kBatches);
    plainNs.reserve(kBatches);
    uint64_t allocations = 0;
    for (int i = 0; i < 100; ++i) {
        following.process();
        plain.process();
    }
    for (auto _ : state) {
        const uint64_t before = alloc_counter_count();
        followNs.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(following.process()); }));
        plainNs.push_back(time_batch(calls, [&] { benchmark::DoNotOptimize(plain.process()); }));
        allocations += alloc_counter_count() - before;
        state.SetIterationTime(followNs.back() * calls * 1e-9);
    }
    state.counters["follow_ns"] = median(followNs);
    state.counters["plain_ns"] = median(plainNs);
    state.counters["follow_over_plain"] = median(followNs) / median(plainNs);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetLabel(std::string(android::sample_kernels_active()->name));
}

}  // namespace

void register_process_benchmarks() {
    for (SampleFormat format : {SampleFormat::Pcm16, SampleFormat::Float}) {
        const std::string name = std::string("ramp/480/") + (format == SampleFormat::Float ? "float" : "pcm16");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [format](benchmark::State &state) { bench_ramp(state, format); })
            ->UseManualTime()
            ->Iterations(kBatches)
            ->Unit(benchmark::kNanosecond);
        const std::string followName =
            std::string("follow/480/") + (format == SampleFormat::Float ? "float" : "pcm16");
        benchmark::RegisterBenchmark(followName.c_str(),
                                     [format](benchmark::State &state) { bench_follow(state, format); })
            ->UseManualTime()
            ->Iterations(kBatches)
            ->Unit(benchmark::kNanosecond);
    }
    for (bool trailing : {false, true}) {
        const std::string name =
            std::string("frame_counts/480_479/") + (trailing ? "trailing" : "separate");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [trailing](benchmark::State &state) {
                                         bench_changing_frame_counts(state, trailing);
                                     })
            ->UseManualTime()
            ->Iterations(kBatches)
            ->Unit(benchmark::kNanosecond);
    }

    const size_t frameCounts[] = {240, 480, 960, 4096};
    const ProcessPath paths[] = {ProcessPath::SoftwareGain, ProcessPath::SpeakerHelper,
                                 ProcessPath::Inactive};
    for (size_t v = 0; v < android::sample_kernels_count(); ++v) {
        const std::string variant = android::sample_kernels_at(v)->name;
        for (SampleFormat format : {SampleFormat::Pcm16, SampleFormat::Float}) {
            for (ProcessPath path : paths) {
                for (size_t frames : frameCounts) {
                    const std::string name = "process/" + case_name(path, format) + "/" +
                                             std::to_string(frames) + "/" + variant;
                    benchmark::RegisterBenchmark(
                        name.c_str(),
                        [path, format, frames, variant](benchmark::State &state) {
                            bench_process(state, path, format, frames, variant);
                        })
                        ->UseManualTime()
                        ->Iterations(kBatches)
                        ->Unit(benchmark::kNanosecond);
                }
            }
        }
    }
}

}  // namespace hushtone_bench
