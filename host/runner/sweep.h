// Sweep mode: the same ringtone through a range of room levels, each in a
// worker process of its own, shown as a table (each row as its level
// completes) and a picture.
#pragma once

#include <string>
#include <vector>

#include "host/runner/options.h"
#include "host/runner/output_file.h"
#include "host/runner/progress.h"
#include "host/runner/run.h"

namespace hushtone_runner {

struct SweepPlot {
    OutputTarget svg, png;
};

// Runs the sweep, prints the table on stdout and writes the plot. Returns
// the process exit status.
int run_sweep(const Options &options, const RunInputs &inputs, const SweepPlot &plot,
              const std::vector<InputIdentity> &inputFiles, const std::string &privateFolder,
              ProgressDisplay *progress);

// The SVG and PNG names for --plot: "x.svg" and "x.png" (a ".png" given
// names the PNG, and the SVG goes next to it).
void plot_paths(const std::string &plot, std::string *svgPath, std::string *pngPath);

}  // namespace hushtone_runner
