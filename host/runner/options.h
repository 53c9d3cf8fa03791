// The runner's command line.
#pragma once

#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/session_config.h"

namespace hushtone_runner {

constexpr int kDefaultRoomLevel = (kMinLevel + kMaxLevel) / 2;
constexpr int kDefaultBufferFrames = 480;  // 10 ms at 48 kHz

enum class ProgressChoice { kAuto, kAlways, kNever };

struct Options {
    std::string ringtone;      // empty: the built-in ringtone
    int roomLevel = -1;        // -1: not given
    std::string roomNoise;     // a recording of the room
    std::string output = "hushtone-out.wav";
    std::string gainTable;     // empty: the built-in curve
    bool forceSoftwareGain = false;
    bool latencyGiven = false;
    int latencyMs = 0;
    bool speakerHelper = false;
    int bufferFrames = kDefaultBufferFrames;
    SampleFormatChoice sampleFormat = SampleFormatChoice::kAuto;  // float first, then 16-bit
    std::string library;       // empty: next to the runner's build tree
    std::string simulator;     // empty: next to the runner
    std::string daemonSocket;  // a running daemon instead of the simulator
    std::string daemonFault;   // a fault for the simulator to inject into its noise answers
    int daemonDelayMs = -1;    // how long the simulator holds its noise answers back
    bool sweep = false;
    int sweepFrom = kMinLevel, sweepTo = kMaxLevel, sweepStep = 5;
    std::string plot = "hushtone-sweep.svg";
    bool verbose = false;
    bool dump = false;  // print the effect's own dump after the last buffer
    bool acceptFallback = false;
    bool printGainTable = false;
    ProgressChoice progress = ProgressChoice::kAuto;
    bool help = false;
    // Options given that do nothing with the others, as one line each.
    std::vector<std::string> warnings;
};

// Parses argv (the rules of host/cli/options.h; the one argument that is
// not an option is the ringtone). On error returns false and sets `error`
// (one line).
bool parse_options(int argc, char **argv, Options *options, std::string *error);

// The --help text: the options from the same table, ranges from the
// effect's level range (noise/noise_level.h) and the runner's own limits.
std::string usage_text();

}  // namespace hushtone_runner
