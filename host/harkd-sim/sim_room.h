// The simulator's room over a ring's time: a timeline of room levels by the
// ring's own audio time, and the coupling by which the ring's output reaches
// the noise estimate. One header for harkd-sim's --room-timeline and
// --coupling, the runner's options of the same names, the control socket
// through which the runner tells the simulator about the ring, and both
// usage texts. Header-only, as sim_faults.h, so that the runner needs none
// of the simulator's code.
//
// The room the estimate reads at ring time t, in the daemon's raw values:
//
//     raw = 10^(timeline level at t / 10) + 10^(coupling dB / 10) * power
//
// where power is the mean square of the ring's output (full scale 1.0, both
// channels) over the last second of its audio before the request, as the
// runner reports it. So the ring's output at X dBFS RMS adds the noise of a
// room at level X + coupling: at the default 50 dB the built-in melody
// (-13.8 dBFS RMS) at gain 1.0 reads 36, 6 levels above a room at 30,
// which with it reads 37.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/cli/numbers.h"
#include "noise/noise_level.h"

// The coupling's strength when --coupling comes without a value, and its range.
constexpr double kSimDefaultCouplingDb = 50.0;
constexpr double kSimMinCouplingDb = 0.0;
constexpr double kSimMaxCouplingDb = 90.0;
// The rate the ring's frames are counted at, and how much of its output the
// coupling averages.
constexpr uint32_t kSimRingRate = 48000;
constexpr double kSimCouplingWindowSeconds = 1.0;
// A timeline's bounds: its steps and its last time.
constexpr size_t kSimMaxTimelineSteps = 64;
constexpr double kSimMaxTimelineSeconds = 24.0 * 3600.0;

struct SimRoomStep {
    double seconds;  // of the ring's audio, from its start
    int level;       // the room's level from then on
};

// "0:30,8:45,15:25": the room's level by the ring's time. Times in seconds
// (whole, or with a decimal point: 7.5), each later than the one before,
// the first at 0; levels within the effect's range. False with a message
// naming the step at fault.
inline bool parse_room_timeline(const std::string &text, std::vector<SimRoomStep> *steps,
                                std::string *error) {
    steps->clear();
    const std::string range = hushtone_cli::range_text(HUSHTONE_MIN_LEVEL, HUSHTONE_MAX_LEVEL);
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string step = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                : comma - start);
        const size_t colon = step.find(':');
        if (colon == std::string::npos) {
            *error = "step '" + step + "' is not SECONDS:LEVEL";
            return false;
        }
        const std::string time = step.substr(0, colon);
        const std::string levelText = step.substr(colon + 1);
        // Digits, at most one point, no sign, no exponent.
        bool timeOk = !time.empty() && time.find_first_not_of("0123456789.") == std::string::npos &&
                      time.find('.') == time.rfind('.') && time != ".";
        char *end = nullptr;
        const double seconds = timeOk ? strtod(time.c_str(), &end) : 0.0;
        timeOk = timeOk && end != nullptr && *end == '\0' && seconds <= kSimMaxTimelineSeconds;
        if (!timeOk) {
            *error = "step '" + step + "': the time '" + time +
                     "' is not a number of seconds (0 to 86400, e.g. 8 or 7.5)";
            return false;
        }
        int level = 0;
        if (!hushtone_cli::parse_number(levelText, HUSHTONE_MIN_LEVEL, HUSHTONE_MAX_LEVEL, &level)) {
            *error = "step '" + step + "': the level '" + levelText + "' is not a level " + range;
            return false;
        }
        if (steps->empty() && seconds != 0.0) {
            *error = "step '" + step + "': the first step is at 0 seconds, the ring's start";
            return false;
        }
        if (!steps->empty() && seconds <= steps->back().seconds) {
            *error = "step '" + step + "' does not come after the step before it";
            return false;
        }
        if (steps->size() == kSimMaxTimelineSteps) {
            *error = "more than " + std::to_string(kSimMaxTimelineSteps) + " steps";
            return false;
        }
        steps->push_back(SimRoomStep{seconds, level});
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// "0:30,8:45,15:25" again (times with as many decimals as they need).
inline std::string format_room_timeline(const std::vector<SimRoomStep> &steps) {
    std::string text;
    for (const SimRoomStep &step : steps) {
        char item[48];
        snprintf(item, sizeof(item), "%s%g:%d", text.empty() ? "" : ",", step.seconds, step.level);
        text += item;
    }
    return text;
}

// The room's level at `seconds` of the ring; the first step's before it.
inline int room_level_at(const std::vector<SimRoomStep> &steps, double seconds) {
    int level = steps.empty() ? HUSHTONE_DEFAULT_LEVEL : steps.front().level;
    for (const SimRoomStep &step : steps) {
        if (step.seconds <= seconds) level = step.level;
    }
    return level;
}

// The raw value the ring's output adds at `couplingDb` with mean square `power`.
inline double coupled_raw(double couplingDb, double power) {
    return power > 0 ? pow(10.0, couplingDb / 10.0) * power : 0.0;
}

// The ring's control socket sits next to the simulator's own (so in the
// same private folder as the run's): SOCKET.ring.
inline std::string sim_ring_control_path(const std::string &socketPath) {
    return socketPath + ".ring";
}

// The control socket's lines, one write per buffer before the buffer is
// processed, so that a request the buffer brings finds them read:
//   "out FRAMES MEANSQUARE": the output of the last FRAMES frames processed
//   "at FRAMES": the ring's audio reaches FRAMES frames (the end of the
//                buffer about to be processed)
inline std::string sim_ring_out_line(uint64_t frames, double meanSquare) {
    char line[64];
    snprintf(line, sizeof(line), "out %llu %.9g\n", static_cast<unsigned long long>(frames),
             meanSquare);
    return line;
}

inline std::string sim_ring_at_line(uint64_t frames) {
    char line[32];
    snprintf(line, sizeof(line), "at %llu\n", static_cast<unsigned long long>(frames));
    return line;
}
