#include "host/runner/plot.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/runner/png_writer.h"
#include "host/runner/raster_font.h"

namespace hushtone_runner {

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 480;
constexpr int kLeft = 90, kRight = 30, kTop = 70, kBottom = 70;

// Axis ranges and the mapping from data to picture coordinates, shared by
// both renderings so that they look alike.
struct Layout {
    double xMin, xMax, yMin, yMax, yStep;
    int xStep;
    double px(double x) const { return kLeft + (x - xMin) / (xMax - xMin) * (kWidth - kLeft - kRight); }
    double py(double y) const {
        if (isinf(y)) y = y < 0 ? yMin : yMax;
        y = std::max(yMin, std::min(yMax, y));
        return kTop + (yMax - y) / (yMax - yMin) * (kHeight - kTop - kBottom);
    }
};

Layout make_layout(const PlotData &data) {
    Layout l;
    int lo = 50, hi = 20;
    double yLo = data.inputDbfs, yHi = data.inputDbfs;
    for (const PlotPoint &p : data.points) {
        lo = std::min(lo, p.roomLevel);
        hi = std::max(hi, p.roomLevel);
        if (!isinf(p.outputDbfs)) {
            yLo = std::min(yLo, p.outputDbfs);
            yHi = std::max(yHi, p.outputDbfs);
        }
    }
    if (isinf(yLo)) yLo = -60;
    if (isinf(yHi)) yHi = 0;
    if (lo >= hi) {
        lo -= 1;
        hi += 1;
    }
    // A level of room on either side keeps the end points off the frame.
    l.xMin = lo - 1;
    l.xMax = hi + 1;
    l.xStep = (hi - lo) >= 15 ? 5 : ((hi - lo) > 6 ? 2 : 1);
    double span = std::max(6.0, yHi - yLo);
    l.yStep = span > 24 ? 6 : 3;
    l.yMin = floor((yLo - 1.5) / l.yStep) * l.yStep;
    l.yMax = ceil((yHi + 2.0) / l.yStep) * l.yStep;
    return l;
}

std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    snprintf(text, sizeof(text), format, a, b, c, d);
    return text;
}

std::string escape_xml(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

const char *kTitle = "Hushtone: ringtone loudness against room noise";
const char *kXLabel = "room noise level (20 quiet .. 50 loud)";
const char *kYLabel = "loudness, dBFS RMS";
constexpr uint32_t kOutputColour = 0x1F5FBF;
constexpr uint32_t kInputColour = 0x888888;
constexpr uint32_t kFallbackColour = 0xC0392B;
constexpr uint32_t kGridColour = 0xE4E4E4;
constexpr uint32_t kAxisColour = 0x333333;

std::string css(uint32_t rgb) {
    char text[16];
    snprintf(text, sizeof(text), "#%06X", static_cast<unsigned>(rgb));
    return text;
}

// ---- raster drawing ------------------------------------------------------

class Canvas {
public:
    Canvas() {
        image_.width = kWidth;
        image_.height = kHeight;
        image_.palette = {0xFFFFFF, kGridColour, kAxisColour, kOutputColour, kInputColour, kFallbackColour};
        image_.pixels.assign(static_cast<size_t>(kWidth) * kHeight, 0);
    }
    uint8_t colour(uint32_t rgb) const {
        for (size_t i = 0; i < image_.palette.size(); ++i) {
            if (image_.palette[i] == rgb) return static_cast<uint8_t>(i);
        }
        return 2;
    }
    void dot(int x, int y, uint8_t c) {
        if (x >= 0 && y >= 0 && x < kWidth && y < kHeight) image_.pixels[static_cast<size_t>(y) * kWidth + x] = c;
    }
    void square(int x, int y, int size, uint8_t c) {
        for (int dy = 0; dy < size; ++dy)
            for (int dx = 0; dx < size; ++dx) dot(x - size / 2 + dx, y - size / 2 + dy, c);
    }
    void line(double x0, double y0, double x1, double y1, int thickness, uint32_t rgb, int dash = 0) {
        uint8_t c = colour(rgb);
        double length = std::max(fabs(x1 - x0), fabs(y1 - y0));
        int steps = std::max(1, static_cast<int>(ceil(length)));
        for (int i = 0; i <= steps; ++i) {
            if (dash > 0 && (i / dash) % 2 == 1) continue;
            double t = static_cast<double>(i) / steps;
            square(static_cast<int>(lround(x0 + (x1 - x0) * t)), static_cast<int>(lround(y0 + (y1 - y0) * t)),
                   thickness, c);
        }
    }
    // A white box with a frame.
    void box(double x, double y, int w, int h, uint32_t frame) {
        int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        for (int dy = 0; dy <= h; ++dy)
            for (int dx = 0; dx <= w; ++dx) dot(x0 + dx, y0 + dy, 0);
        line(x0, y0, x0 + w, y0, 1, frame);
        line(x0, y0 + h, x0 + w, y0 + h, 1, frame);
        line(x0, y0, x0, y0 + h, 1, frame);
        line(x0 + w, y0, x0 + w, y0 + h, 1, frame);
    }
    void disc(double cx, double cy, int radius, uint32_t rgb) {
        uint8_t c = colour(rgb);
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (dx * dx + dy * dy <= radius * radius)
                    dot(static_cast<int>(lround(cx)) + dx, static_cast<int>(lround(cy)) + dy, c);
    }
    // Text with its left edge at x (or centred on x), its top at y.
    void text(double x, double y, const std::string &s, int scale, uint32_t rgb, bool centred = false,
              bool vertical = false) {
        uint8_t c = colour(rgb);
        int advance = (kGlyphWidth + 1) * scale;
        int total = static_cast<int>(s.size()) * advance;
        int start = static_cast<int>(lround(centred ? (vertical ? y + total / 2.0 : x - total / 2.0)
                                                    : (vertical ? y : x)));
        for (size_t i = 0; i < s.size(); ++i) {
            const uint8_t *rows = glyph_rows(s[i]);
            for (int r = 0; r < kGlyphHeight; ++r)
                for (int col = 0; col < kGlyphWidth; ++col) {
                    if (!(rows[r] & (0x10 >> col))) continue;
                    for (int sy = 0; sy < scale; ++sy)
                        for (int sx = 0; sx < scale; ++sx) {
                            int gx = col * scale + sx, gy = r * scale + sy;
                            if (vertical) {
                                // Rotated a quarter turn anticlockwise, reading upwards.
                                dot(static_cast<int>(x) + gy, start - static_cast<int>(i) * advance - gx, c);
                            } else {
                                dot(start + static_cast<int>(i) * advance + gx, static_cast<int>(y) + gy, c);
                            }
                        }
                }
        }
    }
    const PaletteImage &image() const { return image_; }

private:
    PaletteImage image_;
};

std::string tick_label(double v) { return fmt("%.0f", v); }

}  // namespace

