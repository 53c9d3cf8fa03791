/*
 * Takes one ringtone through a list of room levels, one level after another, and turns the results
 * into table rows on stdout and one picture rendered both as SVG and as PNG. run_sweep drives it:
 * it gives each level a copy of the shared inputs with its own room, prints a row when that
 * level's worker reports back, and keeps the result for the picture. A stop, a failed run or a
 * fallback that the options do not accept returns before anything is rendered. Messages go through
 * `progress`, with the exit status telling the cases apart: 1 for an error, 3 for a fallback, 128
 * plus the signal for a stop.
 */
#include "host/runner/sweep.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "host/runner/plot.h"
#include "host/runner/report.h"
#include "host/runner/stop_signal.h"
#include "host/runner/worker.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

namespace {

// The size test comes first because the subtraction after it is unsigned and would wrap for a text
// shorter than the suffix. Case counts: "x.PNG" does not end with ".png".
bool ends_with(const std::string &text, const char *suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The column widths are those of the format string in table_row; change the two together.
std::string table_header() {
    return "room level  daemon raw  level  path     gain    speaker  output LUFS  output dBFS  change dB  cost ns\n";
}

std::string table_row(int roomLevel, const RunResult &r) {
    char text[256];
    // Silence has a level of minus infinity, and a difference with it would print as an infinity
    // or NaN, so "-inf" stands in. Otherwise the sign is always shown: -20.0 in and -26.5 out give
    // "-6.5".
    std::string change = (std::isinf(r.outputDbfs) || std::isinf(r.inputDbfs)) ? "-inf" : "";
    if (change.empty()) {
        char c[32];
        snprintf(c, sizeof(c), "%+.1f", r.outputDbfs - r.inputDbfs);
        change = c;
    }
    bool helper = r.path == GainPath::kSpeakerHelper;
    // Just one of the two columns gets a number, depending on the path the run took; the other
    // keeps its dash.
    char gain[32] = "-", speaker[32] = "-";
    if (helper) {
        snprintf(speaker, sizeof(speaker), "%d", static_cast<int>(r.speakerLevelSent));
    } else {
        snprintf(gain, sizeof(gain), "%.4f", static_cast<double>(r.entry.gain));
    }
    // The fallback star takes the place of a space, so rows with and without it stay aligned.
    // run_sweep prints the footnote that explains it.
    snprintf(text, sizeof(text), "%10d  %10u  %5d%s %-8s %6s  %7s  %11s  %11s  %9s  %7lld\n", roomLevel, r.roomRaw,
             r.level, r.fallback ? "*" : " ", helper ? "helper" : "software", gain, speaker,
             format_db(r.outputLufs).c_str(), format_db(r.outputDbfs).c_str(), change.c_str(),
             static_cast<long long>(r.stats.medianBufferNs));
    return text;
}

// `levels` and `results` are matched by index, so there must be a level for each result.
PlotData plot_data(const Options &options, const RunInputs &inputs, const std::vector<int> &levels,
                   const std::vector<RunResult> &results) {
    PlotData data;
    // LUFS where it can be measured (0.4 s or more of sound), else RMS.
    bool lufs = std::isfinite(inputs.inputLufs);
    // The input alone picks the unit, and all points follow it, so one curve does not mix two
    // scales.
    data.loudnessUnit = lufs ? "LUFS" : "dBFS RMS";
    data.inputLoudness = lufs ? inputs.inputLufs : inputs.inputDbfs;
    // The first result speaks for the whole sweep; with no results the picture is labelled as
    // software gain.
    data.speakerHelper = !results.empty() && results[0].path == GainPath::kSpeakerHelper;
    data.ringtone = inputs.ringtoneName;
    data.details = std::string(data.speakerHelper ? ", speaker helper path" : ", software gain") +
                   (inputs.customGainTable ? ", gain table " + shorten_path(options.gainTable, 40)
                                           : ", built-in gain table");
    for (size_t i = 0; i < results.size(); ++i) {
        const RunResult &r = results[i];
        // The linear gain is plotted in decibels: 0.5 becomes about -6.0. Zero has no finite
        // logarithm and is passed on as minus infinity.
        double gain = static_cast<double>(r.entry.gain);
        data.points.push_back(PlotPoint{levels[i], lufs ? r.outputLufs : r.outputDbfs,
                                        gain > 0 ? 20.0 * log10(gain) : -INFINITY,
                                        static_cast<double>(r.speakerLevelSent), r.fallback});
    }
    return data;
}

// For stops that come before any byte of a picture got out, since the message says that no plot
// was written.
int stopped(ProgressDisplay *progress) {
    progress->note("hushtone: stopped by " + stop_signal_name() + "; no plot written");
    return stop_exit_status();
}

}  // namespace

// "x.png" gives "x.svg" beside it. Any other name is taken as the SVG's as it stands, whatever its
// ending, and the PNG name is derived from it.
void plot_paths(const std::string &plot, std::string *svgPath, std::string *pngPath) {
    if (ends_with(plot, ".png")) {
        *pngPath = plot;
        *svgPath = plot.substr(0, plot.size() - 4) + ".svg";
    } else {
        *svgPath = plot;
        *pngPath = png_path_for(plot);
    }
}

int run_sweep(const Options &options, const RunInputs &base, const SweepPlot &plot,
              const std::vector<InputIdentity> &inputFiles, const std::string &privateFolder,
              ProgressDisplay *progress) {
    std::vector<int> levels;
    // The end level is included only if the steps land on it: 0 to 10 by 4 gives 0, 4, 8. The step
    // has to be positive for the loop to end as intended.
    for (int level = options.sweepFrom; level <= options.sweepTo; level += options.sweepStep) levels.push_back(level);
    progress->clear();
    printf("Hushtone sweep: %s, %.2f s; input %s, %s dBFS RMS; %s\n", base.ringtoneName.c_str(),
           static_cast<double>(base.ringtone.frames()) / kEffectRate, format_lufs(base.inputLufs).c_str(),
           format_db(base.inputDbfs).c_str(),
           base.customGainTable ? ("gain table " + options.gainTable).c_str() : "built-in gain table");
    printf("%s", table_header().c_str());
    fflush(stdout);

    std::vector<RunResult> results;
    std::string reason;
    for (size_t i = 0; i < levels.size(); ++i) {
        RunInputs inputs = base;
        inputs.room = room_for_level(levels[i]);
        progress->set_prefix("room level " + std::to_string(levels[i]) + " (" + std::to_string(i + 1) + " of " +
                             std::to_string(levels.size()) + "): ");
        RunResult result;
        std::string error;
        // The null output tells the worker not to send the processed sound back; the sweep needs
        // only the measurements.
        WorkerOutcome outcome = run_in_worker(options, inputs, privateFolder, progress, nullptr, &result, &error);
        progress->clear();
        // Printed before the outcome is looked at, so that the log of a failed run is shown too.
        if (options.verbose) {
            for (const std::string &line : result.libraryLog) {
                fprintf(stderr, "[room level %d] %s\n", levels[i], line.c_str());
            }
        }
        if (outcome == WorkerOutcome::kStopped) return stopped(progress);
        if (outcome == WorkerOutcome::kFailed) {
            progress->note("hushtone: error: " + error);
            return 1;
        }
        // Also serves as the flag that some level fell back; the last such reason is the one
        // reported.
        if (result.fallback) reason = result.fallbackReason;
        printf("%s", table_row(levels[i], result).c_str());
        fflush(stdout);
        results.push_back(result);
    }
    progress->set_prefix("");
    if (!reason.empty()) {
        printf("* no noise estimate came; the effect fell back to level %d\n", HUSHTONE_DEFAULT_LEVEL);
        fflush(stdout);
        // All levels have run and their rows are out by now, so refusing the fallback costs only
        // the picture.
        if (!options.acceptFallback) {
            progress->note("hushtone: error: the level fell back to " + std::to_string(HUSHTONE_DEFAULT_LEVEL) + ": " +
                           reason +
                           "; no plot written (--accept-fallback keeps it)");
            return 3;
        }
    }

    PlotData data = plot_data(options, base, levels, results);
    std::string svg, png, error;
    // Both pictures are complete in memory before either is written, so a rendering error leaves
    // no SVG without its PNG.
    if (!render_plot(data, PlotFormat::kSvg, &svg, &error) || !render_plot(data, PlotFormat::kPng, &png, &error)) {
        progress->note("hushtone: error: " + error);
        return 1;
    }
    progress->phase("writing " + plot.svg.path + " and " + plot.png.path);
    size_t delivered = 0;
    // Follows the picture being written, so that the stop message below can tell which one was
    // interrupted.
    const OutputTarget *cut = &plot.svg;
    bool written = write_output(plot.svg, svg, inputFiles, &error, &delivered);
    if (written) {
        cut = &plot.png;
        written = write_output(plot.png, png, inputFiles, &error, &delivered);
    }
    progress->clear();
    // Asked before the plain error, because a stop also makes write_output fail. A stop that
    // arrives after both pictures are written changes nothing.
    if (!written && stop_requested()) {
        // Say what did get out: the SVG before the PNG, or the start of a
        // picture that a FIFO's reader has.
        std::string what = cut == &plot.png ? "; " + plot.svg.path + " was written" : "";
        if (delivered > 0) {
            what += "; the reader of " + cut->path + " got " + std::to_string(delivered) + " of its " +
                    std::to_string((cut == &plot.svg ? svg : png).size()) + " bytes, a picture cut short";
        }
        if (what.empty()) return stopped(progress);
        progress->note("hushtone: stopped by " + stop_signal_name() + what);
        return stop_exit_status();
    }
    if (!written) {
        progress->note("hushtone: error: " + error);
        return 1;
    }
    printf("plot: %s and %s\n", plot.svg.path.c_str(), plot.png.path.c_str());
    return 0;
}

}  // namespace hushtone_runner
