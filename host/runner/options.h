// The runner's command line.
#pragma once

#include <string>
#include <vector>

#include "host/harkd-sim/sim_room.h"
#include "host/runner/gain_table.h"
#include "host/runner/session_config.h"

namespace hushtone_runner {

constexpr int kDefaultRoomLevel = (kMinLevel + kMaxLevel) / 2;
constexpr int kDefaultBufferFrames = 480;  // 10 ms at 48 kHz
// With a room timeline and no --ring-seconds, the ring goes on this long
// after the timeline's last step.
constexpr int kTimelineTailSeconds = 10;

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
    // The room over the ring's time (empty: one level or a recording), the
    // simulator's coupling of the ring's output into its estimates, and
    // following the room (set-parameter -3; 0: off, not sent).
    std::vector<SimRoomStep> roomTimeline;
    std::string roomTimelineText;
    bool coupling = false;
    double couplingDb = kSimDefaultCouplingDb;
    int followMs = 0;
    bool followGiven = false;
    // Buffers paced at real time (the daemon's answers then land in the
    // ring as they would on a device); otherwise as fast as they go, each
    // request of a ring that follows the room answered before the next
    // buffer.
    bool realtime = false;
    // How long the ring lasts: the ringtone repeated to this length, as a
    // phone repeats it until the call is answered (0: the ringtone once; with
    // a room timeline, until kTimelineTailSeconds after its last step).
    double ringSeconds = 0;
    bool sweep = false;
    int sweepFrom = kMinLevel, sweepTo = kMaxLevel, sweepStep = 5;
    std::string plot = "hushtone-sweep.svg";
    bool plotGiven = false;  // a single run draws its ring only when asked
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
