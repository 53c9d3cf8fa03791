// One run of a ringtone through the effect in one room, and what came of it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/runner/audio.h"
#include "host/runner/effect_host.h"
#include "host/runner/gain_table.h"
#include "host/runner/options.h"

namespace hushtone_runner {

struct Room {
    uint32_t raw = 0;          // what the simulated daemon reports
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
    Room room;
};

enum class GainPath { kSoftware, kSpeakerHelper };

struct RunResult {
    std::string libraryPath;
    std::string libraryName, libraryImplementor, effectName, effectImplementor;
    uint32_t libraryVersion = 0, controlVersion = 0;
    std::string daemonDescription;
    int level = 0;              // the level the effect applied
    int rawLogged = -1;         // the raw value the library logged, -1 if none
    bool fallback = false;      // no estimate came: the effect took level 50
    std::string fallbackReason;
    GainPath path = GainPath::kSoftware;
    int32_t speakerLevelSent = 0;
    bool latencySent = false;   // the helper was told the audio latency given
    int32_t latencyMs = 0;
    GainEntry entry = {0, 0};   // the table entry of the applied level
    double inputDbfs = 0, outputDbfs = 0;
    ProcessStats stats;
    int bufferFrames = 0;
    std::vector<std::string> libraryLog;  // "P/tag: text"
    std::string daemonLog;
};

// Reads the gain table, the ringtone and the room as the options say.
bool prepare_inputs(const Options &options, RunInputs *inputs, std::string *error);

// The room for a plain level.
Room room_for_level(int level);

// Starts the daemon (unless one is named), loads the library, runs the
// ringtone through one instance and stops the daemon again. Loads the
// library into this process: call it once per process.
bool run_once(const Options &options, const RunInputs &inputs, Pcm16Stereo *output,
              RunResult *result, std::string *error);

}  // namespace hushtone_runner
