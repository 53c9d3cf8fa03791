// The runner's driving of an effect library, in this process: which sample
// format it offers and takes (float first, 16-bit when float is refused, or
// the one format asked for), and the conversion of each buffer to float and
// back as the audio server makes it. No daemon listens: the effect plays at
// its default level 50, whose gain the table below sets to 0.5.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/runner/effect_host.h"
#include "host/runner/server_conversion.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/support/test_env.h"

namespace {

using hushtone_runner::SampleFormatChoice;

const hushtone_runner::LoadedLibrary &Library(const char *path) {
    // Loaded once per process and never unloaded, as the runner does.
    static std::vector<std::pair<std::string, hushtone_runner::LoadedLibrary>> loaded;
    for (const auto &entry : loaded) {
        if (entry.first == path) return entry.second;
    }
    hushtone_runner::LoadedLibrary library;
    std::string error;
    EXPECT_TRUE(hushtone_runner::load_effect_library(path, &library, &error)) << error;
    loaded.emplace_back(path, library);
    return loaded.back().second;
}

hushtone_runner::EffectSettings Settings(SampleFormatChoice format) {
    hushtone_runner::EffectSettings settings;
    for (hushtone_runner::GainEntry &entry : settings.gainTable.entries) entry = {0.5f, 3.0f};
    settings.bufferFrames = 4;
    settings.sampleFormat = format;
    return settings;
}

// 10 frames: buffers of 4, the last one padded.
hushtone_runner::Pcm16Stereo Ringtone() {
    hushtone_runner::Pcm16Stereo ring;
    for (int i = 0; i < 20; ++i) ring.samples.push_back(static_cast<int16_t>(i % 2 ? -1003 - 2 * i : 1003 + 2 * i));
    return ring;
}

struct FormatCase {
    const char *name;
    const char *library;
    SampleFormatChoice choice;
    bool ok;
    uint8_t format;        // what the effect was configured with
    int32_t floatRefusal;  // the status of a float offer refused first
    const char *error;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class EffectHostFormatTest : public ::testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override { connect_redirect_set_path(dir_.file("nobody-listens").c_str()); }
    hushtone_test::TempDir dir_;
};

TEST_P(EffectHostFormatTest, OffersAndTakesTheFormat) {
    const FormatCase &c = GetParam();
    const hushtone_runner::LoadedLibrary &library = Library(c.library);
    ASSERT_NE(library.record, nullptr);
    hushtone_runner::Pcm16Stereo output;
    hushtone_runner::ProcessStats stats;
    std::string dump, error;
    const bool ok = hushtone_runner::run_effect(library, Settings(c.choice), Ringtone(), &output, &stats,
                                                &dump, &error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!c.ok) {
        EXPECT_EQ(error, c.error);
        return;
    }
    EXPECT_EQ(stats.sampleFormat, c.format);
    EXPECT_EQ(stats.floatRefusal, c.floatRefusal);
    EXPECT_EQ(stats.buffers, 3u);
    const hushtone_runner::Pcm16Stereo ring = Ringtone();
    ASSERT_EQ(output.samples.size(), ring.samples.size());
    const bool fake = std::string(c.library) != HUSHTONE_LIBRARY_PATH;
    for (size_t i = 0; i < ring.samples.size(); ++i) {
        // The samples are odd: half of one lies between two whole numbers.
        // In 16 bits the effect truncates toward zero; in float the server's
        // conversion back rounds to the nearest, ties to even.
        const int16_t s = ring.samples[i];
        int16_t expected = static_cast<int16_t>(s / 2);
        if (c.format == AUDIO_FORMAT_PCM_FLOAT) expected = hushtone_runner::server_pcm16_from_float(s / 65536.0f);
        if (fake) expected = s;  // the fake applies no gain
        EXPECT_EQ(output.samples[i], expected) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, EffectHostFormatTest,
    ::testing::Values(
        FormatCase{"AutoTakesFloat", HUSHTONE_LIBRARY_PATH, SampleFormatChoice::kAuto, true,
                   AUDIO_FORMAT_PCM_FLOAT, 0, ""},
        FormatCase{"Pcm16AsAsked", HUSHTONE_LIBRARY_PATH, SampleFormatChoice::kS16, true,
                   AUDIO_FORMAT_PCM_16_BIT, 0, ""},
        FormatCase{"FloatAsAsked", HUSHTONE_LIBRARY_PATH, SampleFormatChoice::kFloat, true,
                   AUDIO_FORMAT_PCM_FLOAT, 0, ""},
        FormatCase{"AutoFallsBackTo16Bit", FAKE_PCM16_PATH, SampleFormatChoice::kAuto, true,
                   AUDIO_FORMAT_PCM_16_BIT, -22, ""},
        FormatCase{"Pcm16OnlyEffectAsked16Bit", FAKE_PCM16_PATH, SampleFormatChoice::kS16, true,
                   AUDIO_FORMAT_PCM_16_BIT, 0, ""},
        FormatCase{"FloatRefused", FAKE_PCM16_PATH, SampleFormatChoice::kFloat, false, 0, 0,
                   "the effect refused 48 kHz stereo float samples (status -22)"}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

// The server's conversions: 16-bit to float exactly, float to 16-bit scaled,
// rounded to the nearest, ties to even, and clamped; NaN at full scale of its
// sign.
TEST(ServerConversionTest, RoundsClampsAndComesBack) {
    for (int s = -32768; s <= 32767; ++s) {
        const int16_t sample = static_cast<int16_t>(s);
        ASSERT_EQ(hushtone_runner::server_pcm16_from_float(hushtone_runner::server_float_from_pcm16(sample)), sample);
    }
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{0.5f / 32768, 0},   {1.5f / 32768, 2},    {2.5f / 32768, 2},    {-0.5f / 32768, 0},
                 {-1.5f / 32768, -2}, {0.49f / 32768, 0},   {0.51f / 32768, 1},   {1.0f, 32767},
                 {1.8f, 32767},       {-1.0f, -32768},      {-1.8f, -32768},      {1e30f, 32767},
                 {-1e30f, -32768},    {__builtin_inff(), 32767}, {-__builtin_inff(), -32768},
                 {127.0f, 32767},     {-127.0f, -32768},    {-383.9f, -32768},    {-384.0f, -32768},
                 {-1000.0f, -32768},  {-0.0f, 0},           {1e-30f, 0},          {-1e-30f, 0},
                 {32766.5f / 32768, 32766}, {32767.4f / 32768, 32767}, {-32767.5f / 32768, -32768},
                 {__builtin_nanf(""), 32767}, {-__builtin_nanf(""), -32768}};
    for (const Case &c : cases) EXPECT_EQ(hushtone_runner::server_pcm16_from_float(c.in), c.out) << c.in;
}

}  // namespace
