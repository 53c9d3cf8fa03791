// The ring's levels over its time, as the report lists them and the plot
// draws them: each change of the level, when it came and how the gain (or
// the speaker helper's level) moved to it.
#pragma once

#include <stddef.h>

#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/run.h"

namespace hushtone_runner {

struct LevelChange {
    double seconds = 0;  // the start of the first buffer at the new level
    int from = -1;       // -1: the ring's first level
    int to = 0;
    bool helper = false;  // the speaker helper's path: speaker levels, not gains
    double gainFrom = 0, gainTo = 0;
    int speakerFrom = -1, speakerTo = -1;
    // How long the output took to show the new gain (or the helper to be
    // told the new level), from the change; 0 at once. Where the ringtone
    // is silent as the ramp ends, the end lies between rampSeconds and
    // rampSecondsAtMost. `interrupted` when the next change, or the ring's
    // end, came first.
    double rampSeconds = 0;
    double rampSecondsAtMost = 0;
    bool interrupted = false;
};

// The changes of `result`'s buffer levels, the first level first.
std::vector<LevelChange> level_changes(const RunResult &result, const GainTable &table);

// "0.00 s  30, gain 0.3969 (-8.0 dB), at once" and
// "8.00 s  30 -> 45, gain 0.3969 -> 0.7937 (-8.0 -> -2.0 dB), ramp 0.50 s".
std::string format_level_change(const LevelChange &change);

}  // namespace hushtone_runner
