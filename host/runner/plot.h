// The sweep's picture: room noise level across, and two panels over it: the
// output's loudness above, what the effect did (the gain, or the speaker
// level handed to the helper) below. One drawing routine through cairo
// makes both the SVG and the PNG.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace hushtone_runner {

struct PlotPoint {
    int roomLevel;
    double outputLoudness;  // in PlotData::loudnessUnit; -infinity for silence
    double gainDb;          // software path: the gain applied, in dB
    double speakerLevel;    // speaker helper path: the level handed to it
    bool fallback;          // the effect took the default level for want of an estimate
};

struct PlotData {
    std::string ringtone;       // what was played (a long path is shortened to fit)
    std::string details;        // the path taken and the gain table
    std::string loudnessUnit;   // "LUFS", or "dBFS RMS" when LUFS cannot be measured
    double inputLoudness = 0;
    bool speakerHelper = false; // the lower panel shows the speaker level, not the gain
    std::vector<PlotPoint> points;
};

enum class PlotFormat { kSvg, kPng };

// The picture as the bytes of an SVG or PNG file.
bool render_plot(const PlotData &data, PlotFormat format, std::string *bytes, std::string *error);

// One ring over its time: the ring's audio time across; above, the level it
// played and the room's level; below, the gain its output showed (in dB),
// or on the speaker helper's path the level handed to the helper.
struct RingPlotData {
    std::string ringtone;  // what was played (a long path is shortened to fit)
    std::string details;   // following, coupling, the gain table
    double bufferSeconds = 0.01;
    std::vector<int> levels;           // per buffer; -1 where unknown
    std::vector<float> gainsDb;        // per buffer; NaN where the ringtone is silent
    std::vector<int> speakerLevels;    // per buffer, on the helper's path
    bool speakerHelper = false;
    std::vector<std::pair<double, int>> room;  // the room's level from each time on; empty: unknown
};

bool render_ring_plot(const RingPlotData &data, PlotFormat format, std::string *bytes,
                      std::string *error);

// A path cut to at most `maxChars` characters by dropping leading folders
// ("…/sounds/ring.wav"); a file name alone that is still too long keeps
// its end.
std::string shorten_path(const std::string &path, size_t maxChars);

// "x.svg" -> "x.png"; other names get ".png" added.
std::string png_path_for(const std::string &svgPath);

}  // namespace hushtone_runner
