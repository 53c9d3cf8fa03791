/*
 * Draws two kinds of picture as SVG or PNG bytes: loudness and gain (or speaker level) against the
 * room's noise level, and one ring's level and gain over its time. Each render function hands a
 * drawing routine to a shared template, which makes the cairo surface, runs the routine and
 * collects the encoded bytes in the caller's string. A drawing routine first turns the data's
 * ranges into a frame of two stacked panels, then paints the page, the grids, the series and the
 * legend in that order, so that later strokes lie over earlier ones. Cairo keeps colour, font,
 * line width and dashes as pen state, so helpers rely on what was set before them. Two path
 * helpers at the end shorten a name for the subtitle and derive a PNG path from an SVG one.
 */
#include "host/runner/plot.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "host/runner/gain_table.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

namespace {

// The page size in cairo's units: points for the SVG, pixels for the PNG. All the layout below is
// in the same units, with y growing downwards.
constexpr double kWidth = 880;
constexpr double kHeight = 620;
constexpr double kLeft = 84, kRight = 30, kTop = 80;
// Two panels over one level axis: the loudness above, what the effect did
// (the gain, or the speaker level) below.
constexpr double kUpperBottom = 326, kLowerTop = 362, kLowerBottom = 506;
// A generic family, so the actual font depends on the machine. That is why the layout measures its
// texts instead of assuming widths.
constexpr const char *kFont = "sans-serif";

struct Colour {
    double r, g, b;
};
// Cairo takes colour parts from 0 to 1, hence the division of the 8-bit values.
constexpr Colour kOutputColour = {0x1F / 255.0, 0x5F / 255.0, 0xBF / 255.0};
constexpr Colour kInputColour = {0x88 / 255.0, 0x88 / 255.0, 0x88 / 255.0};
constexpr Colour kGainColour = {0xD9 / 255.0, 0x7A / 255.0, 0x00 / 255.0};
constexpr Colour kSpeakerColour = {0x1E / 255.0, 0x8C / 255.0, 0x4E / 255.0};
constexpr Colour kFallbackColour = {0xC0 / 255.0, 0x39 / 255.0, 0x2B / 255.0};
constexpr Colour kGridColour = {0xE4 / 255.0, 0xE4 / 255.0, 0xE4 / 255.0};
constexpr Colour kTextColour = {0x22 / 255.0, 0x22 / 255.0, 0x22 / 255.0};
constexpr Colour kSubtleColour = {0x55 / 255.0, 0x55 / 255.0, 0x55 / 255.0};

// A value axis: its range and tick step.
struct Axis {
    // `hi` must be above `lo`, because Panel::py divides by their difference, and `step` above
    // zero, because the grid loops advance by it.
    double lo, hi, step;
};

// A step of 1, 2 or 5 times a power of ten giving about `intervals`.
double nice_step(double span, double intervals) {
    // For example, a span of 30 in about 5 intervals gives raw 6, power 1 and mantissa 6, so the
    // step is 10; a span of 12 in 3 gives raw 4 and a step of 5. The span must be above zero for
    // the logarithm.
    double raw = span / intervals;
    double power = pow(10.0, floor(log10(raw)));
    double mantissa = raw / power;
    double nice = mantissa <= 1.0 ? 1.0 : (mantissa <= 2.0 ? 2.0 : (mantissa <= 5.0 ? 5.0 : 10.0));
    return nice * power;
}

// A range holding lo..hi with a little room at both ends, in whole steps.
Axis axis_for(double lo, double hi, double minSpan, double intervals) {
    // With no usable value at either end, a fixed range still gives the grid something to draw.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = -60;
        hi = 0;
    }
    // Equal or close values are spread around their middle, so a flat series does not fill the
    // panel with tiny differences or make a zero span. With lo = hi = -20 and a minSpan of 6 the
    // range becomes -23 to -17.
    if (hi - lo < minSpan) {
        double mid = (lo + hi) / 2;
        lo = mid - minSpan / 2;
        hi = mid + minSpan / 2;
    }
    // The 6% margin goes on before rounding outwards, so a value that falls exactly on a tick
    // still gets room. For -40 to -10 in 5 intervals the margin is 1.8 and the step 10, which
    // gives an axis from -50 to 0.
    double margin = (hi - lo) * 0.06;
    Axis a;
    a.step = nice_step(hi - lo, intervals);
    a.lo = floor((lo - margin) / a.step) * a.step;
    a.hi = ceil((hi + margin) / a.step) * a.step;
    return a;
}

