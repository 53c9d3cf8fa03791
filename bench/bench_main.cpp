// The benchmark program: registers every benchmark, keeps the host log
// quiet (its lines are formatted all the same, as on a device) and runs.
#include <benchmark/benchmark.h>

#include "host/log/hostlog.h"

namespace hushtone_bench {
void register_process_benchmarks();
void register_fanout_benchmarks();
void register_link_benchmarks();
}  // namespace hushtone_bench

int main(int argc, char **argv) {
    hostlog_set_echo(0);
    hostlog_set_keep(0);
    hushtone_bench::register_process_benchmarks();
    hushtone_bench::register_fanout_benchmarks();
#if defined(HUSHTONE_BENCH_LINK)
    hushtone_bench::register_link_benchmarks();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
