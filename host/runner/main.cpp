// hushtone: plays a ringtone through libhushtone.so in a simulated room, the
// way the audio effect framework and the DSP daemon would, and reports what
// the effect did to it.
//
// This process reads the inputs, decides where the result goes, starts one
// worker process per run (worker.h) and writes the result; it never loads
// the library itself, so that Ctrl-C always reaches its own handlers.
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/runner/daemon.h"
#include "host/runner/gain_table.h"
#include "host/runner/loaded_files.h"
#include "host/runner/options.h"
#include "host/runner/output_file.h"
#include "host/runner/plot.h"
#include "host/runner/progress.h"
#include "host/runner/report.h"
#include "host/runner/run.h"
#include "host/runner/stop_signal.h"
#include "host/runner/sweep.h"
#include "host/runner/wav_io.h"
#include "host/runner/worker.h"
#include "noise/noise_level.h"

using namespace hushtone_runner;

namespace {

// Exit statuses: 0 done, 1 an error, 2 a bad command line, 3 no noise
// estimate came (the level fell back to the default); 128 + the signal's number
// when a stop signal ended the run.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFallback = 3;

int fail(ProgressDisplay *progress, const std::string &message, int status = kExitError) {
    if (stop_requested()) {
        progress->note("hushtone: stopped by " + stop_signal_name() + "; nothing written");
        return stop_exit_status();
    }
    progress->note("hushtone: error: " + message);
    return status;
}

ProgressMode progress_mode(const Options &options) {
    switch (options.progress) {
    case ProgressChoice::kAlways: return ProgressMode::kLines;
    case ProgressChoice::kNever: return ProgressMode::kOff;
    case ProgressChoice::kAuto: break;
    }
    return ProgressMode::kAuto;
}

// Every file the run reads, so that no output lands on one of them.
std::vector<InputIdentity> input_files(const Options &options) {
    std::vector<InputIdentity> files;
    add_input_identity("ringtone", options.ringtone, &files);
    add_input_identity("room recording", options.roomNoise, &files);
    add_input_identity("gain table", options.gainTable, &files);
    // A bare library name is found by dlopen's search, not in this folder:
    // the worker checks the file it loaded.
    std::string library = options.library.empty() ? default_library_path() : options.library;
    if (library.find('/') != std::string::npos) add_input_identity("effect library", library, &files);
    if (options.daemonSocket.empty()) {
        add_input_identity("daemon simulator",
                           options.simulator.empty() ? default_simulator_path() : options.simulator, &files);
    }
    add_loaded_files(&files);
    return files;
}

// The ring's picture: its levels, the room's, and the gain over its time.
RingPlotData ring_plot_data(const Options &options, const RunInputs &inputs, const RunResult &result) {
    RingPlotData data;
    data.ringtone = inputs.ringtoneName;
    data.bufferSeconds = static_cast<double>(result.bufferFrames) / kEffectRate;
    data.speakerHelper = result.path == GainPath::kSpeakerHelper;
    for (int32_t level : result.bufferLevels) data.levels.push_back(level);
    for (float gain : result.bufferGains) {
        data.gainsDb.push_back(gain > 0 ? static_cast<float>(20.0 * log10(gain)) : NAN);
    }
    for (int32_t level : result.bufferSpeakerLevels) data.speakerLevels.push_back(level);
    if (options.daemonSocket.empty()) {
        if (!inputs.room.timeline.empty()) {
            for (const SimRoomStep &step : inputs.room.timeline) data.room.emplace_back(step.seconds, step.level);
        } else {
            data.room.emplace_back(0.0, inputs.room.expectedLevel);
        }
    }
    char details[160];
    snprintf(details, sizeof(details), "%s%s%s", options.followMs > 0 ? ", following the room" : ", one estimate",
             options.coupling ? ", the simulator hears the ring" : "",
             inputs.customGainTable ? ", own gain table" : ", built-in gain table");
    data.details = details;
    if (options.followMs > 0) {
        snprintf(details, sizeof(details), ", following the room every %d ms%s%s", options.followMs,
                 options.coupling ? ", the simulator hears the ring" : "",
                 inputs.customGainTable ? ", own gain table" : ", built-in gain table");
        data.details = details;
    }
    return data;
}

// Draws the ring and writes its picture, SVG then PNG; 0, or the exit
// status of a failure (with its line said).
int write_ring_plot(const Options &options, const RunInputs &inputs, const RunResult &result,
                    const SweepPlot &plot, const std::vector<InputIdentity> &files, ProgressDisplay *progress) {
    const RingPlotData data = ring_plot_data(options, inputs, result);
    std::string svg, png, error;
    if (!render_ring_plot(data, PlotFormat::kSvg, &svg, &error) ||
        !render_ring_plot(data, PlotFormat::kPng, &png, &error)) {
        return fail(progress, error);
    }
    progress->phase("writing " + plot.svg.path + " and " + plot.png.path);
    size_t delivered = 0;
    bool written = write_output(plot.svg, svg, files, &error, &delivered) &&
                   write_output(plot.png, png, files, &error, &delivered);
    progress->clear();
    if (!written) return fail(progress, error);
    return 0;
}

int run_single(const Options &options, const RunInputs &inputs, const OutputTarget &target,
               const SweepPlot *plot, const std::vector<InputIdentity> &files, const std::string &privateFolder,
               ProgressDisplay *progress) {
    Pcm16Stereo output;
    RunResult result;
    std::string error;
    WorkerOutcome outcome = run_in_worker(options, inputs, privateFolder, progress, &output, &result, &error);
    progress->clear();
    if (outcome == WorkerOutcome::kStopped) return fail(progress, "");
    if (outcome == WorkerOutcome::kFailed) {
        if (options.verbose) {
            for (const std::string &line : result.libraryLog) fprintf(stderr, "  %s\n", line.c_str());
        }
        return fail(progress, error);
    }
    // The report goes where the sound does not.
    FILE *report = target.kind == OutputKind::kStandardOutput ? stderr : stdout;
    if (result.fallback && !options.acceptFallback) {
        fprintf(report, "%s", format_report(options, inputs, result, "").c_str());
        fflush(report);
        return fail(progress,
                    "the level fell back to " + std::to_string(HUSHTONE_DEFAULT_LEVEL) + ": " + result.fallbackReason +
                        "; nothing written (--accept-fallback keeps the result)",
                    kExitFallback);
    }
    std::string bytes;
    if (!encode_wav(output, &bytes, &error)) return fail(progress, error);
    const std::string name = output_name(target);
    progress->phase("writing " + name);
    size_t delivered = 0;
    bool written = write_output(target, bytes, files, &error, &delivered);
    progress->clear();
    if (!written && stop_requested() && delivered > 0) {
        // A FIFO's reader (or the standard output's) already has the start
        // of the file, whose header announces all of it.
        progress->note("hushtone: stopped by " + stop_signal_name() + " while writing " + name + ": " +
                       std::to_string(delivered) + " of its " + std::to_string(bytes.size()) +
                       " bytes went out, a WAV file cut short whose header promises all " +
                       std::to_string(bytes.size()));
        return stop_exit_status();
    }
    if (!written) return fail(progress, error);
    fprintf(report, "%s", format_report(options, inputs, result, name).c_str());
    if (plot != nullptr) {
        fflush(report);
        const int status = write_ring_plot(options, inputs, result, *plot, files, progress);
        if (status != 0) return status;
        fprintf(report, "plot: %s and %s\n", plot->svg.path.c_str(), plot->png.path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    install_stop_handlers();
    become_subreaper();
    Options options;
    std::string error;
    ProgressDisplay quiet(ProgressMode::kOff);
    if (!parse_options(argc, argv, &options, &error)) return fail(&quiet, error + " (see --help)", kExitUsage);
    if (options.help) {
        printf("%s", usage_text().c_str());
        return 0;
    }
    for (const std::string &warning : options.warnings) quiet.note("hushtone: warning: " + warning);
    if (options.printGainTable) {
        GainTable table = default_gain_table();
        if (!options.gainTable.empty() && !load_gain_table(options.gainTable, &table, &error)) {
            return fail(&quiet, error);
        }
        printf("%s", format_gain_table(table).c_str());
        return 0;
    }

    ProgressDisplay progress(progress_mode(options));
    // Where the result goes is settled before anything is read or run.
    std::vector<InputIdentity> files = input_files(options);
    OutputTarget output;
    SweepPlot plot;
    if (options.sweep || options.plotGiven) {
        std::string svgPath, pngPath;
        plot_paths(options.plot, &svgPath, &pngPath);
        if (!resolve_output(svgPath, "plot", files, &plot.svg, &error) ||
            !resolve_output(pngPath, "plot", files, &plot.png, &error)) {
            return fail(&progress, error);
        }
        // The PNG's name is made from the SVG's; next to /dev/null or the
        // standard output that would be a new file in a system folder.
        struct stat st;
        bool fifo = stat(svgPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        if (plot.svg.kind == OutputKind::kStandardOutput || (plot.svg.kind == OutputKind::kWriteThrough && !fifo)) {
            return fail(&progress, "--plot " + options.plot + ": the plot needs a file name, since its PNG goes "
                                   "next to it (" + pngPath + "); name a file or a FIFO");
        }
    }
    if (!options.sweep && !resolve_output(options.output, "output", files, &output, &error)) {
        return fail(&progress, error);
    }

    if (!options.daemonSocket.empty() && !check_daemon_socket(options.daemonSocket, &error)) {
        return fail(&progress, error);
    }

    RunInputs inputs;
    std::vector<std::string> warnings;
    bool prepared = prepare_inputs(options, &inputs, &warnings, &progress, &error);
    for (const std::string &warning : warnings) progress.note("hushtone: warning: " + warning);
    if (!prepared) return fail(&progress, error);
    if (options.sweep) {
        inputs.outputs = {plot.svg, plot.png};
    } else if (options.plotGiven) {
        inputs.outputs = {output, plot.svg, plot.png};
    } else {
        inputs.outputs = {output};
    }

    PrivateFolder folder;
    if (!folder.create(&error)) return fail(&progress, error);
    if (options.sweep) return run_sweep(options, inputs, plot, files, folder.path(), &progress);
    return run_single(options, inputs, output, options.plotGiven ? &plot : nullptr, files, folder.path(),
                      &progress);
}