std::string render_svg(const PlotData &data) {
    Layout l = make_layout(data);
    std::string s;
    s += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
             "font-family=\"sans-serif\">\n",
             kWidth, kHeight, kWidth, kHeight);
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += fmt("<text x=\"%.0f\" y=\"30\" font-size=\"20\" text-anchor=\"middle\">", kWidth / 2.0) + kTitle + "</text>\n";
    s += fmt("<text x=\"%.0f\" y=\"52\" font-size=\"13\" fill=\"#555\" text-anchor=\"middle\">", kWidth / 2.0) +
         escape_xml(data.subtitle) + "</text>\n";
    for (double y = l.yMin; y <= l.yMax + 1e-9; y += l.yStep) {
        s += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"", kLeft, l.py(y), kWidth - kRight,
                 l.py(y)) + css(kGridColour) + "\"/>\n";
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" text-anchor=\"end\">", kLeft - 8, l.py(y) + 4) +
             tick_label(y) + "</text>\n";
    }
    for (int x = static_cast<int>(l.xMin); x <= l.xMax; ++x) {
        if (x % l.xStep != 0) continue;
        s += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"", l.px(x), kTop, l.px(x),
                 kHeight - kBottom) + css(kGridColour) + "\"/>\n";
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" text-anchor=\"middle\">%.0f</text>\n", l.px(x),
                 kHeight - kBottom + 20, x);
    }
    s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"", kLeft, kTop,
             kWidth - kLeft - kRight, kHeight - kTop - kBottom) + css(kAxisColour) + "\"/>\n";
    s += fmt("<text x=\"%.0f\" y=\"%.0f\" font-size=\"14\" text-anchor=\"middle\">", (kLeft + kWidth - kRight) / 2.0,
             kHeight - 25) + kXLabel + "</text>\n";
    s += fmt("<text x=\"25\" y=\"%.0f\" font-size=\"14\" text-anchor=\"middle\" transform=\"rotate(-90 25 %.0f)\">",
             (kTop + kHeight - kBottom) / 2.0, (kTop + kHeight - kBottom) / 2.0) + kYLabel + "</text>\n";
    if (!isinf(data.inputDbfs)) {
        s += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-width=\"2\" stroke-dasharray=\"8 6\" "
                 "stroke=\"", l.px(l.xMin), l.py(data.inputDbfs), l.px(l.xMax), l.py(data.inputDbfs)) +
             css(kInputColour) + "\"/>\n";
    }
    std::string points;
    for (const PlotPoint &p : data.points) points += fmt("%.1f,%.1f ", l.px(p.roomLevel), l.py(p.outputDbfs));
    s += "<polyline fill=\"none\" stroke-width=\"3\" stroke=\"" + css(kOutputColour) + "\" points=\"" + points + "\"/>\n";
    for (const PlotPoint &p : data.points) {
        s += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"", l.px(p.roomLevel), l.py(p.outputDbfs)) +
             css(p.fallback ? kFallbackColour : kOutputColour) + "\"><title>" +
             fmt("room level %.0f: ", p.roomLevel) + escape_xml(isinf(p.outputDbfs) ? "-inf" : fmt("%.1f", p.outputDbfs)) +
             " dBFS RMS" + (p.fallback ? " (fallback to level 50)" : "") + "</title></circle>\n";
    }
    double lx = kWidth - kRight - 130, ly = kHeight - kBottom - 46;
    s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"118\" height=\"42\" fill=\"white\" stroke=\"", lx - 8, ly - 12) +
         css(kGridColour) + "\"/>\n";
    s += fmt("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke-width=\"3\" stroke=\"", lx, ly, lx + 30, ly) +
         css(kOutputColour) + "\"/>\n";
    s += fmt("<text x=\"%.0f\" y=\"%.0f\" font-size=\"13\">output</text>\n", lx + 38, ly + 4);
    s += fmt("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke-width=\"2\" stroke-dasharray=\"8 6\" "
             "stroke=\"", lx, ly + 20, lx + 30, ly + 20) + css(kInputColour) + "\"/>\n";
    s += fmt("<text x=\"%.0f\" y=\"%.0f\" font-size=\"13\">input</text>\n", lx + 38, ly + 24);
    s += "</svg>\n";
    return s;
}