// A strip of the page between two y positions, with the value axis that is mapped onto it.
struct Panel {
    double top, bottom;
    Axis axis;
    double py(double y) const {
        // An infinite value, such as the loudness of silence in dB, is put on the panel's edge, as
        // are finite values beyond the axis. The axis is then flipped, as page y grows downwards:
        // on an axis of -50 to 0 between 80 and 326, -25 lands at 203.
        if (std::isinf(y)) y = y < 0 ? axis.lo : axis.hi;
        y = std::max(axis.lo, std::min(axis.hi, y));
        return top + (axis.hi - y) / (axis.hi - axis.lo) * (bottom - top);
    }
};

// The sweep plot's geometry: both panels share one horizontal mapping, so a level sits at the same
// x in each.
struct Frame {
    double xMin, xMax;
    Panel upper, lower;
    double px(double x) const { return kLeft + (x - xMin) / (xMax - xMin) * (kWidth - kLeft - kRight); }
};

// Has the same signature as output_value, so that polyline can take either one as its value
// function.
double second_value(const PlotData &data, const PlotPoint &p) {
    return data.speakerHelper ? p.speakerLevel : p.gainDb;
}

// The lower panel over the values from `lo` to `hi` (not finite when there
// are none): the speaker helper's levels with 0 in range, or the gain in dB
// with 0 dB in range.
Panel lower_panel(bool speakerHelper, double lo, double hi) {
    if (speakerHelper) {
        // Zero is forced into the range at the bottom; without any finite level the axis is built
        // from 0 to 15.
        return {kLowerTop, kLowerBottom,
                axis_for(std::isfinite(lo) ? std::min(0.0, lo) : 0.0, std::isfinite(hi) ? hi : 15.0, 5.0, 3.0)};
    }
    // Zero is forced in at the top here, since gains may all be negative. Gains from -12 to -3 are
    // treated as -12 to 0, which gives an axis from -15 to 5 in steps of 5.
    return {kLowerTop, kLowerBottom,
            axis_for(std::isfinite(lo) ? lo : -12.0, std::isfinite(hi) ? std::max(0.0, hi) : 0.0, 6.0, 3.0)};
}

// Collects the ranges in one pass over the points. Values that are not finite are kept out of the
// ranges, as one infinite loudness would otherwise ruin the axis for all the others.
Frame make_frame(const PlotData &data) {
    Frame f;
    // The bounds start crossed over, so the first point sets both of them.
    int lo = kMaxLevel, hi = kMinLevel;
    double yLo = data.inputLoudness, yHi = data.inputLoudness;
    double sLo = INFINITY, sHi = -INFINITY;
    for (const PlotPoint &p : data.points) {
        lo = std::min(lo, p.roomLevel);
        hi = std::max(hi, p.roomLevel);
        if (std::isfinite(p.outputLoudness)) {
            yLo = std::min(yLo, p.outputLoudness);
            yHi = std::max(yHi, p.outputLoudness);
        }
        double s = second_value(data, p);
        if (std::isfinite(s)) {
            sLo = std::min(sLo, s);
            sHi = std::max(sHi, s);
        }
    }
    // A single level has no width, so it is widened by one on each side. With the extra level
    // added below, a lone level 7 gets an x range from 5 to 9.
    if (lo >= hi) {
        lo -= 1;
        hi += 1;
    }
    // One spare level at each side keeps the first and last markers clear of the clip edge.
    f.xMin = lo - 1;
    f.xMax = hi + 1;
    f.upper = {kTop, kUpperBottom,
               axis_for(std::isfinite(yLo) ? yLo : yHi, std::isfinite(yHi) ? yHi : yLo, 6.0, 5.0)};
    f.lower = lower_panel(data.speakerHelper, sLo, sHi);
    return f;
}

