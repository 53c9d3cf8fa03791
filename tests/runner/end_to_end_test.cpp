// The runner on its defaults and on files of the user's: the ringtone goes
// through the real library against the daemon simulator, and the result's
// loudness follows the room.
#include <gtest/gtest.h>
#include <math.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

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
    // Stays 0 when the output could not be read; run_and_measure has then already marked the test
    // as failed.
    double outputDbfs = 0;
    size_t frames = 0;
};

// Does not check the exit status; callers do that through o.run. The output is measured before
// returning, so a caller may use the same folder and file name again for its next run. The
// arguments are taken by value because --output is appended to them.
Outcome run_and_measure(const hushtone_test::TempDir &dir, std::vector<std::string> args,
                        const std::string &output = "out.wav") {
    args.push_back("--output");
    args.push_back(output);
    Outcome o;
    o.run = run_runner(dir.path(), args);
    hushtone_runner::FloatAudio audio;
    std::string error;
    // The runner resolves a relative output name in its work folder, not in the folder passed in.
    if (!hushtone_runner::read_audio_file(work_folder(dir.path()) + "/" + output, "output", &audio, &error)) {
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns an Outcome. ADD_FAILURE records the failure and the partial result is returned
        // by hand.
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
    EXPECT_TRUE(has(run.out, "samples    32-bit float (offered first, as the audio server does)\n")) << run.out;
    EXPECT_TRUE(has(run.out, "level      35 received, raw 3162;")) << run.out;
    EXPECT_TRUE(has(run.out, "path       software gain")) << run.out;
    EXPECT_TRUE(has(run.out, "output     hushtone-out.wav")) << run.out;
    EXPECT_EQ(runner_test::list_folder(work_folder(dir.path())), std::vector<std::string>{"hushtone-out.wav"});
    EXPECT_FALSE(has(run.out, "effect dump")) << "only with --dump";
}

// --dump: the report ends with the effect's own account of its state after
// the last buffer, for each way a run can leave it.
struct DumpCase {
    const char *name;
    std::vector<std::string> args;
    // 3 when the level had to fall back to its default; --accept-fallback turns the same situation
    // into 0.
    int exitStatus;
    // Lines of the dump, each as it starts (a line ending in '\n' is whole).
    std::vector<std::string> lines;
};

TEST(EndToEndTest, DumpShowsWhatTheEffectHolds) {
    hushtone_test::TempDir dir;
    const std::string speaker = std::to_string(
        static_cast<int>(hushtone_runner::default_gain_table().at(35).speakerLevel));
    // The built-in table's gain at the level the effect falls back to, as
    // the dump prints it.
    char fallbackGain[32];
    snprintf(fallbackGain, sizeof(fallbackGain), "%g",
             static_cast<double>(hushtone_runner::default_gain_table().at(HUSHTONE_DEFAULT_LEVEL).gain));
    const std::string nobody = dir.file("nobody.sock");
    ASSERT_TRUE(hushtone_test::MakeStaleSocket(nobody));
    const DumpCase cases[] = {
        {"Delivered", {}, 0,
         {"state: active\n", "sample format: 32-bit float\n", "level: 35 (delivered)\n",
          "last buffer level: 35\n", "last buffer path: software gain 0.5\n", "force software gain: no\n",
          "audio latency: 0\n", "work buffer frames: none\n", "connected: yes\n", "errors: 0\n",
          "requests sent: 1\n", "replies received: 1\n", "last request: answered after "}},
        {"SpeakerHelper", {"--speaker-helper", "--latency", "40", "--buffer-frames", "97"}, 0,
         {"last buffer path: speaker helper level " + speaker + "\n", "audio latency: 40\n",
          "work buffer frames: none\n"}},
        {"ForcedSoftwareGain", {"--speaker-helper", "--force-software-gain"}, 0,
         {"last buffer path: software gain 0.5\n", "force software gain: yes\n"}},
        // The report and its dump are printed before the run gives up.
        {"FailedAnswer", {"--daemon-fault", "status=1"}, 3,
         {"level: 50 (default after a failure)\n", "last buffer path: software gain " + std::string(fallbackGain) + "\n",
          "errors: 1\n",
          "replies received: 1\n"}},
        {"NoDaemon", {"--daemon-socket", nobody, "--accept-fallback"}, 0,
         {"level: 50 (default after a failure)\n", "connected: no\n", "requests sent: 0\n",
          "last request: none\n"}},
        {"WaitRanOut", {"--daemon-fault", "no-answer", "--accept-fallback"}, 0,
         {"level: 50 (default after the one-second wait)\n", "requests sent: 1\n", "replies received: 0\n",
          "last request: no reply after "}},
    };
    const std::string heading = "effect dump (EFFECT_CMD_DUMP after the last buffer):\n  Hushtone instance 0x";
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dump", "--output", std::string(c.name) + ".wav"});
        runner_test::RunnerRun run = run_runner(dir.path(), args);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
        size_t at = run.out.find(heading);
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string dump = run.out.substr(at);
        EXPECT_TRUE(has(dump, "\n  DSP link\n")) << dump;
        for (const std::string &line : c.lines) EXPECT_TRUE(has(dump, "\n    " + line)) << line << "\n" << dump;
    }
}

