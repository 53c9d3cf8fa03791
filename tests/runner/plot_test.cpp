// The sweep's picture, looked at through its pixels: the series that the
// path calls for is drawn, fallback points are drawn in their own colour,
// and long paths are shortened to fit.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include <cairo.h>

#include "host/runner/gain_table.h"
#include "host/runner/plot.h"

namespace {

using hushtone_runner::PlotData;
using hushtone_runner::PlotFormat;
using hushtone_runner::PlotPoint;
using hushtone_runner::render_plot;
using hushtone_runner::shorten_path;

// A read cursor over a PNG held in memory. The string is borrowed, so it must outlive the
// decoding; at is the offset of the next unread byte and stays at or below the size, because
// read_png checks before it advances.
struct PngReader {
    const std::string *bytes;
    size_t at;
};

// Cairo calls this repeatedly while decoding, with the reader as closure. Each call delivers
// exactly length bytes or fails, so a truncated PNG becomes an error surface instead of a read
// past the string's end. Comparing the remainder with length avoids a sum that could overflow.
cairo_status_t read_png(void *closure, unsigned char *data, unsigned int length) {
    PngReader *r = static_cast<PngReader *>(closure);
    if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    memcpy(data, r->bytes->data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Pixels of exactly this colour in a PNG.
int count_colour(const std::string &png, uint32_t rgb, int *width, int *height) {
    PngReader reader = {&png, 0};
    cairo_surface_t *image = cairo_image_surface_create_from_png_stream(read_png, &reader);
    // Cairo reports a failed decode through the surface's status, not a null pointer, and even an
    // error surface has to be destroyed. The -1 leaves width and height untouched: callers start
    // them at 0, so their size checks fail too.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return -1;
    }
    *width = cairo_image_surface_get_width(image);
    *height = cairo_image_surface_get_height(image);
    // Rows are stride bytes apart, which may exceed width * 4, so each row's address is computed
    // from the stride.
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char *data = cairo_image_surface_get_data(image);
    int count = 0;
    for (int y = 0; y < *height; ++y) {
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + y * stride);
        // The mask drops the top byte, which holds alpha or is unused: 0xFFC0392B counts as
        // 0xC0392B. Blended edge pixels differ from the pure colour and are not counted.
        for (int x = 0; x < *width; ++x) count += (row[x] & 0xFFFFFF) == rgb;
    }
    // The pixel data belongs to the surface, so it may be released only after the counting loop.
    cairo_surface_destroy(image);
    return count;
}

PlotData sweep(bool helper, bool withFallback) {
    PlotData data;
    data.ringtone = "built-in two-tone melody";
    data.details = helper ? ", speaker helper path" : ", software gain";
    data.loudnessUnit = "LUFS";
    data.inputLoudness = -10.2;
    data.speakerHelper = helper;
    for (int level = hushtone_runner::kMinLevel; level <= hushtone_runner::kMaxLevel; level += 5) {
        // Level 35 gives -12.0 + 0.4 * 15 = -6 dB, so the software path's loudness is -10.2 - 6 =
        // -16.2. With the helper the loudness stays at -10.2, though the gain is still filled in.
        double gainDb = -12.0 + 0.4 * (level - 20);
        // The fallback point exists only if steps of 5 from kMinLevel land on 35; otherwise the
        // WithFallback case has nothing red to find.
        bool fallback = withFallback && level == 35;
        data.points.push_back(PlotPoint{level, helper ? -10.2 : -10.2 + gainDb, gainDb, 1.0 + (level - 20) / 2.0,
                                        fallback});
    }
    return data;
}

// These must equal the drawn colours exactly. After a colour change in the plot, checks that
// expect a series fail, while checks that expect its absence would pass without testing anything.
constexpr uint32_t kFallbackRed = 0xC0392B;
constexpr uint32_t kGainOrange = 0xD97A00;
constexpr uint32_t kSpeakerGreen = 0x1E8C4E;

// The first two flags are fed to sweep(), the last three say which colours must then appear. The
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct PictureCase {
    const char *name;
    bool helper, fallback;
    bool gainDrawn, speakerDrawn, fallbackDrawn;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PictureCase.
void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.name; }

class PictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTest, DrawsWhatThePathCallsFor) {
    const PictureCase &c = GetParam();
    std::string png, svg, error;
    ASSERT_TRUE(render_plot(sweep(c.helper, c.fallback), PlotFormat::kPng, &png, &error)) << error;
    ASSERT_TRUE(render_plot(sweep(c.helper, c.fallback), PlotFormat::kSvg, &svg, &error)) << error;
    int width = 0, height = 0;
    // Comparing "more than zero pixels" with the flag checks presence and absence alike.
    EXPECT_EQ(count_colour(png, kGainOrange, &width, &height) > 0, c.gainDrawn);
    EXPECT_EQ(width, 880);
    EXPECT_EQ(height, 620);
    EXPECT_EQ(count_colour(png, kSpeakerGreen, &width, &height) > 0, c.speakerDrawn);
    EXPECT_EQ(count_colour(png, kFallbackRed, &width, &height) > 0, c.fallbackDrawn);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg "), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// The fallback case expects orange as well as red: marking one point must not remove the gain
// series.
INSTANTIATE_TEST_SUITE_P(Cases, PictureTest,
                         ::testing::Values(PictureCase{"SoftwareGain", false, false, true, false, false},
                                           PictureCase{"SpeakerHelper", true, false, false, true, false},
                                           PictureCase{"WithFallback", false, true, true, false, true}),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

// ---- one ring over its time ---------------------------------------------------

using hushtone_runner::RingPlotData;
using hushtone_runner::render_ring_plot;

constexpr uint32_t kLevelBlue = 0x1F5FBF;
constexpr uint32_t kRoomPurple = 0x8E44AD;

// 20 s of 10 ms buffers: levels 30, 45 from 8 s, 25 from 16 s, a ramp of
// half a second at each change, silent stretches where no gain shows.
RingPlotData ring(bool helper, bool room) {
    RingPlotData data;
    data.ringtone = "built-in two-tone melody, 5.70 s, repeated";
    data.details = ", following the room every 2000 ms";
    data.bufferSeconds = 0.01;
    data.speakerHelper = helper;
    for (int b = 0; b < 2000; ++b) {
        const int level = b < 800 ? 30 : b < 1600 ? 45 : 25;
        data.levels.push_back(level);
        const double db = -12.0 + 0.4 * (level - 20);
        // NAN stands for no gain to show: every buffer with the helper, otherwise buffers 81 to 99
        // of each hundred, the last 0.19 s of each second. Elsewhere level 30 gives -8 dB, 45
        // gives -2 dB and 25 gives -10 dB.
        data.gainsDb.push_back(helper || b % 100 > 80 ? NAN : static_cast<float>(db));
        // Integer division: levels 30, 45 and 25 become 10, 15 and 8. The software path has no
        // speaker level and stores -1.
        data.speakerLevels.push_back(helper ? level / 3 : -1);
    }
    // Pairs of seconds and room level. The drop to 25 comes at 15 s, one second before the ring's
    // own level follows at buffer 1600.
    if (room) data.room = {{0.0, 30}, {8.0, 45}, {15.0, 25}};
    return data;
}

// No expected colours are listed; the test derives them from the two flags.
struct RingPictureCase {
    const char *name;
    bool helper, room;
};

void PrintTo(const RingPictureCase &c, std::ostream *os) { *os << c.name; }

class RingPictureTest : public ::testing::TestWithParam<RingPictureCase> {};

TEST_P(RingPictureTest, DrawsTheLevelTheRoomAndTheGain) {
    const RingPictureCase &c = GetParam();
    std::string png, svg, error;
    ASSERT_TRUE(render_ring_plot(ring(c.helper, c.room), PlotFormat::kPng, &png, &error)) << error;
    ASSERT_TRUE(render_ring_plot(ring(c.helper, c.room), PlotFormat::kSvg, &svg, &error)) << error;
    int width = 0, height = 0;
    EXPECT_GT(count_colour(png, kLevelBlue, &width, &height), 0);
    EXPECT_EQ(width, 880);
    EXPECT_EQ(height, 620);
    // With the helper all gains are NAN, so any orange pixel would mean that missing values were
    // drawn.
    EXPECT_EQ(count_colour(png, kGainOrange, &width, &height) > 0, !c.helper);
    EXPECT_EQ(count_colour(png, kSpeakerGreen, &width, &height) > 0, c.helper);
    EXPECT_EQ(count_colour(png, kRoomPurple, &width, &height) > 0, c.room);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingPictureTest,
                         ::testing::Values(RingPictureCase{"SoftwareGain", false, true},
                                           RingPictureCase{"SpeakerHelper", true, true},
                                           RingPictureCase{"RoomUnknown", false, false}),
                         [](const ::testing::TestParamInfo<RingPictureCase> &info) { return info.param.name; });

// A ring with no buffer, or with no gain to show anywhere, still draws.
TEST(RingPictureTest, EmptyAndSilentRingsDraw) {
    RingPlotData empty;
    RingPlotData silent = ring(false, false);
    // Levels stay in place and only the gains go, which leaves the gain curve without one finite
    // value to scale by.
    for (float &db : silent.gainsDb) db = NAN;
    for (const RingPlotData *data : {&empty, &silent}) {
        std::string png, error;
        EXPECT_TRUE(render_ring_plot(*data, PlotFormat::kPng, &png, &error)) << error;
        EXPECT_FALSE(png.empty());
    }
}

TEST(PlotTest, LongPathsAreShortenedFromTheFront) {
    struct Case {
        std::string path;
        size_t maxChars;
        std::string shortened;
    };
    // The ellipsis is three bytes but one character, and it counts towards the limit. With 20,
    // "/sounds/ring.wav" plus the ellipsis makes 17, while adding "/someone" would make 25. With
    // 10, even the file name is too long, so its last 9 characters are kept. The accented case
    // fits its limit of 19 exactly, although it takes 22 bytes.
    const Case cases[] = {
        {"ring.wav", 20, "ring.wav"},
        {"/home/someone/sounds/ring.wav", 40, "/home/someone/sounds/ring.wav"},
        {"/home/someone/sounds/ring.wav", 20, "\xE2\x80\xA6/sounds/ring.wav"},
        {"/home/someone/sounds/ring.wav", 12, "\xE2\x80\xA6/ring.wav"},
        {"/a/very-long-file-name.wav", 10, "\xE2\x80\xA6-name.wav"},
        // Characters, not bytes, are counted.
        {"/m\xC3\xBAsica/canci\xC3\xB3n-larga.wav", 19, "\xE2\x80\xA6/canci\xC3\xB3n-larga.wav"},
    };
    for (const Case &c : cases) EXPECT_EQ(shorten_path(c.path, c.maxChars), c.shortened) << c.path;
}

}  // namespace