void set_colour(cairo_t *cr, const Colour &c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void set_font(cairo_t *cr, double size, bool bold = false) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Measures with the font set at the time, so the caller must call set_font first. The advance is
// used rather than the inked width, so that spaces at the ends count too.
double text_width(cairo_t *cr, const std::string &text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

// Text whose anchor point is (x, y): `align` 0 left, 0.5 centred, 1 right;
// `y` is the baseline.
void text_at(cairo_t *cr, double x, double y, const std::string &text, double align) {
    cairo_move_to(cr, x - align * text_width(cr, text), y);
    cairo_show_text(cr, text.c_str());
}

void line(cairo_t *cr, double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// Leaves the pen in colour `c`; a caller that goes on drawing in another colour has to set it
// again.
void dot(cairo_t *cr, double x, double y, double radius, const Colour &c) {
    set_colour(cr, c);
    cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
    cairo_fill(cr);
}

// Steps of 1, 2, 5 or more need no decimals, while a step such as 0.5 needs one. A small negative
// value rounded to a whole number prints as "-0", so its sign is dropped.
std::string number(double v, double step) {
    char text[32];
    snprintf(text, sizeof(text), step < 1 ? "%.1f" : "%.0f", v);
    std::string s = text;
    return s == "-0" ? "0" : s;
}

// The ringtone's name cut from the front until the subtitle fits.
std::string fitted_subtitle(cairo_t *cr, const PlotData &data, double width) {
    std::string text = data.ringtone + data.details;
    // `chars` starts at the byte count, which is at least the character count, so the first pass
    // may leave the name whole. It goes down by 4 while above 12, so it cannot wrap below zero.
    // The details are never cut, and the text can still be wider than `width` when the loop gives
    // up.
    for (size_t chars = data.ringtone.size(); chars > 12 && text_width(cr, text) > width; chars -= 4) {
        text = shorten_path(data.ringtone, chars) + data.details;
    }
    return text;
}

// A panel's horizontal grid, with the values along its left side.
void draw_value_grid(cairo_t *cr, const Panel &panel) {
    const double plotLeft = kLeft, plotRight = kWidth - kRight;
    cairo_set_line_width(cr, 1);
    set_font(cr, 12);
    const Axis &a = panel.axis;
    // Starts at the first multiple of the step within the axis, since `lo` need not be one. The
    // small slack keeps the top line when repeated addition has drifted just above `hi`.
    for (double y = ceil(a.lo / a.step) * a.step; y <= a.hi + 1e-9; y += a.step) {
        const double py = panel.py(y);
        set_colour(cr, kGridColour);
        line(cr, plotLeft, py, plotRight, py);
        set_colour(cr, kTextColour);
        text_at(cr, plotLeft - 8, py + 4, number(y, a.step), 1.0);
    }
}

// A panel's frame, and its label up the left side.
void draw_panel_frame(cairo_t *cr, const Panel &panel, const std::string &label, const Colour &colour) {
    const double plotLeft = kLeft, plotRight = kWidth - kRight;
    set_colour(cr, kTextColour);
    cairo_rectangle(cr, plotLeft, panel.top, plotRight - plotLeft, panel.bottom - panel.top);
    cairo_stroke(cr);
    set_font(cr, 13);
    set_colour(cr, colour);
    // Moves the origin to the middle of the panel's height and turns it a quarter, so the centred
    // label reads upwards. Without the restore everything drawn later would be turned as well.
    cairo_save(cr);
    cairo_translate(cr, 26, (panel.top + panel.bottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    text_at(cr, 0, 0, label, 0.5);
    cairo_restore(cr);
}

// A sweep panel: its grid with values, the levels' grid, its frame and label.
void draw_panel(cairo_t *cr, const Frame &f, const Panel &panel, const std::string &label, const Colour &colour) {
    draw_value_grid(cr, panel);
    // The wider the range, the sparser the lines: levels 3 to 9 give a width of 8 and a line at
    // each level, levels 3 to 10 a width of 9 and a line at every second one. draw_axes repeats
    // this choice for the numbers, and both must change together or the numbers no longer match
    // the lines.
    int xStep = (f.xMax - f.xMin) >= 17 ? 5 : ((f.xMax - f.xMin) > 8 ? 2 : 1);
    for (int x = static_cast<int>(ceil(f.xMin)); x <= f.xMax; ++x) {
        if (x % xStep != 0) continue;
        set_colour(cr, kGridColour);
        line(cr, f.px(x), panel.top, f.px(x), panel.bottom);
    }
    draw_panel_frame(cr, panel, label, colour);
}

void draw_axes(cairo_t *cr, const PlotData &data, const Frame &f) {
    draw_panel(cr, f, f.upper, "loudness (" + data.loudnessUnit + ")", kTextColour);
    draw_panel(cr, f, f.lower, data.speakerHelper ? "speaker level" : "gain (dB)",
               data.speakerHelper ? kSpeakerColour : kGainColour);
    set_font(cr, 12);
    set_colour(cr, kTextColour);
    int xStep = (f.xMax - f.xMin) >= 17 ? 5 : ((f.xMax - f.xMin) > 8 ? 2 : 1);
    for (int x = static_cast<int>(ceil(f.xMin)); x <= f.xMax; ++x) {
        // The numbers are written once, below the lower panel, because both panels share the x
        // axis.
        if (x % xStep == 0) text_at(cr, f.px(x), kLowerBottom + 18, std::to_string(x), 0.5);
    }
    set_font(cr, 13);
    const std::string axis =
        "room noise level (" + std::to_string(kMinLevel) + " quiet … " + std::to_string(kMaxLevel) + " loud)";
    text_at(cr, (kLeft + kWidth - kRight) / 2, kLowerBottom + 40, axis, 0.5);
}

// Joins the points in the order of the vector, without sorting them by level. A single point makes
// no visible line; the markers that draw_series adds still show it.
void polyline(cairo_t *cr, const Frame &f, const Panel &panel, const std::vector<PlotPoint> &points,
              double (*value)(const PlotData &, const PlotPoint &), const PlotData &data) {
    for (size_t i = 0; i < points.size(); ++i) {
        double x = f.px(points[i].roomLevel), y = panel.py(value(data, points[i]));
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
}

double output_value(const PlotData &, const PlotPoint &p) { return p.outputLoudness; }

void draw_series(cairo_t *cr, const PlotData &data, const Frame &f) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Upper panel: the input's loudness dashed, the output's with its points.
    cairo_save(cr);
    cairo_rectangle(cr, kLeft, f.upper.top, kWidth - kLeft - kRight, f.upper.bottom - f.upper.top);
    cairo_clip(cr);
    if (std::isfinite(data.inputLoudness)) {
        double dashes[] = {8, 6};
        // Dashes of 8 with gaps of 6. They stay part of the pen until reset with a count of 0,
        // without which the output's line would be dashed too.
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_line_width(cr, 2);
        set_colour(cr, kInputColour);
        double y = f.upper.py(data.inputLoudness);
        line(cr, kLeft, y, kWidth - kRight, y);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    cairo_set_line_width(cr, 3);
    set_colour(cr, kOutputColour);
    polyline(cr, f, f.upper, data.points, output_value, data);
    // The markers come after the line so that they cover it; a point that fell back to the default
    // level stands out by its colour.
    for (const PlotPoint &p : data.points) {
        dot(cr, f.px(p.roomLevel), f.upper.py(p.outputLoudness), 5.5, p.fallback ? kFallbackColour : kOutputColour);
    }
    cairo_restore(cr);
    // Lower panel: the gain or the speaker level, a point per level.
    cairo_save(cr);
    cairo_rectangle(cr, kLeft, f.lower.top, kWidth - kLeft - kRight, f.lower.bottom - f.lower.top);
    cairo_clip(cr);
    const Colour &second = data.speakerHelper ? kSpeakerColour : kGainColour;
    cairo_set_line_width(cr, 2);
    set_colour(cr, second);
    polyline(cr, f, f.lower, data.points, second_value, data);
    for (const PlotPoint &p : data.points) {
        set_colour(cr, p.fallback ? kFallbackColour : second);
        // An 8 by 8 square centred on the point, to tell this series from the round dots above.
        cairo_rectangle(cr, f.px(p.roomLevel) - 4, f.lower.py(second_value(data, p)) - 4, 8, 8);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

// One row of entries under the x axis label.
void draw_legend(cairo_t *cr, const PlotData &data) {
    bool anyFallback = false;
    for (const PlotPoint &p : data.points) anyFallback = anyFallback || p.fallback;
    set_font(cr, 12);
    struct Entry {
        int kind;  // 0 line with dot, 1 dashed, 2 line with square, 3 dot alone
        Colour colour;
        std::string label;
    };
    std::vector<Entry> entries = {
        {0, kOutputColour, "output loudness"},
        {1, kInputColour, "input loudness"},
        {2, data.speakerHelper ? kSpeakerColour : kGainColour,
         data.speakerHelper ? "speaker level handed to the helper" : "gain applied"},
    };
    if (anyFallback) {
        entries.push_back(
            {3, kFallbackColour, "no estimate: fell back to level " + std::to_string(HUSHTONE_DEFAULT_LEVEL)});
    }
    double total = 0;
    // An entry takes 28 for its sample, 6 of space, its text and 22 before the next. The sum must
    // match the advance at the end of the drawing loop, or the row is no longer centred.
    for (const Entry &e : entries) total += 34 + text_width(cr, e.label) + 22;
    double x = (kWidth - total) / 2, y = kHeight - 28;
    for (const Entry &e : entries) {
        set_colour(cr, e.colour);
        if (e.kind == 1) {
            double dashes[] = {8, 6};
            cairo_set_dash(cr, dashes, 2, 0);
            cairo_set_line_width(cr, 2);
            line(cr, x, y - 4, x + 28, y - 4);
            cairo_set_dash(cr, nullptr, 0, 0);
        } else if (e.kind != 3) {
            cairo_set_line_width(cr, e.kind == 0 ? 3 : 2);
            line(cr, x, y - 4, x + 28, y - 4);
            if (e.kind == 2) {
                cairo_rectangle(cr, x + 10.5, y - 7.5, 7, 7);
                cairo_fill(cr);
            }
        }
        if (e.kind == 0 || e.kind == 3) dot(cr, x + 14, y - 4, 5.5, e.colour);
        set_colour(cr, kTextColour);
        text_at(cr, x + 34, y, e.label, 0.0);
        x += 34 + text_width(cr, e.label) + 22;
    }
}

// A white page with its title, the pen then set for the subtitle.
void begin_page(cairo_t *cr, const char *title) {
    // The paint covers the whole page, so this has to run before anything else is drawn. An image
    // surface starts out black, so without it the PNG would have no white background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    set_colour(cr, kTextColour);
    set_font(cr, 19, true);
    text_at(cr, kWidth / 2, 34, title, 0.5);
    set_font(cr, 13);
    set_colour(cr, kSubtleColour);
}

void draw_plot(cairo_t *cr, const PlotData &data) {
    Frame f = make_frame(data);
    begin_page(cr, "Hushtone: ringtone loudness against room noise");
    // fitted_subtitle measures with the font that begin_page leaves set, so the two must stay in
    // this order.
    text_at(cr, kWidth / 2, 58, fitted_subtitle(cr, data, kWidth - 40), 0.5);
    draw_axes(cr, data, f);
    draw_series(cr, data, f);
    draw_legend(cr, data);
}

// ---- one ring over its time -------------------------------------------------

constexpr Colour kLevelColour = {0x1F / 255.0, 0x5F / 255.0, 0xBF / 255.0};
constexpr Colour kRoomColour = {0x8E / 255.0, 0x44 / 255.0, 0xAD / 255.0};

// The ring plot's geometry. Time starts at 0 on the left edge, and `seconds` must be above zero
// because px divides by it.
struct RingFrame {
    double seconds;  // the ring's length
    Axis time;
    Panel upper, lower;
    double px(double t) const { return kLeft + t / seconds * (kWidth - kLeft - kRight); }
};

// Gives NAN where buffer `i` has nothing to show: no entry in the vector, or a negative speaker
// level. Callers test for a finite value before drawing it.
double ring_second_value(const RingPlotData &data, size_t i) {
    if (data.speakerHelper) {
        return i < data.speakerLevels.size() && data.speakerLevels[i] >= 0 ? data.speakerLevels[i] : NAN;
    }
    return i < data.gainsDb.size() ? data.gainsDb[i] : NAN;
}

RingFrame make_ring_frame(const RingPlotData &data) {
    RingFrame f;
    // Counting at least one buffer, and at least 0.01 s below, keeps an empty ring drawable: a
    // length of zero would give a time step of zero, and the loops over time would never end.
    const size_t n = std::max(data.levels.size(), size_t{1});
    f.seconds = std::max(data.bufferSeconds * static_cast<double>(n), 0.01);
    // About 8 intervals: a ring of 30 s gives 3.75 and so a step of 5 s.
    f.time = {0, f.seconds, nice_step(f.seconds, 8.0)};
    // The level axis is fixed to the full range rather than fitted, so pictures of different rings
    // can be compared.
    f.upper = {kTop, kUpperBottom, Axis{static_cast<double>(kMinLevel), static_cast<double>(kMaxLevel), 5}};
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
        const double v = ring_second_value(data, i);
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    f.lower = lower_panel(data.speakerHelper, lo, hi);
    return f;
}

// A ring panel: its grid with values, the time grid, its frame and label.
void draw_ring_panel(cairo_t *cr, const RingFrame &f, const Panel &panel, const std::string &label,
                     const Colour &colour) {
    draw_value_grid(cr, panel);
    for (double t = 0; t <= f.seconds + 1e-9; t += f.time.step) {
        set_colour(cr, kGridColour);
        line(cr, f.px(t), panel.top, f.px(t), panel.bottom);
    }
    draw_panel_frame(cr, panel, label, colour);
}

void clip_to(cairo_t *cr, const Panel &panel) {
    cairo_rectangle(cr, kLeft, panel.top, kWidth - kLeft - kRight, panel.bottom - panel.top);
    cairo_clip(cr);
}

// Steps: each value holds until the next.
void draw_steps(cairo_t *cr, const RingFrame &f, const Panel &panel, const std::vector<std::pair<double, double>> &steps) {
    bool drawing = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        // A value holds until the next entry's time, and the last one until the ring ends. With
        // (0, 5) and (2, 8) in a ring of 3 s, the line runs at 5 until 2 s, rises there and runs
        // at 8 to the end.
        const double until = i + 1 < steps.size() ? steps[i + 1].first : f.seconds;
        // A value that is not finite breaks the line; the next finite one starts afresh with a
        // move, so no stroke crosses the gap.
        if (!std::isfinite(steps[i].second)) {
            drawing = false;
            continue;
        }
        const double y = panel.py(steps[i].second);
        if (!drawing) cairo_move_to(cr, f.px(steps[i].first), y);
        else cairo_line_to(cr, f.px(steps[i].first), y);
        cairo_line_to(cr, f.px(until), y);
        drawing = true;
    }
    cairo_stroke(cr);
}

void draw_ring_series(cairo_t *cr, const RingPlotData &data, const RingFrame &f) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_save(cr);
    clip_to(cr, f.upper);
    // The room's line goes first, so that the ring's own level lies over it where they meet.
    if (!data.room.empty()) {
        std::vector<std::pair<double, double>> room;
        for (const auto &step : data.room) room.emplace_back(step.first, step.second);
        double dashes[] = {8, 6};
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_line_width(cr, 2);
        set_colour(cr, kRoomColour);
        draw_steps(cr, f, f.upper, room);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    std::vector<std::pair<double, double>> levels;
    for (size_t i = 0; i < data.levels.size(); ++i) {
        // A negative level means there is none for that buffer, and becomes a gap in draw_steps.
        const double v = data.levels[i] >= 0 ? data.levels[i] : NAN;
        // Keeps just the changes: levels 5, 5, 7 with buffers of 0.5 s give (0, 5) and (1, 7). The
        // raw levels are compared rather than `v`, because NAN differs from itself and a run
        // without levels would add an entry per buffer.
        if (i == 0 || data.levels[i] != data.levels[i - 1]) levels.emplace_back(i * data.bufferSeconds, v);
    }
    cairo_set_line_width(cr, 3);
    set_colour(cr, kLevelColour);
    draw_steps(cr, f, f.upper, levels);
    cairo_restore(cr);

    cairo_save(cr);
    clip_to(cr, f.lower);
    cairo_set_line_width(cr, 2);
    set_colour(cr, data.speakerHelper ? kSpeakerColour : kGainColour);
    // Across the ringtone's silences, where no gain shows, the line goes
    // straight from the last buffer that showed one to the next.
    bool drawing = false;
    for (size_t i = 0; i < data.levels.size(); ++i) {
        const double v = ring_second_value(data, i);
        if (!std::isfinite(v)) continue;
        // The value belongs to a whole buffer, so it is placed at the buffer's middle: buffer 2 of
        // 0.5 s each sits at 1.25 s.
        const double x = f.px((i + 0.5) * data.bufferSeconds), y = f.lower.py(v);
        if (!drawing) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
        drawing = true;
    }
    if (drawing) cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_ring_legend(cairo_t *cr, const RingPlotData &data) {
    set_font(cr, 12);
    struct Entry {
        bool dashed;
        Colour colour;
        std::string label;
    };
    std::vector<Entry> entries = {{false, kLevelColour, "the ring's level"}};
    if (!data.room.empty()) entries.push_back({true, kRoomColour, "the room's level"});
    entries.push_back({false, data.speakerHelper ? kSpeakerColour : kGainColour,
                       data.speakerHelper ? "speaker level handed to the helper" : "gain the output shows"});
    // The same entry widths as in draw_legend, and again the sum must agree with the advance in
    // the loop below.
    double total = 0;
    for (const Entry &e : entries) total += 34 + text_width(cr, e.label) + 22;
    double x = (kWidth - total) / 2;
    const double y = kHeight - 28;
    for (const Entry &e : entries) {
        set_colour(cr, e.colour);
        if (e.dashed) {
            double dashes[] = {8, 6};
            cairo_set_dash(cr, dashes, 2, 0);
        }
        cairo_set_line_width(cr, 2.5);
        line(cr, x, y - 4, x + 28, y - 4);
        cairo_set_dash(cr, nullptr, 0, 0);
        set_colour(cr, kTextColour);
        text_at(cr, x + 34, y, e.label, 0.0);
        x += 34 + text_width(cr, e.label) + 22;
    }
}

void draw_ring_plot(cairo_t *cr, const RingPlotData &data) {
    const RingFrame f = make_ring_frame(data);
    begin_page(cr, "Hushtone: the level over the ring's time");
    // fitted_subtitle takes a PlotData but reads just these two strings from it, so a nearly empty
    // one is enough.
    PlotData subtitle;
    subtitle.ringtone = data.ringtone;
    subtitle.details = data.details;
    text_at(cr, kWidth / 2, 58, fitted_subtitle(cr, subtitle, kWidth - 40), 0.5);
    draw_ring_panel(cr, f, f.upper, "level", kLevelColour);
    draw_ring_panel(cr, f, f.lower, data.speakerHelper ? "speaker level" : "gain (dB)",
                    data.speakerHelper ? kSpeakerColour : kGainColour);
    set_font(cr, 12);
    set_colour(cr, kTextColour);
    // Steps exactly as draw_ring_panel does, so each number sits under its grid line.
    for (double t = 0; t <= f.seconds + 1e-9; t += f.time.step) {
        text_at(cr, f.px(t), kLowerBottom + 18, number(t, f.time.step), 0.5);
    }
    set_font(cr, 13);
    text_at(cr, (kLeft + kWidth - kRight) / 2, kLowerBottom + 40, "the ring's audio time (s)", 0.5);
    draw_ring_series(cr, data, f);
    draw_ring_legend(cr, data);
}

// Cairo calls this repeatedly with the next piece of the file; `closure` is the string given when
// the stream was set up, and it must outlive the writing.
cairo_status_t append_bytes(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps the first error in the context and ignores later drawing, so this one check at the
// end covers all the calls before it. The context's status is read before it is destroyed. The
// surface stays the caller's to destroy.
bool finish(cairo_t *cr, cairo_surface_t *surface, std::string *error) {
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = std::string("cannot draw the plot: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}

// cairo and fontconfig keep font caches for the life of the process; a
// picture is drawn once or twice per run, so they are let go after each,
// which leaves nothing for a leak checker to find at exit.
void release_font_caches() {
    // Cairo allows this only when none of its objects are left, so it must follow the destruction
    // of the context and surface, and no other drawing may be under way in the process. Fontconfig
    // comes second, because cairo's font data holds fontconfig objects.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace

namespace {

// Draws with `draw` into the bytes of an SVG or a PNG file.
template <typename Draw>
bool render(Draw draw, PlotFormat format, std::string *bytes, std::string *error) {
    // Both formats append to `bytes`, so old content has to go first. After a failure it may hold
    // part of a file, so use it only when the result is true.
    bytes->clear();
    if (format == PlotFormat::kSvg) {
        cairo_surface_t *surface = cairo_svg_surface_create_for_stream(append_bytes, bytes, kWidth, kHeight);
        cairo_t *cr = cairo_create(surface);
        draw(cr);
        bool ok = finish(cr, surface, error);
        cairo_surface_finish(surface);  // writes the rest of the file
        ok = ok && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        release_font_caches();
        return ok;
    }
    cairo_surface_t *surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth), static_cast<int>(kHeight));
    cairo_t *cr = cairo_create(surface);
    draw(cr);
    bool ok = finish(cr, surface, error);
    // Encodes the finished pixels, so the surface must live until this returns, and nothing is
    // encoded after a drawing error.
    if (ok && cairo_surface_write_to_png_stream(surface, append_bytes, bytes) != CAIRO_STATUS_SUCCESS) {
        *error = "cannot encode the plot as PNG";
        ok = false;
    }
    cairo_surface_destroy(surface);
    release_font_caches();
    return ok;
}

}  // namespace

bool render_plot(const PlotData &data, PlotFormat format, std::string *bytes, std::string *error) {
    return render([&](cairo_t *cr) { draw_plot(cr, data); }, format, bytes, error);
}

bool render_ring_plot(const RingPlotData &data, PlotFormat format, std::string *bytes,
                      std::string *error) {
    return render([&](cairo_t *cr) { draw_ring_plot(cr, data); }, format, bytes, error);
}

// Shortens to at most `maxChars` characters, the ellipsis included, though the ellipsis stays even
// for a limit of 0. "/media/tones/bell.ogg" becomes "…/tones/bell.ogg" for 16 and "…ell.ogg" for
// 8.
std::string shorten_path(const std::string &path, size_t maxChars) {
    auto chars = [](const std::string &s) {
        size_t n = 0;
        // Counts UTF-8 characters: continuation bytes have the form 10xxxxxx and are skipped, so
        // an accented letter of two bytes counts once.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    if (chars(path) <= maxChars) return path;
    static const std::string kEllipsis = "\xE2\x80\xA6";  // …
    // Drop whole leading folders while that helps.
    size_t slash = path.find('/');
    while (slash != std::string::npos) {
        std::string rest = path.substr(slash);  // starts with '/'
        // The 1 is for the ellipsis. Trying the slashes from the left keeps as many folders as
        // fit.
        if (chars(rest) + 1 <= maxChars) return kEllipsis + rest;
        slash = path.find('/', slash + 1);
    }
    // Even the name alone is too long: keep its end.
    size_t keep = maxChars > 1 ? maxChars - 1 : 0;
    size_t at = path.size();
    // Walks back by bytes but counts only the first byte of a character, so the cut never falls
    // inside one.
    for (size_t n = 0; at > 0 && n < keep;) {
        --at;
        if ((static_cast<unsigned char>(path[at]) & 0xC0) != 0x80) ++n;
    }
    return kEllipsis + path.substr(at);
}

std::string png_path_for(const std::string &svgPath) {
    const std::string ext = ".svg";
    // The name must be longer than the extension, and the case must match: "loud.svg" gives
    // "loud.png", while ".svg" and "loud.SVG" get ".png" added at the end.
    if (svgPath.size() > ext.size() && svgPath.compare(svgPath.size() - ext.size(), ext.size(), ext) == 0) {
        return svgPath.substr(0, svgPath.size() - ext.size()) + ".png";
    }
    return svgPath + ".png";
}

}  // namespace hushtone_runner
