// The runner on its defaults and on files of the user's: the ringtone goes
// through the real library against the daemon simulator, and the result's
// loudness follows the room.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/loudness.h"
#include "host/runner/wav_io.h"
#include "tests/runner/runner_process.h"
#include "tests/support/test_env.h"

namespace {

using runner_test::run_runner;
using runner_test::work_folder;

// Runs the runner, expects success and returns the output's loudness.
struct Outcome {
    runner_test::RunnerRun run;
    double outputDbfs = 0;
    size_t frames = 0;
};

Outcome run_and_measure(const hushtone_test::TempDir &dir, std::vector<std::string> args,
                        const std::string &output = "out.wav") {
    args.push_back("--output");
    args.push_back(output);
    Outcome o;
    o.run = run_runner(dir.path(), args);
    hushtone_runner::FloatAudio audio;
    std::string error;
    if (!hushtone_runner::read_audio_file(work_folder(dir.path()) + "/" + output, "output", &audio, &error)) {
        ADD_FAILURE() << error << "\n" << o.run.out << o.run.err;
        return o;
    }
    EXPECT_EQ(audio.rate, 48000);
    EXPECT_EQ(audio.channels, 2);
    o.outputDbfs = hushtone_runner::rms_dbfs(audio.samples);
    o.frames = audio.frames();
    return o;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(EndToEndTest, DefaultsWriteTheResultAndReport) {
    hushtone_test::TempDir dir;
    runner_test::RunnerRun run = run_runner(dir.path(), {});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has(run.out, "level      35 received, raw 3162;")) << run.out;
    EXPECT_TRUE(has(run.out, "path       software gain")) << run.out;
    EXPECT_TRUE(has(run.out, "output     hushtone-out.wav")) << run.out;
    EXPECT_EQ(runner_test::list_folder(work_folder(dir.path())), std::vector<std::string>{"hushtone-out.wav"});
}

struct LevelCase {
    int level;
    const char *reportLine;
};

// The software path scales by the table's entry: the output's loudness
// against the input's is the entry's gain, and louder rooms give more.
TEST(EndToEndTest, LouderRoomGivesLouderRingtone) {
    hushtone_test::TempDir dir;
    const hushtone_runner::GainTable table = hushtone_runner::default_gain_table();
    const LevelCase cases[] = {{20, "level      20 received"}, {35, "level      35 received"},
                               {50, "level      50 received"}};
    double previous = -INFINITY, input = 0;
    for (const LevelCase &c : cases) {
        Outcome o = run_and_measure(dir, {"--room-level", std::to_string(c.level)});
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.out << o.run.err;
        EXPECT_TRUE(has(o.run.out, c.reportLine)) << o.run.out;
        EXPECT_GT(o.outputDbfs, previous + 3.0) << c.level;
        previous = o.outputDbfs;
        if (c.level == 50) input = o.outputDbfs;  // gain 1.0 leaves the ringtone as it was
    }
    Outcome quiet = run_and_measure(dir, {"--room-level", "20"});
    EXPECT_NEAR(quiet.outputDbfs - input, 20 * log10(table.at(20).gain), 0.05);
}

TEST(EndToEndTest, RoomRecordingSetsTheLevel) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // -55 dBFS maps to level 25, -35 dBFS to level 45.
    runner_test::write_test_wav(work + "/quiet.wav", runner_test::noise_at(-55, 44100, 1), 44100, 1);
    runner_test::write_test_wav(work + "/loud.wav", runner_test::noise_at(-35, 2 * 16000, 2), 16000, 2);
    Outcome quiet = run_and_measure(dir, {"--room-noise", "quiet.wav"});
    Outcome loud = run_and_measure(dir, {"--room-noise", "loud.wav"});
    ASSERT_EQ(quiet.run.exitStatus, 0) << quiet.run.err;
    ASSERT_EQ(loud.run.exitStatus, 0) << loud.run.err;
    EXPECT_TRUE(has(quiet.run.out, "level      25 received")) << quiet.run.out;
    EXPECT_TRUE(has(loud.run.out, "level      45 received")) << loud.run.out;
    EXPECT_GT(loud.outputDbfs, quiet.outputDbfs + 6.0);
}

