// The sweep's picture: room noise level across, and two panels over it: the
// output's loudness above, what the effect did (the gain, or the speaker
// level handed to the helper) below. One drawing routine through cairo
// makes both the SVG and the PNG.
#pragma once

#include <stddef.h>

#include <string>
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

// A path cut to at most `maxChars` characters by dropping leading folders
// ("…/sounds/ring.wav"); a file name alone that is still too long keeps
// its end.
std::string shorten_path(const std::string &path, size_t maxChars);

// "x.svg" -> "x.png"; other names get ".png" added.
std::string png_path_for(const std::string &svgPath);

}  // namespace hushtone_runner
