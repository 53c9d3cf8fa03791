/*
 * Tests the sound handling of the runner by calling its functions directly: reading audio files,
 * replacing NaN and infinite samples, converting to 48 kHz 16-bit stereo, writing WAV files and
 * measuring loudness. Input is mostly generated in memory as interleaved samples, while the file
 * tests work in a temporary folder of their own. Conversions are checked by frame count, level and
 * clip count, refusals by their exact message. Failures come back as a false result with the text
 * in an error string, so most assertions print that string. Tables of cases carry most of the edge
 * values, and the tests share no state.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/loudness.h"
#include "host/runner/non_finite.h"
#include "host/runner/output_file.h"
#include "host/runner/resample.h"
#include "host/runner/wav_io.h"
#include "tests/runner/runner_process.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_runner;

// Channels after the first get the sine inverted. A conversion that mixed left and right together
// would cancel them to silence and fail the loudness check, while the RMS over both channels stays
// that of a single sine. A duration of 0 gives no samples and only sets rate and channel count.
FloatAudio sine(int rate, int channels, double hz, double seconds, double amplitude) {
    FloatAudio a;
    a.rate = rate;
    a.channels = channels;
    size_t frames = static_cast<size_t>(rate * seconds);
    for (size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amplitude * sin(2 * M_PI * hz * i / rate));
        for (int c = 0; c < channels; ++c) a.samples.push_back(c == 0 ? v : -v);
    }
    return a;
}

struct ConversionCase {
    const char *name;
    int rate;
    int channels;
};

// GoogleTest finds this overload through the argument's type and prints the case name in its
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.name; }

// Serves only the TEST_P below, whose tests run under the suite name Cases/ConversionTest. The
// plain TEST(ConversionTest, ...) tests form a separate suite and do not use this fixture, which
// is why both can carry the same name.
class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Any taken rate and channel count ends as 48 kHz stereo of the same length
// and loudness.
TEST_P(ConversionTest, KeepsLengthAndLoudness) {
    const ConversionCase &c = GetParam();
    FloatAudio in = sine(c.rate, c.channels, 1000.0, 1.0, 0.5);
    Pcm16Stereo out;
    std::string error;
    ASSERT_TRUE(convert_to_effect_format(in, "t", &out, &error)) << error;
    EXPECT_EQ(out.frames(), 48000u);
    // A 0.5 sine: -9.03 dBFS RMS; the ends of a resampled signal cost a little.
    EXPECT_NEAR(rms_dbfs(out.samples), 20 * log10(0.5 / sqrt(2.0)), 0.1);
    // Mono input has to reach both output channels unchanged and equal. Samples are interleaved,
    // so frame i lies at 2 * i and 2 * i + 1.
    if (c.channels == 1) {
        for (size_t i = 0; i < out.frames(); ++i) ASSERT_EQ(out.samples[2 * i], out.samples[2 * i + 1]) << i;
    }
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores; hence 44k1 and not 44.1k.
INSTANTIATE_TEST_SUITE_P(Cases, ConversionTest,
                         ::testing::Values(ConversionCase{"Mono48k", 48000, 1}, ConversionCase{"Stereo48k", 48000, 2},
                                           ConversionCase{"Mono44k1", 44100, 1},
                                           ConversionCase{"Stereo22k05", 22050, 2},
                                           ConversionCase{"Stereo96k", 96000, 2},
                                           ConversionCase{"Mono8k", 8000, 1}),
                         [](const ::testing::TestParamInfo<ConversionCase> &info) { return info.param.name; });

// A converted ringtone lasts as long as the input, to the nearest frame at
// 48 kHz: one second is 48000 frames at every rate, never one more.
TEST(ConversionTest, LastsAsLongAsTheInput) {
    struct Case {
        int rate;
        int channels;
        size_t frames;
        size_t expected;
    };
    // Expected is frames * 48000 / rate, rounded to the nearest: 7 frames at 22050 Hz give 15.24,
    // so 15, and 5 at 11025 Hz give 21.77, so 22. One frame at 384000 Hz gives 0.125 and still has
    // to yield 1, so a sound that is not empty never becomes empty. 8000 and 384000 Hz are also
    // the two ends of the accepted range.
    const Case cases[] = {
        {8000, 1, 8000, 48000},     {11025, 2, 11025, 48000}, {22050, 1, 22050, 48000}, {44100, 2, 44100, 48000},
        {96000, 2, 96000, 48000},   {32000, 1, 32000, 48000}, {44100, 1, 3, 3},         {44100, 2, 1, 1},
        {22050, 2, 7, 15},          {8000, 1, 1, 6},          {192000, 1, 3, 1},        {384000, 2, 1, 1},
        {44100, 1, 441000, 480000}, {11025, 1, 5, 22},        {48000, 2, 1, 1},         {48000, 1, 12345, 12345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate) + " Hz");
        // The predicted count and the length the conversion really delivers are checked against
        // the same number, so the two cannot drift apart.
        EXPECT_EQ(converted_frames(c.frames, c.rate), c.expected);
        // Zero seconds leave the samples empty; the next line fills in the exact number of frames,
        // which a duration in seconds could miss by rounding.
        FloatAudio in = sine(c.rate, c.channels, 440.0, 0.0, 0.5);
        in.samples.assign(c.frames * static_cast<size_t>(c.channels), 0.25f);
        Pcm16Stereo out;
        std::string error;
        ASSERT_TRUE(convert_to_effect_format(in, "t", &out, &error)) << error;
        EXPECT_EQ(out.frames(), c.expected);
    }
}

TEST(ConversionTest, RefusesMoreThanTwoChannelsAndOddRates) {
    Pcm16Stereo out;
    std::string error;
    // The second argument is the label that opens the message, so the caller decides how the file
    // is named to the user.
    EXPECT_FALSE(convert_to_effect_format(sine(48000, 6, 440, 0.1, 0.5), "ringtone x.wav", &out, &error));
    EXPECT_EQ(error, "ringtone x.wav has 6 channels; only mono and stereo are taken (mix it down to stereo first)");
    EXPECT_FALSE(convert_to_effect_format(sine(4000, 1, 440, 0.1, 0.5), "ringtone x.wav", &out, &error));
    EXPECT_EQ(error, "ringtone x.wav has a sample rate of 4000 Hz; 8000 to 384000 Hz are taken");
}

// A float file may go beyond full scale; what the conversion clips is
// counted in the file's own samples.
TEST(ConversionTest, CountsSamplesBeyondFullScale) {
    struct Case {
        const char *name;
        int channels, rate;
        std::vector<float> samples;
        size_t clipped;
    };
    // Exactly 1.0 and -1.0 are within full scale, and 1.0001 is already beyond. The mono case
    // counts 1 although the sample ends up in both output channels, and a NaN counts as clipped.
    // In the last case 441 frames at 44100 Hz become 480 at 48 kHz, so a count taken after the
    // rate conversion would not be 441.
    const std::vector<Case> cases = {
        {"WithinFullScale", 2, 48000, {1.0f, -1.0f, 0.5f, 0.0f}, 0},
        {"BeyondBothWays", 2, 48000, {1.5f, -2.0f, 0.5f, 1.0001f}, 3},
        {"MonoCountedOnce", 1, 48000, {3.0f, 0.1f}, 1},
        {"NotANumber", 1, 48000, {NAN, 0.1f}, 1},
        {"BeforeRateConversion", 1, 44100, std::vector<float>(441, 1.25f), 441},
    };
    for (const Case &c : cases) {
        FloatAudio in;
        in.channels = c.channels;
        in.rate = c.rate;
        in.samples = c.samples;
        Pcm16Stereo out;
        std::string error;
        // Starts at a value no case expects, so a conversion that leaves the count unset fails
        // even where 0 is wanted.
        size_t clipped = 99;
        ASSERT_TRUE(convert_to_effect_format(in, "t", &out, &error, &clipped)) << c.name << error;
        EXPECT_EQ(clipped, c.clipped) << c.name;
    }
}

TEST(ConversionTest, FullScaleClipsInsteadOfWrapping) {
    // With a scale of 32768, 1.0 lands on 32768, one above what 16 bits hold. It must stop at
    // 32767, as wrapping would turn the loudest positive sample into the most negative one.
    EXPECT_EQ(float_to_pcm16(1.0f), 32767);
    EXPECT_EQ(float_to_pcm16(1.5f), 32767);
    EXPECT_EQ(float_to_pcm16(-1.0f), -32768);
    EXPECT_EQ(float_to_pcm16(-3.0f), -32768);
    EXPECT_EQ(float_to_pcm16(NAN), -32768);
    EXPECT_EQ(float_to_pcm16(0.5f), 16384);
}

// Encoded, written through a temporary file and read back: every sample
// survives, and nothing but the output is left in the folder.
// In a room recording's level, NaN and infinities of either sign count as
// silence; every other sample, beyond full scale included, stays as it is.
TEST(NonFiniteTest, SilencesAndCountsOnlyNanAndInfinity) {
    std::vector<float> samples = {0.5f, NAN, -NAN, INFINITY, -INFINITY, 1.5f, -0.0f, 3.0e38f};
    NonFiniteCount count = silence_non_finite(&samples);
    EXPECT_EQ(count.nan, 2u);
    EXPECT_EQ(count.infinite, 2u);
    // A NaN is unequal even to itself, so one left in the samples would fail this comparison.
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.5f, -0.0f, 3.0e38f}));
    // One kind alone takes the singular or plural of its own count; with both kinds the noun is
    // plural even for one of each.
    struct {
        size_t nan, infinite;
        const char *text;
    } const cases[] = {
        {1, 0, "1 NaN sample"}, {0, 1, "1 infinite sample"}, {3, 0, "3 NaN samples"}, {1, 1, "1 NaN and 1 infinite samples"}};
    for (const auto &c : cases) {
        NonFiniteCount n;
        n.nan = c.nan;
        n.infinite = c.infinite;
        EXPECT_EQ(describe_non_finite(n), c.text);
    }
}

// In a ringtone, each NaN or infinite sample is played as the sample before
// it in its channel, so that the sound goes on without a click; at the very
// start there is none, and the sound starts from silence.
TEST(NonFiniteTest, HoldsTheChannelsPreviousSample) {
    struct Case {
        const char *name;
        int channels;
        std::vector<float> in, out;
        size_t nan, infinite;
    };
    // A run repeats the last good sample throughout: in MonoRun 0.4 fills three places, counted as
    // two NaN and one infinity. In stereo the sample before is two places back: the NaN at index 2
    // takes 0.1 from index 0, the infinity at index 3 takes 0.2 from index 1. A held sample beyond
    // full scale is repeated as it is, not clipped.
    const Case cases[] = {
        {"MonoNan", 1, {-0.246f, NAN, -0.239f}, {-0.246f, -0.246f, -0.239f}, 1, 0},
        {"MonoRun", 1, {0.4f, NAN, -NAN, -INFINITY, 0.1f}, {0.4f, 0.4f, 0.4f, 0.4f, 0.1f}, 2, 1},
        {"StereoKeepsChannelsApart", 2, {0.1f, 0.2f, NAN, INFINITY, 0.5f, 0.6f}, {0.1f, 0.2f, 0.1f, 0.2f, 0.5f, 0.6f},
         1, 1},
        {"FirstFrame", 2, {NAN, 0.2f, 0.3f, NAN}, {0.0f, 0.2f, 0.3f, 0.2f}, 2, 0},
        {"BeyondFullScaleStays", 1, {1.5f, NAN, -3.0e38f}, {1.5f, 1.5f, -3.0e38f}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = c.in;
        NonFiniteCount count = hold_over_non_finite(&samples, c.channels);
        EXPECT_EQ(samples, c.out);
        EXPECT_EQ(count.nan, c.nan);
        EXPECT_EQ(count.infinite, c.infinite);
    }
}

TEST(WavTest, WrittenFileReadsBackExactly) {
    hushtone_test::TempDir dir;
    Pcm16Stereo audio;
    // The two channels follow different ramps, so swapped channels would show. The values stay
    // within 16 bits: the left runs from -16000 to 20963, the right from 0 down to -28971. The
    // largest and smallest possible samples follow as a last frame.
    for (int i = 0; i < 1000; ++i) {
        audio.samples.push_back(static_cast<int16_t>(i * 37 - 16000));
        audio.samples.push_back(static_cast<int16_t>(-i * 29));
    }
    audio.samples.push_back(32767);
    audio.samples.push_back(-32768);
    std::string bytes, error;
    ASSERT_TRUE(encode_wav(audio, &bytes, &error)) << error;
    OutputTarget target;
    ASSERT_TRUE(resolve_output(dir.file("out.wav"), "output", {}, &target, &error)) << error;
    ASSERT_TRUE(write_output(target, bytes, {}, &error)) << error;
    EXPECT_EQ(runner_test::list_folder(dir.path()), std::vector<std::string>{"out.wav"});
    FloatAudio back;
    ASSERT_TRUE(read_audio_file(dir.file("out.wav"), "output", &back, &error)) << error;
    EXPECT_EQ(back.rate, 48000);
    EXPECT_EQ(back.channels, 2);
    ASSERT_EQ(back.samples.size(), audio.samples.size());
    // The file is read as float, so this holds only if float_to_pcm16 exactly undoes the reader's
    // scaling, at both ends of the range too.
    for (size_t i = 0; i < audio.samples.size(); ++i) ASSERT_EQ(float_to_pcm16(back.samples[i]), audio.samples[i]) << i;
}

TEST(WavTest, FailedWriteLeavesNothingAndKeepsTheOldFile) {
    hushtone_test::TempDir dir;
    std::string error;
    OutputTarget target;
    // A missing folder is refused when the target is resolved, before there are any bytes to
    // write.
    EXPECT_FALSE(resolve_output(dir.file("no/such/folder/out.wav"), "output", {}, &target, &error));
    EXPECT_EQ(error, "cannot write " + dir.file("no/such/folder/out.wav") + ": the folder " + dir.file("no/such/folder") +
                         " does not exist");
    // The file is there when the run starts and a folder when it ends: the
    // write is refused and the temporary file goes.
    std::ofstream(dir.file("taken")) << "old";
    ASSERT_TRUE(resolve_output(dir.file("taken"), "output", {}, &target, &error)) << error;
    // The swap must come after resolve_output, which has to see an ordinary file, and before
    // write_output, which then finds a folder under the same name.
    ASSERT_EQ(rename(dir.file("taken").c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    EXPECT_FALSE(write_output(target, "new bytes", {}, &error));
    EXPECT_EQ(error, "cannot write " + dir.file("taken") + ": Is a directory");
    std::vector<std::string> files = runner_test::list_folder(dir.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"moved", "taken"}));
}

struct DamageCase {
    const char *name;
    int format;
    off_t cutTo;    // bytes kept; 0 keeps the whole file
    std::string warning;  // "" for none
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class DamagedFileTest : public ::testing::TestWithParam<DamageCase> {};

// A file cut short is read as far as it goes, and a warning says what was
// promised and what was read.
TEST_P(DamagedFileTest, ReadAsFarAsItGoesWithAWarning) {
    const DamageCase &c = GetParam();
    hushtone_test::TempDir dir;
    std::string path = dir.file("cut");
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = c.format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Three seconds of stereo are 288000 samples, or 576000 bytes at 16 bits.
    std::vector<short> samples = runner_test::noise_at(-20, 3 * 48000 * 2, 5);
    sf_writef_short(file, samples.data(), 3 * 48000);
    // Closing completes the header with the full length. Only then does cutting the file leave a
    // header that promises more than is there.
    sf_close(file);
    if (c.cutTo > 0) {
        ASSERT_EQ(truncate(path.c_str(), c.cutTo), 0);
    }

    FloatAudio audio;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(read_audio_file(path, "ringtone", &audio, &error, &warnings)) << error;
    if (c.warning.empty()) {
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_EQ(audio.frames(), 3u * 48000);
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        // Searching backwards from position 0 tests for a prefix, so a case may give just the
        // start of its warning.
        EXPECT_EQ(warnings[0].rfind("ringtone " + path + c.warning, 0), 0u) << warnings[0];
        EXPECT_LT(audio.frames(), 3u * 48000);
    }
}

// In WavCut, 10000 bytes less a 44-byte header leave 9956; at 4 bytes a frame that is 2489 frames,
// or 0.05 s. The FLAC warning speaks of seconds where the WAV and AIFF ones speak of bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values(
        DamageCase{"WholeWav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, ""},
        DamageCase{"WavCut", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10000,
                   " is cut short: its header promises 576000 bytes of sound, the file holds 9956; playing the "
                   "0.05 s that were read"},
        DamageCase{"FloatWavCut", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100000, " is cut short: its header promises"},
        DamageCase{"AiffCut", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 20000, " is cut short: its header promises"},
        DamageCase{"WholeAiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 0, ""},
        DamageCase{"FlacCut", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 100000,
                   " is damaged: its header promises 3.00 s, only "},
        DamageCase{"WholeFlac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, ""}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

TEST(WavTest, UnreadableFilesAreRefusedByName) {
    hushtone_test::TempDir dir;
    FloatAudio audio;
    std::string error;
    struct Case {
        std::string path;
        std::string error;
    };
    // A valid header with no frames after it: the file opens, and is refused for being empty.
    runner_test::write_test_wav(dir.file("empty.wav"), {}, 48000, 2);
    FILE *text = fopen(dir.file("text.wav").c_str(), "w");
    fputs("this is not a sound\n", text);
    fclose(text);
    const Case cases[] = {
        {dir.file("missing.wav"), "cannot open ringtone " + dir.file("missing.wav") + ": No such file or directory"},
        {dir.path(), "cannot read ringtone " + dir.path() + ": it is a folder"},
        {dir.file("text.wav"), "cannot read ringtone " + dir.file("text.wav") + ": Format not recognised."},
        {dir.file("empty.wav"), "ringtone " + dir.file("empty.wav") + " holds no audio"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(read_audio_file(c.path, "ringtone", &audio, &error)) << c.path;
        EXPECT_EQ(error, c.error);
    }
}

TEST(LoudnessTest, MeasuresAgainstFullScale) {
    EXPECT_DOUBLE_EQ(rms_dbfs(std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}), 0.0);
    EXPECT_NEAR(rms_dbfs(std::vector<float>{0.5f, -0.5f}), -6.02, 0.01);
    // Silence and an empty vector must both give an infinity. A NaN, as from dividing zero by zero
    // samples, would not pass isinf.
    EXPECT_TRUE(std::isinf(rms_dbfs(std::vector<int16_t>(100, 0))));
    EXPECT_TRUE(std::isinf(rms_dbfs(std::vector<int16_t>{})));
    EXPECT_NEAR(rms_dbfs(std::vector<int16_t>{16384, -16384}), -6.02, 0.01);
}

// Scaling by 32767 keeps an amplitude of 1.0 within 16 bits. Both channels carry the same sample,
// as the calibration below needs.
std::vector<int16_t> stereo_sine(double amplitude, double seconds) {
    std::vector<int16_t> s;
    for (int i = 0; i < static_cast<int>(48000 * seconds); ++i) {
        int16_t v = static_cast<int16_t>(lround(amplitude * 32767 * sin(2 * M_PI * 997 * i / 48000.0)));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// EBU R128 calibration: a 997 Hz sine at full scale in both channels reads
// 0 LUFS, and a gain moves it by the same number of dB.
TEST(LoudnessTest, ProgrammeLoudnessInLufs) {
    // A full-scale sine has a mean square of -3.01 dB; the two channels' powers add up, which
    // brings the sum to 0.
    EXPECT_NEAR(integrated_lufs(stereo_sine(1.0, 3)), 0.0, 0.05);
    EXPECT_NEAR(integrated_lufs(stereo_sine(0.1, 3)), -20.0, 0.05);
    EXPECT_NEAR(integrated_lufs(stereo_sine(0.5, 3)) - integrated_lufs(stereo_sine(1.0, 3)), -6.02, 0.05);
    EXPECT_TRUE(std::isinf(integrated_lufs(std::vector<int16_t>(2 * 48000, 0))));  // silence
    EXPECT_TRUE(std::isinf(integrated_lufs(stereo_sine(1.0, 0.3))));             // under one 0.4 s block
    EXPECT_TRUE(std::isinf(integrated_lufs({})));
}

TEST(LoudnessTest, RoomLevelsMapToRawValuesAndBack) {
    for (int level = kMinLevel; level <= kMaxLevel; ++level) EXPECT_EQ(level_for_raw(raw_for_level(level)), level) << level;
    // These values fit 10^(level / 10) rounded to a whole number: 10^3.7 is 5011.87, giving 5012.
    EXPECT_EQ(raw_for_level(20), 100u);
    EXPECT_EQ(raw_for_level(37), 5012u);
    EXPECT_EQ(raw_for_level(50), 100000u);
}

TEST(LoudnessTest, LouderRecordingsGiveHigherLevels) {
    struct Case {
        double dbfs;
        int level;
    };
    // One level per dB, -60 dBFS at level 20, clamped to the range.
    const Case cases[] = {{-INFINITY, kMinLevel},         {-90, clamp_noise_level(-10)}, {-60, clamp_noise_level(20)},
                          {-55, clamp_noise_level(25)},   {-45, clamp_noise_level(35)},  {-35, clamp_noise_level(45)},
                          {-30, clamp_noise_level(50)},   {-10, clamp_noise_level(70)},  {0, kMaxLevel}};
    // The cases run from quiet to loud, which the comparison with the previous level depends on; a
    // new case has to go in at its place.
    int previous = 0;
    for (const Case &c : cases) {
        uint32_t raw = raw_for_noise_dbfs(c.dbfs);
        EXPECT_GE(raw, 1u);
        EXPECT_LE(raw, kMaxRaw);
        EXPECT_EQ(level_for_raw(raw), c.level) << c.dbfs;
        EXPECT_GE(level_for_raw(raw), previous);
        previous = level_for_raw(raw);
    }
    EXPECT_EQ(raw_for_noise_dbfs(10), kMaxRaw);  // louder than the daemon can report
}

}  // namespace