TEST(EndToEndTest, UsersRingtoneAndGainTable) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // Two seconds of a mono 44.1 kHz tone at -12 dBFS RMS (peak 0.355).
    std::vector<short> tone(2 * 44100);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>(lround(11626 * sin(2 * M_PI * 440 * i / 44100.0)));
    runner_test::write_test_wav(work + "/tone.wav", tone, 44100, 1);
    std::string table;
    for (int level = 20; level <= 50; ++level) table += std::to_string(level) + " 0.5 9.7\n";
    std::ofstream(work + "/half.txt") << table;

    Outcome o = run_and_measure(dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--room-level", "40"});
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
    EXPECT_NEAR(static_cast<double>(o.frames), 96000.0, 2.0);
    EXPECT_NEAR(o.outputDbfs, -12.0 - 6.02, 0.1);
    EXPECT_TRUE(has(o.run.out, "gain       0.5000 (-6.0 dB), the table entry for level 40")) << o.run.out;

    // In ringtone mode the speaker helper gets the truncated speaker level
    // and the samples keep their loudness, unless software gain is forced.
    Outcome helper = run_and_measure(
        dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--speaker-helper", "--latency", "40"});
    ASSERT_EQ(helper.run.exitStatus, 0) << helper.run.err;
    EXPECT_TRUE(has(helper.run.out, "path       speaker helper (ringtone mode); the helper was told an audio "
                                    "latency of 40 ms")) << helper.run.out;
    EXPECT_TRUE(has(helper.run.out, "speaker level 9 ")) << helper.run.out;
    EXPECT_NEAR(helper.outputDbfs, -12.0, 0.1);
    Outcome forced = run_and_measure(
        dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--speaker-helper", "--force-software-gain"});
    ASSERT_EQ(forced.run.exitStatus, 0) << forced.run.err;
    EXPECT_TRUE(has(forced.run.out, "path       software gain")) << forced.run.out;
    EXPECT_NEAR(forced.outputDbfs, -12.0 - 6.02, 0.1);
}

// A late answer still arrives within the effect's second: the first buffer
// waits for it and the report shows how long that took.
TEST(EndToEndTest, LateAnswerIsWaitedFor) {
    hushtone_test::TempDir dir;
    Outcome o = run_and_measure(dir, {"--daemon-delay-ms", "300", "--room-level", "45"});
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
    size_t at = o.run.out.find("level      45 received, raw 31623; first buffer done ");
    ASSERT_NE(at, std::string::npos) << o.run.out;
    double ms = atof(o.run.out.c_str() + at + strlen("level      45 received, raw 31623; first buffer done "));
    EXPECT_GE(ms, 250.0) << o.run.out;
}

// Odd buffer sizes: the last buffer is padded, the output keeps the length.
TEST(EndToEndTest, BufferSizeDoesNotChangeTheResult) {
    hushtone_test::TempDir dir;
    Outcome small = run_and_measure(dir, {"--buffer-frames", "97"}, "small.wav");
    Outcome large = run_and_measure(dir, {"--buffer-frames", "4096"}, "large.wav");
    ASSERT_EQ(small.run.exitStatus, 0) << small.run.err;
    ASSERT_EQ(large.run.exitStatus, 0) << large.run.err;
    EXPECT_EQ(small.frames, large.frames);
    EXPECT_DOUBLE_EQ(small.outputDbfs, large.outputDbfs);
}

TEST(EndToEndTest, SweepPrintsTableAndDrawsPlot) {
    hushtone_test::TempDir dir;
    runner_test::RunnerRun run = run_runner(dir.path(), {"--sweep", "20:50:15", "--plot", "sweep.svg"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    // One row per level: room level, raw value, level received.
    EXPECT_TRUE(has(run.out, "        20         100     20 ")) << run.out;
    EXPECT_TRUE(has(run.out, "        35        3162     35 ")) << run.out;
    EXPECT_TRUE(has(run.out, "        50      100000     50 ")) << run.out;
    std::string work = work_folder(dir.path());
    std::ifstream svg(work + "/sweep.svg");
    std::string first, second;
    std::getline(svg, first);
    std::getline(svg, second);
    EXPECT_EQ(first.rfind("<?xml ", 0), 0u) << first;
    EXPECT_EQ(second.rfind("<svg ", 0), 0u) << second;
    std::ifstream png(work + "/sweep.png", std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> files = runner_test::list_folder(work);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"sweep.png", "sweep.svg"}));
}

}  // namespace