// The software path scales by the table's entry: the output's loudness
// against the input's is the entry's gain, and louder rooms give more.
TEST(EndToEndTest, LouderRoomGivesLouderRingtone) {
    hushtone_test::TempDir dir;
    const hushtone_runner::GainTable table = hushtone_runner::default_gain_table();
    const int lowest = hushtone_runner::kMinLevel, highest = hushtone_runner::kMaxLevel;
    // Lowest, middle and highest, in rising order, because each result is compared with the one
    // before and the last one serves as the reference.
    const int levels[] = {lowest, (lowest + highest) / 2, highest};
    // Minus infinity lets the first level pass the comparison, since there is no quieter run to
    // measure against.
    double previous = -INFINITY, input = 0;
    for (int level : levels) {
        char reportLine[64];
        // The report pads the level to eight columns; for 35 this gives "level", six spaces and
        // "35 received".
        snprintf(reportLine, sizeof(reportLine), "level%8d received", level);
        Outcome o = run_and_measure(dir, {"--room-level", std::to_string(level)});
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.out << o.run.err;
        EXPECT_TRUE(has(o.run.out, reportLine)) << o.run.out;
        // Asks for more than 3 dB per step, so a difference from rounding alone is not enough.
        EXPECT_GT(o.outputDbfs, previous + 3.0) << level;
        previous = o.outputDbfs;
        if (level == highest) input = o.outputDbfs;  // gain 1.0 leaves the ringtone as it was
    }
    // The reference is known only after the loudest run, so the lowest level is run once more to
    // compare the two. The expected distance is the gain in dB; a gain of 0.5, for example, would
    // be -6.02.
    Outcome quiet = run_and_measure(dir, {"--room-level", std::to_string(lowest)});
    EXPECT_NEAR(quiet.outputDbfs - input, 20 * log10(table.at(lowest).gain), 0.05);
}

TEST(EndToEndTest, RoomRecordingSetsTheLevel) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    // The work folder has to exist before the runner starts, as the input files go into it. mkdir
    // also fails if the folder is already there, so this shows that the test starts from an empty
    // one.
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // -55 dBFS maps to level 25, -35 dBFS to level 45.
    runner_test::write_test_wav(work + "/quiet.wav", runner_test::noise_at(-55, 44100, 1), 44100, 1);
    // Counts are in samples: 2 * 16000 in stereo at 16 kHz is one second, the same length as the
    // mono recording above. The two differ in rate and channel count as well, neither of which may
    // disturb the level.
    runner_test::write_test_wav(work + "/loud.wav", runner_test::noise_at(-35, 2 * 16000, 2), 16000, 2);
    Outcome quiet = run_and_measure(dir, {"--room-noise", "quiet.wav"});
    Outcome loud = run_and_measure(dir, {"--room-noise", "loud.wav"});
    ASSERT_EQ(quiet.run.exitStatus, 0) << quiet.run.err;
    ASSERT_EQ(loud.run.exitStatus, 0) << loud.run.err;
    EXPECT_TRUE(has(quiet.run.out, "level      25 received")) << quiet.run.out;
    EXPECT_TRUE(has(loud.run.out, "level      45 received")) << loud.run.out;
    // The level must reach the sound too: the ringtone in the loud room has to come out more than
    // 6 dB above the one in the quiet room.
    EXPECT_GT(loud.outputDbfs, quiet.outputDbfs + 6.0);
}