std::vector<uint8_t> render_png(const PlotData &data) {
    Layout l = make_layout(data);
    Canvas c;
    c.text(kWidth / 2.0, 18, kTitle, 2, kAxisColour, true);
    c.text(kWidth / 2.0, 44, data.subtitle, 1, kAxisColour, true);
    for (double y = l.yMin; y <= l.yMax + 1e-9; y += l.yStep) {
        c.line(kLeft, l.py(y), kWidth - kRight, l.py(y), 1, kGridColour);
        std::string label = tick_label(y);
        c.text(kLeft - 10 - static_cast<double>(label.size()) * 12, l.py(y) - 7, label, 2, kAxisColour);
    }
    for (int x = static_cast<int>(l.xMin); x <= l.xMax; ++x) {
        if (x % l.xStep != 0) continue;
        c.line(l.px(x), kTop, l.px(x), kHeight - kBottom, 1, kGridColour);
        c.text(l.px(x), kHeight - kBottom + 10, tick_label(x), 2, kAxisColour, true);
    }
    c.line(kLeft, kTop, kWidth - kRight, kTop, 1, kAxisColour);
    c.line(kLeft, kHeight - kBottom, kWidth - kRight, kHeight - kBottom, 1, kAxisColour);
    c.line(kLeft, kTop, kLeft, kHeight - kBottom, 1, kAxisColour);
    c.line(kWidth - kRight, kTop, kWidth - kRight, kHeight - kBottom, 1, kAxisColour);
    c.text((kLeft + kWidth - kRight) / 2.0, kHeight - 30, kXLabel, 2, kAxisColour, true);
    c.text(14, (kTop + kHeight - kBottom) / 2.0, kYLabel, 2, kAxisColour, true, true);
    if (!isinf(data.inputDbfs)) {
        c.line(l.px(l.xMin), l.py(data.inputDbfs), l.px(l.xMax), l.py(data.inputDbfs), 2, kInputColour, 8);
    }
    for (size_t i = 1; i < data.points.size(); ++i) {
        const PlotPoint &a = data.points[i - 1], &b = data.points[i];
        c.line(l.px(a.roomLevel), l.py(a.outputDbfs), l.px(b.roomLevel), l.py(b.outputDbfs), 3, kOutputColour);
    }
    for (const PlotPoint &p : data.points) {
        c.disc(l.px(p.roomLevel), l.py(p.outputDbfs), 5, p.fallback ? kFallbackColour : kOutputColour);
    }
    double lx = kWidth - kRight - 130, ly = kHeight - kBottom - 46;
    c.box(lx - 8, ly - 12, 118, 46, kGridColour);
    c.line(lx, ly, lx + 30, ly, 3, kOutputColour);
    c.text(lx + 38, ly - 7, "output", 2, kAxisColour);
    c.line(lx, ly + 22, lx + 30, ly + 22, 2, kInputColour, 8);
    c.text(lx + 38, ly + 15, "input", 2, kAxisColour);
    return encode_png(c.image());
}

bool write_file_atomically(const std::string &path, const std::string &bytes, std::string *error) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + name + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string png_path_for(const std::string &svgPath) {
    const std::string ext = ".svg";
    if (svgPath.size() > ext.size() && svgPath.compare(svgPath.size() - ext.size(), ext.size(), ext) == 0) {
        return svgPath.substr(0, svgPath.size() - ext.size()) + ".png";
    }
    return svgPath + ".png";
}

}  // namespace hushtone_runner
