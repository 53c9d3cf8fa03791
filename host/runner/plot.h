// The sweep's picture: output loudness against room noise level, as SVG and
// as a PNG of the same layout.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hushtone_runner {

struct PlotPoint {
    int roomLevel;
    double outputDbfs;  // -infinity for silence
    bool fallback;      // the effect took level 50 for want of an estimate
};

struct PlotData {
    std::string subtitle;  // what was played, and how
    double inputDbfs = 0;
    std::vector<PlotPoint> points;
};

std::string render_svg(const PlotData &data);
std::vector<uint8_t> render_png(const PlotData &data);

// Writes bytes to a temporary file in the same folder and renames it onto
// `path` once complete; nothing is left behind on failure.
bool write_file_atomically(const std::string &path, const std::string &bytes, std::string *error);

// "x.svg" -> "x.png"; other names get ".png" added.
std::string png_path_for(const std::string &svgPath);

}  // namespace hushtone_runner