// A level needs some time of the room: a recording of a few samples is
// used, but named in a warning.
TEST(EndToEndTest, VeryShortRoomRecordingIsWarnedAbout) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    struct Case {
        size_t frames;
        const char *warning;  // empty: none
    };
    const Case cases[] = {
        {1, "hushtone: warning: room recording room.wav lasts only 0.02 ms (1 frame); a level measured over less "
            "than 0.1 s says little about a room's noise\n"},
        {480, "hushtone: warning: room recording room.wav lasts only 10.00 ms (480 frames); a level measured over "
              "less than 0.1 s says little about a room's noise\n"},
        {4800, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        runner_test::write_test_wav(work + "/room.wav", runner_test::noise_at(-45, c.frames, 3), 48000, 1);
        runner_test::RunnerRun run = run_runner(dir.path(), {"--room-noise", "room.wav", "--output", "out.wav"});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, c.warning);
    }
}

// Plain progress lines name each stage as it begins, the reading and the
// rate conversion of the user's ringtone included, where a long file's
// time goes.
TEST(EndToEndTest, ProgressLinesNameEveryStage) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    runner_test::write_test_wav(work + "/ring.wav", runner_test::noise_at(-20, 44100, 4), 44100, 1);
    runner_test::RunnerRun run =
        run_runner(dir.path(), {"--ringtone", "ring.wav", "--progress", "--output", "out.wav"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const char *const stages[] = {
        "reading the ringtone ring.wav", "converting the ringtone from 44100 Hz to 48000 Hz",
        "measuring the ringtone's loudness", "loading the effect library", "starting the daemon simulator",
        "enabling the effect", "waiting for the noise level", "processing", "measuring the output's loudness",
        "writing out.wav"};
    size_t at = 0;
    for (const char *stage : stages) {
        std::string line = std::string("hushtone: progress: ") + stage + "\n";
        size_t found = run.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << stage << " after " << at << " in\n" << run.err;
        at = found + line.size();
    }
    // Any other line is a stage's percentage.
    size_t start = 0;
    while (start < run.err.size()) {
        size_t end = run.err.find('\n', start);
        std::string line = run.err.substr(start, end - start);
        bool stage = false;
        for (const char *s : stages) stage = stage || line == std::string("hushtone: progress: ") + s;
        if (!stage) {
            EXPECT_EQ(line.back(), '%') << line;
        }
        start = end + 1;
    }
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
    // One row per level with gain 0.5 and speaker level 9.7. With the same values at each level
    // the later runs need no --room-level, and a result can come only from this table, not from
    // the built-in one.
    for (int level = hushtone_runner::kMinLevel; level <= hushtone_runner::kMaxLevel; ++level) table += std::to_string(level) + " 0.5 9.7\n";
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the runner reads it.
    std::ofstream(work + "/half.txt") << table;

    Outcome o = run_and_measure(dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--room-level", "40"});
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
    // Two seconds at 44.1 kHz become 2 * 48000 = 96000 frames, with two frames of slack for
    // rounding in the resampler.
    EXPECT_NEAR(static_cast<double>(o.frames), 96000.0, 2.0);
    // Gain 0.5 lowers the tone by 6.02 dB, from -12 to about -18 dBFS.
    EXPECT_NEAR(o.outputDbfs, -12.0 - 6.02, 0.1);
    EXPECT_TRUE(has(o.run.out, "gain       0.5000 (-6.0 dB), the table entry for level 40")) << o.run.out;

    // In ringtone mode the speaker helper gets the truncated speaker level
    // and the samples keep their loudness, unless software gain is forced.
    Outcome helper = run_and_measure(
        dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--speaker-helper", "--latency", "40"});
    ASSERT_EQ(helper.run.exitStatus, 0) << helper.run.err;
    EXPECT_TRUE(has(helper.run.out, "path       speaker helper (ringtone mode); the helper was told an audio "
                                    "latency of 40 ms")) << helper.run.out;
    // The space after the 9 matters: it rules out "9.7", so the truncated value must have been
    // used.
    EXPECT_TRUE(has(helper.run.out, "speaker level 9 ")) << helper.run.out;
    EXPECT_NEAR(helper.outputDbfs, -12.0, 0.1);
    Outcome forced = run_and_measure(
        dir, {"--ringtone", "tone.wav", "--gain-table", "half.txt", "--speaker-helper", "--force-software-gain"});
    ASSERT_EQ(forced.run.exitStatus, 0) << forced.run.err;
    EXPECT_TRUE(has(forced.run.out, "path       software gain")) << forced.run.out;
    // The helper is offered here as well, yet the samples are scaled as in the first run.
    EXPECT_NEAR(forced.outputDbfs, -12.0 - 6.02, 0.1);
}

// A late answer still arrives within the effect's second: the first buffer
// waits for it and the report shows how long that took.
TEST(EndToEndTest, LateAnswerIsWaitedFor) {
    hushtone_test::TempDir dir;
    Outcome o = run_and_measure(dir, {"--daemon-delay-ms", "300", "--room-level", "45"});
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
    // Level 45 gives 10^4.5 = 31622.8, hence raw 31623. The text ends right before the time, which
    // the next lines read.
    size_t at = o.run.out.find("level      45 received, raw 31623; first buffer done ");
    ASSERT_NE(at, std::string::npos) << o.run.out;
    // Skips the same literal that was searched for, so the two have to be changed together. atof
    // stops at the first character that is not part of the number.
    double ms = atof(o.run.out.c_str() + at + strlen("level      45 received, raw 31623; first buffer done "));
    // The daemon answers after 300 ms. The limit is 50 ms lower, so a clock started a little after
    // the request does not fail the test.
    EXPECT_GE(ms, 250.0) << o.run.out;
}

// Odd buffer sizes: the last buffer is padded, the output keeps the length.
TEST(EndToEndTest, BufferSizeDoesNotChangeTheResult) {
    hushtone_test::TempDir dir;
    // 97 divides few lengths evenly. A second of 48000 frames would take 494 buffers and leave 82
    // frames, so 15 frames of the last buffer would be padding that must not reach the output.
    Outcome small = run_and_measure(dir, {"--buffer-frames", "97"}, "small.wav");
    Outcome large = run_and_measure(dir, {"--buffer-frames", "4096"}, "large.wav");
    ASSERT_EQ(small.run.exitStatus, 0) << small.run.err;
    ASSERT_EQ(large.run.exitStatus, 0) << large.run.err;
    EXPECT_EQ(small.frames, large.frames);
    // Compared without a tolerance of its own: the split into buffers must not change the samples,
    // so even tiny differences in loudness count.
    EXPECT_DOUBLE_EQ(small.outputDbfs, large.outputDbfs);
}

// A ringtone that comes through a FIFO (as from a pipe or a process
// substitution) is read whole, then played like a file.
TEST(EndToEndTest, RingtoneFromAFifo) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    runner_test::write_test_wav(dir.file("tone.wav"), runner_test::noise_at(-20, 2 * 48000, 6), 48000, 2);
    std::string wav = runner_test::read_text(dir.file("tone.wav"));
    ASSERT_EQ(mkfifo((work + "/pipe.wav").c_str(), 0644), 0);
    const std::string highest = std::to_string(hushtone_runner::kMaxLevel);
    runner_test::RunnerProcess runner(dir.path(), {"--ringtone", "pipe.wav", "--room-level", highest, "--output", "out.wav"},
                                      dir.path());
    int writer = -1;
    for (int tries = 0; writer < 0 && tries < 30000 && runner.running(); ++tries) {
        writer = open((work + "/pipe.wav").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) usleep(2000);  // until the runner has opened it
    }
    ASSERT_GE(writer, 0);
    fcntl(writer, F_SETFL, 0);
    ASSERT_EQ(write(writer, wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));
    close(writer);
    runner_test::RunnerRun run = runner.finish();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("ringtone   pipe.wav (48000 Hz, stereo), 1.00 s"), std::string::npos) << run.out;
    hushtone_runner::FloatAudio out;
    std::string error;
    ASSERT_TRUE(hushtone_runner::read_audio_file(work + "/out.wav", "output", &out, &error)) << error;
    EXPECT_NEAR(hushtone_runner::rms_dbfs(out.samples), -20.0, 0.2);  // the highest level: gain 1
}

// Damaged and clipping inputs are played, and a warning says what happened.
TEST(EndToEndTest, DamagedAndClippingInputsAreNamed) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    runner_test::write_test_wav(work + "/cut.wav", runner_test::noise_at(-20, 3 * 48000 * 2, 7), 48000, 2);
    // Leaves 9956 bytes after the 44-byte header: 2489 frames of 4 bytes, or 0.05 s of the 3 s
    // promised.
    ASSERT_EQ(truncate((work + "/cut.wav").c_str(), 10000), 0);
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open((work + "/loud.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // One second of mono at 0.5 with three samples pushed beyond full scale, in both directions
    // and one only just outside. These are the 3 of 48000 in the warning.
    std::vector<float> loud(48000, 0.5f);
    loud[10] = 1.5f;
    loud[20] = -3.0f;
    loud[30] = 1.01f;
    sf_writef_float(file, loud.data(), static_cast<sf_count_t>(loud.size()));
    sf_close(file);

    runner_test::RunnerRun cut = run_runner(dir.path(), {"--ringtone", "cut.wav", "--output", "a.wav"});
    EXPECT_EQ(cut.exitStatus, 0) << cut.err;
    // The whole error stream is compared, so a second warning or any other message fails the test
    // too.
    EXPECT_EQ(cut.err, "hushtone: warning: ringtone cut.wav is cut short: its header promises 576000 bytes of sound, "
                       "the file holds 9956; playing the 0.05 s that were read\n");
    runner_test::RunnerRun clipped = run_runner(dir.path(), {"--ringtone", "loud.wav", "--output", "b.wav"});
    EXPECT_EQ(clipped.exitStatus, 0) << clipped.err;
    EXPECT_EQ(clipped.err, "hushtone: warning: ringtone loud.wav: 3 of its 48000 samples lie beyond full scale "
                           "(+-1.0) and are clipped\n");
}

// ASSERT_NE returns only from this helper. The calling test carries on after such a failure and
// then fails again where it uses the file.
void write_float_wav(const std::string &path, const std::vector<float> &samples, int channels) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // The call counts frames, not samples, hence the division: 48000 stereo values are 24000
    // frames. Leftover values that do not fill a frame are not written.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
}

// NaN and infinite samples are no sound: in a ringtone each is played as
// the sample before it in its channel (neither clipped to full scale nor
// set to zero in the middle of a sound, both of which click), in a room
// recording they are silence in its level (not a "nan dBFS" level); each
// is named.
TEST(EndToEndTest, NanAndInfiniteSamplesDoNotClick) {
    hushtone_test::TempDir dir;
    std::string work = work_folder(dir.path());
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // 0.5 s of stereo at 48 kHz, as the effect takes it: a sine on each
    // channel, so that a zero would stand out against its neighbours.
    std::vector<float> ring(48000);
    for (size_t frame = 0; frame < ring.size() / 2; ++frame) {
        ring[2 * frame] = static_cast<float>(0.25 * sin(2 * M_PI * 440.0 * frame / 48000.0 + 2.0));
        ring[2 * frame + 1] = static_cast<float>(-0.2 * sin(2 * M_PI * 660.0 * frame / 48000.0 + 1.0));
    }
    ring[1000] = NAN;
    ring[1001] = -NAN;
    ring[2000] = INFINITY;
    ring[3000] = -INFINITY;
    ring[4000] = 1.5f;
    write_float_wav(work + "/ring.wav", ring, 2);
    std::vector<short> noise = runner_test::noise_at(-45, 48000, 5);
    std::vector<float> room(noise.begin(), noise.end());
    for (float &s : room) s /= 32768.0f;
    for (size_t i = 0; i < 10; ++i) room[i * 100] = NAN;
    room[7] = INFINITY;
    write_float_wav(work + "/room.wav", room, 1);

    // The highest level: the built-in table's gain there is 1, so samples
    // pass as they are.
    runner_test::RunnerRun run = run_runner(
        dir.path(), {"--ringtone", "ring.wav", "--room-level", std::to_string(hushtone_runner::kMaxLevel), "--output",
                     "out.wav"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err,
              "hushtone: warning: ringtone ring.wav holds 2 NaN and 2 infinite samples (of 48000); each is played "
              "as the sample before it in its channel\n"
              "hushtone: warning: ringtone ring.wav: 1 of its 48000 samples lie beyond full scale (+-1.0) and are "
              "clipped\n");
    EXPECT_TRUE(has(run.out, "ringtone   ring.wav (48000 Hz, stereo; 2 NaN and 2 infinite samples played as "
                             "the sample before), 0.50 s")) << run.out;
    SNDFILE *file;
    SF_INFO info = {};
    file = sf_open((work + "/out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> out(ring.size());
    ASSERT_EQ(sf_read_short(file, out.data(), static_cast<sf_count_t>(out.size())), static_cast<sf_count_t>(out.size()));
    sf_close(file);
    for (size_t i : {1000, 1001, 2000, 3000}) {
        EXPECT_EQ(out[i], out[i - 2]) << i;
        EXPECT_NE(out[i], 0) << i;
    }
    EXPECT_EQ(out[4000], 32767);
    EXPECT_EQ(std::count(out.begin(), out.end(), static_cast<short>(-32768)), 0);

    run = run_runner(dir.path(), {"--room-noise", "room.wav", "--output", "in-room.wav"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "hushtone: warning: room recording room.wav holds 10 NaN and 1 infinite samples (of 48000); "
                       "they are taken as silence in its level\n");
    EXPECT_TRUE(has(run.out, "(level 35) (10 NaN and 1 infinite samples taken as silence)")) << run.out;
    EXPECT_TRUE(has(run.out, "level      35 received")) << run.out;
    EXPECT_FALSE(has(run.out, "nan")) << run.out;
}

// On a terminal the runner shows what it is doing on one line that it
// rewrites, and erases it before the report.
TEST(EndToEndTest, ProgressOnATerminal) {
    hushtone_test::TempDir dir;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    // grantpt() and unlockpt() have to come first; only then can the runner open the other side of
    // the terminal.
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname() returns a buffer that a later call may overwrite, so the name is copied.
    std::string terminal = ptsname(master);
    // The delay of 200 ms keeps the runner waiting for its level long enough for that stage to be
    // shown.
    runner_test::RunnerProcess runner(dir.path(), {"--daemon-delay-ms", "200"}, dir.path(), terminal);
    std::string shown;
    while (true) {
        // Asked before the terminal is drained, not after. If the runner ends in between, the loop
        // goes round once more and picks up what it wrote last; asked afterwards, that output
        // could be lost.
        bool running = runner.running();
        struct pollfd pfd = {master, POLLIN, 0};
        // Waits up to 100 ms for more while the runner lives, and only collects what is already
        // there once it has ended.
        while (poll(&pfd, 1, running ? 100 : 0) > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof(buffer));
            // On Linux, reading fails once the other side is closed, while poll() keeps reporting
            // the hang-up. Without this exit the inner loop would spin for ever.
            if (n <= 0) break;
            shown.append(buffer, static_cast<size_t>(n));
        }
        if (!running) break;
    }
    close(master);
    runner_test::RunnerRun run = runner.finish();
    EXPECT_EQ(run.exitStatus, 0) << shown;
    EXPECT_NE(shown.find("\r\033[Khushtone: waiting for the noise level"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\033[Khushtone: writing hushtone-out.wav"), std::string::npos) << shown;
    // The erasing sequence is four characters: carriage return, escape, "[" and "K". Nothing may
    // follow it on the terminal.
    EXPECT_EQ(shown.compare(shown.size() - 4, 4, "\r\033[K"), 0) << "the line is erased at the end";
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;  // one line, rewritten
    // The report itself goes to standard output, which is captured apart from the terminal.
    EXPECT_NE(run.out.find("Hushtone run"), std::string::npos);
}

TEST(EndToEndTest, SweepPrintsTableAndDrawsPlot) {
    hushtone_test::TempDir dir;
    // From 20 to 50 in steps of 15: levels 20, 35 and 50, with both ends included.
    runner_test::RunnerRun run = run_runner(dir.path(), {"--sweep", "20:50:15", "--plot", "sweep.svg"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    // One row per level: room level, raw value, level received.
    EXPECT_TRUE(has(run.out, "        20         100     20 ")) << run.out;
    // The raw value is 10^(level / 10), so 35 gives 3162, and the level received must match the
    // one that was set.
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
    // Zeroed first, so a missing or short picture leaves bytes that cannot match the signature.
    char signature[8] = {};
    png.read(signature, 8);
    // The eight bytes that open a PNG file. The length is given explicitly on both sides, so the
    // comparison covers the same eight bytes whatever they hold.
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> files = runner_test::list_folder(work);
    std::sort(files.begin(), files.end());
    // A plot asked for as sweep.svg also yields sweep.png beside it. A sweep leaves no WAV behind,
    // not even the default hushtone-out.wav.
    EXPECT_EQ(files, (std::vector<std::string>{"sweep.png", "sweep.svg"}));
}

// A ring that follows a room whose level changes over the ring's time, as
// the simulator plays it by the ring's audio time: the report lists each
// change with its time and ramp, and the plot shows the ring. A run as fast
// as it goes gives the same changes at the same times as the timeline and
// the interval say.
TEST(EndToEndTest, RingFollowsTheRoomsTimeline) {
    hushtone_test::TempDir dir;
    runner_test::RunnerRun run =
        run_runner(dir.path(), {"--room-timeline", "0:30,8:45,15:25", "--follow", "2000", "--plot", "ring.svg"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "  room       timeline 0 s: level 30, 8 s: level 45, 15 s: level 25 (by the ring's "
                             "audio time)"))
        << run.out;
    EXPECT_TRUE(has(run.out, "repeated, 25.00 s")) << "rings 10 s past the last step: " << run.out;
    EXPECT_TRUE(has(run.out, "  following  the room every 2000 ms of the ring's audio: 12 new estimates followed, "
                             "3 levels"))
        << run.out;
    // Estimates at 2, 4, 6, ... s of the ring: the room's changes at 8 s
    // and 15 s are taken at 8 s and at 16 s.
    EXPECT_TRUE(has(run.out, "  changes       0.00 s  30, gain 0.3969 (-8.0 dB), at once")) << run.out;
    EXPECT_TRUE(has(run.out, "                8.00 s  30 -> 45, gain 0.3969 -> 0.7937 (-8.0 -> -2.0 dB), ramp "))
        << run.out;
    EXPECT_TRUE(has(run.out, "               16.00 s  45 -> 25, gain 0.7937 -> 0.3150 (-2.0 -> -10.0 dB), ramp "
                             "0.50 s"))
        << run.out;
    EXPECT_TRUE(has(run.out, "plot: ring.svg and ring.png")) << run.out;
    const std::string work = work_folder(dir.path());
    std::ifstream svg(work + "/ring.svg");
    std::stringstream text;
    text << svg.rdbuf();
    EXPECT_EQ(text.str().rfind("<?xml ", 0), 0u);
    EXPECT_TRUE(has(text.str(), "<svg ")) << "an SVG file";
    std::ifstream png(work + "/ring.png", std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> files = runner_test::list_folder(work);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"hushtone-out.wav", "ring.png", "ring.svg"}));
}

// The simulator hears the ring: without following, the ring holds its first
// level; following it, the guard keeps the ring from climbing in a steady
// room.
TEST(EndToEndTest, RingThatHearsItselfHoldsItsLevel) {
    hushtone_test::TempDir dir;
    runner_test::RunnerRun run = run_runner(
        dir.path(), {"--room-level", "30", "--follow", "1000", "--coupling", "--ring-seconds", "60", "--output", "-"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(has(run.err, "hearing the ring (coupling 50 dB)")) << run.err;
    EXPECT_TRUE(has(run.err, "  changes       0.00 s  30, gain 0.3969 (-8.0 dB), at once")) << run.err;
    // No other change, or one of a level at most.
    const size_t changes = run.err.find("  changes ");
    ASSERT_NE(changes, std::string::npos);
    const size_t end = run.err.find("  loudness", changes);
    const std::string list = run.err.substr(changes, end - changes);
    EXPECT_EQ(list.find(" -> 33"), std::string::npos) << list;
    EXPECT_EQ(list.find(" -> 27"), std::string::npos) << list;
}

// A late answer is a ramp in the report, not a jump, when the ring is played
// at real time so that the answer lands within it (half a second after the
// first buffer gave up waiting, well before the ring's end).
TEST(EndToEndTest, LateAnswerAtRealTimeIsARamp) {
    hushtone_test::TempDir dir;
    runner_test::RunnerRun run = run_runner(
        dir.path(), {"--daemon-delay-ms", "1500", "--realtime", "--ring-seconds", "4", "--accept-fallback"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "  changes       0.00 s  50, gain 1.0000 (0.0 dB), at once")) << run.out;
    EXPECT_TRUE(has(run.out, " s  50 -> 35, gain 1.0000 -> 0.5000 (0.0 -> -6.0 dB), ramp ")) << run.out;
}

}  // namespace
