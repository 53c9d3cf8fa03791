// One run of a ringtone through the effect in one room, and what came of it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/runner/audio.h"
#include "host/runner/effect_host.h"
#include "host/runner/gain_table.h"
#include "host/runner/options.h"
#include "host/runner/output_file.h"
#include "host/runner/stage_progress.h"

namespace hushtone_runner {

struct Room {
    uint32_t raw = 0;          // what the simulated daemon reports (at the ring's start)
    std::vector<SimRoomStep> timeline;  // the room over the ring's time, if given
    int expectedLevel = 0;     // the level the library should derive from it
    bool fromRecording = false;
    double recordingDbfs = 0;  // RMS of the recording, when there is one
    std::string description;
};

// Everything a run needs, prepared before anything starts.
struct RunInputs {
    GainTable gainTable;
    bool customGainTable = false;
    Pcm16Stereo ringtone;
    std::string ringtoneName;
    double inputDbfs = 0, inputLufs = 0;  // the ringtone's loudness
    Room room;
    // Where the results go; a worker refuses them if one is a file it has
    // loaded (the effect library, found by dlopen's search, and what it needs).
    std::vector<OutputTarget> outputs;
};

enum class GainPath { kSoftware, kSpeakerHelper };

struct RunResult {
    std::string libraryPath;
    std::string libraryName, libraryImplementor, effectName, effectImplementor;
    uint32_t libraryVersion = 0, controlVersion = 0;
    std::string daemonDescription;
    uint32_t roomRaw = 0;       // what the simulator was told to report
    int level = 0;              // the level the effect applied
    int rawLogged = -1;         // the raw value the library logged, -1 if none
    bool fallback = false;      // no estimate came: the effect took the default level
    std::string fallbackReason;
    GainPath path = GainPath::kSoftware;
    int32_t speakerLevelSent = 0;
    bool latencySent = false;   // the helper was told the audio latency given
    int32_t latencyMs = 0;
    GainEntry entry = {0, 0};   // the table entry of the applied level
    double inputDbfs = 0, outputDbfs = 0;
    double inputLufs = 0, outputLufs = 0;
    ProcessStats stats;
    int bufferFrames = 0;
    std::vector<std::string> libraryLog;  // "P/tag: text"
    std::string daemonLog;
    std::string effectDump;  // --dump: the effect's text, or why there is none
    // Buffer by buffer: the level the effect reported after it, the gain its
    // output shows against its input (NaN where the input is silent, or on
    // the speaker helper's path), and the speaker level the helper was told
    // (-1: none).
    std::vector<int32_t> bufferLevels;
    std::vector<float> bufferGains;
    std::vector<int32_t> bufferSpeakerLevels;
    uint32_t estimatesFollowed = 0;  // answers that reached the ring while it followed the room
};

// Reads the gain table, the ringtone and the room as the options say.
// `warnings` gets a line for an input that is damaged or clipped but used.
bool prepare_inputs(const Options &options, RunInputs *inputs, std::vector<std::string> *warnings,
                    RunProgress *progress, std::string *error);

// The room for a plain level, and for a timeline (its first level first).
Room room_for_level(int level);
Room room_for_timeline(const std::vector<SimRoomStep> &timeline);

// Starts the daemon (unless one is named) with its socket in
// `privateFolder`, loads the library, runs the ringtone through one
// instance and stops the daemon again. Loads the library into this
// process: call it once per process (a worker's, see worker.h).
bool run_once(const Options &options, const RunInputs &inputs, const std::string &privateFolder,
              RunProgress *progress, Pcm16Stereo *output, RunResult *result, std::string *error);

}  // namespace hushtone_runner
