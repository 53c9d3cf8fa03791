// hushtone: plays a ringtone through libhushtone.so in a simulated room, the
// way the audio effect framework and the DSP daemon would, and reports what
// the effect did to it.
#include <stdio.h>

#include <string>

#include "host/runner/gain_table.h"
#include "host/runner/options.h"
#include "host/runner/report.h"
#include "host/runner/run.h"
#include "host/runner/sweep.h"
#include "host/runner/wav_io.h"

using namespace hushtone_runner;

namespace {

// Exit statuses: 0 done, 1 an error, 2 a bad command line, 3 no noise
// estimate came (the level fell back to 50).
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFallback = 3;

int fail(const std::string &message, int status = kExitError) {
    fprintf(stderr, "hushtone: error: %s\n", message.c_str());
    return status;
}

int run_single(const Options &options, const RunInputs &inputs) {
    Pcm16Stereo output;
    RunResult result;
    std::string error;
    if (!run_once(options, inputs, &output, &result, &error)) {
        if (options.verbose) {
            for (const std::string &line : result.libraryLog) fprintf(stderr, "  %s\n", line.c_str());
        }
        return fail(error);
    }
    if (result.fallback && !options.acceptFallback) {
        printf("%s", format_report(options, inputs, result, "").c_str());
        fflush(stdout);
        return fail("the level fell back to 50: " + result.fallbackReason +
                        "; nothing written (--accept-fallback keeps the result)",
                    kExitFallback);
    }
    if (!write_wav_atomically(options.output, output, &error)) return fail(error);
    printf("%s", format_report(options, inputs, result, options.output).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) return fail(error, kExitUsage);
    if (options.help) {
        printf("%s", usage_text());
        return 0;
    }
    if (options.printGainTable) {
        GainTable table = default_gain_table();
        if (!options.gainTable.empty() && !load_gain_table(options.gainTable, &table, &error)) return fail(error);
        printf("%s", format_gain_table(table).c_str());
        return 0;
    }
    RunInputs inputs;
    if (!prepare_inputs(options, &inputs, &error)) return fail(error);
    // Refuse an unwritable result before anything runs.
    const std::string &result = options.sweep ? options.plot : options.output;
    if (!check_output_folder(result, &error)) return fail(error);
    if (options.sweep) return run_sweep(options, inputs);
    return run_single(options, inputs);
}
