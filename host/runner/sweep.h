// Sweep mode: the same ringtone through a range of room levels, each in a
// process of its own (the library keeps one daemon connection per process),
// shown as a table and a picture.
#pragma once

#include <string>

#include "host/runner/options.h"
#include "host/runner/run.h"

namespace hushtone_runner {

// Runs the sweep, prints the table on stdout and writes the plot. Returns
// the process exit status.
int run_sweep(const Options &options, const RunInputs &inputs);

}  // namespace hushtone_runner
