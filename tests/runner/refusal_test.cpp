// Bad input and broken surroundings: the runner says what is wrong in one
// line, exits non-zero and leaves no result file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "noise/noise_level.h"
#include "tests/runner/runner_process.h"
#include "tests/support/test_env.h"

namespace {

using runner_test::list_folder;
using runner_test::run_runner;
using runner_test::work_folder;

// The start of the message of a run whose level fell back to the default.
const std::string kFellBack = "the level fell back to " + std::to_string(HUSHTONE_DEFAULT_LEVEL) + ": ";

// One run of the runner and how it must fail. In the table, status 1 goes with unusable files,
// libraries, simulators or sockets, 2 with a faulty command line, and 3 with a level that fell
// back to the default.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;  // "@" stands for the test's work folder
    int exitStatus;
    // "@" is expanded here too, since some messages repeat a path from the arguments.
    std::string message;  // expected within the single error line
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so each one gets its own folder and a fresh set
// of broken inputs. Cases name these files relative to the work folder or through "@".
class RefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        std::string work = work_folder(dir_.path());
        // The folder has to exist before the files are written, because ofstream does not create
        // folders. A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        // Each unnamed stream is closed at the end of its statement, so the content is on file
        // before the runner starts.
        std::ofstream(work + "/text.wav") << "not a sound at all\n";
        // Opening the stream is enough to create a file of 0 bytes, which the "file is empty"
        // cases need.
        std::ofstream(work + "/empty.wav");
        // A socket file with nobody listening behind it: it passes as a socket, but connecting to
        // it fails. The NoDaemonListening case relies on that.
        ASSERT_TRUE(hushtone_test::MakeStaleSocket(work + "/stale.sock"));
        std::ofstream(work + "/bad-table.txt") << "# levels\n20 0.5 1\n21 0.5\n";
        // Six channels of 4800 samples each, 0.1 s at 48000 Hz. The file is a valid WAV, so the
        // channel count is the reason for refusing it.
        std::vector<short> six(6 * 4800, 100);
        runner_test::write_test_wav(work + "/six.wav", six, 48000, 6);
        // A "simulator" that runs but never says it is listening.
        std::ofstream(work + "/silent-sim") << "#!/bin/sh\nexec sleep 30\n";
        // A file made by ofstream is not executable, and without this the case would fail at
        // starting the simulator instead of at waiting for it. The script's exec replaces the
        // shell with sleep, so stopping that one process leaves no child behind; its 30 s outlast
        // the 2 s wait.
        chmod((work + "/silent-sim").c_str(), 0755);
    }
    // Replaces the first "@" only, so a string may hold one at most. "@/stale.sock" becomes the
    // work folder's path followed by "/stale.sock"; text without "@" comes back unchanged.
    std::string expand(std::string s) const {
        size_t at = s.find('@');
        if (at != std::string::npos) s.replace(at, 1, work_folder(dir_.path()));
        return s;
    }
    // Expands each argument through the overload above and leaves the shared test parameter as it
    // is.
    std::vector<std::string> expand(const std::vector<std::string> &args) const {
        std::vector<std::string> out;
        for (const std::string &a : args) out.push_back(expand(a));
        return out;
    }
    // Constructed before SetUp runs, which derives the work folder from its path.
    hushtone_test::TempDir dir_;
};

TEST_P(RefusalTest, OneLineAndNoResult) {
    const RefusalCase &c = GetParam();
    // Taken after SetUp, so the prepared inputs are part of the list and only what the run adds or
    // removes makes a difference.
    std::vector<std::string> before = list_folder(work_folder(dir_.path()));
    runner_test::RunnerRun run = run_runner(dir_.path(), expand(c.args));
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    // The prefix must stand at the very start of the error output, so no other text may come
    // before it.
    EXPECT_EQ(run.err.rfind("hushtone: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
    // The first newline must be the last character, which rules out a second line as well as a
    // missing line end. With empty output both sides would be npos and agree; the prefix check
    // above catches that case.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run.err;
    // Nothing new in the folder: no output, no temporary file.
    EXPECT_EQ(list_folder(work_folder(dir_.path())), before);
}

// Messages are matched as substrings, so entries may stop before text that varies, such as a
// decoder's or loader's own reason. The FAKE_ paths are macros naming libraries that are each
// wrong in one way. The delay of 1500 ms is chosen to exceed the effect's wait of 1 s, so it ends
// in the same message as no answer at all. Out-of-range levels use kMaxLevel + 1, which keeps the
// case on the boundary if the range changes. The generator turns each name into the test's suffix,
// so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"MissingRingtone", {"--ringtone", "none.wav"}, 1,
                    "cannot open ringtone none.wav: No such file or directory"},
        RefusalCase{"RingtoneNotAudio", {"--ringtone", "text.wav"}, 1, "cannot read ringtone text.wav: "},
        RefusalCase{"RingtoneEmpty", {"--ringtone", "empty.wav"}, 1,
                    "cannot read ringtone empty.wav: the file is empty (0 bytes)"},
        RefusalCase{"RingtoneEmptyStream", {"--ringtone", "/dev/null"}, 1,
                    "cannot read ringtone /dev/null: the file is empty (0 bytes)"},
        RefusalCase{"RoomRecordingEmpty", {"--room-noise", "empty.wav"}, 1,
                    "cannot read room recording empty.wav: the file is empty (0 bytes)"},
        RefusalCase{"RingtoneSixChannels", {"--ringtone", "six.wav"}, 1,
                    "ringtone six.wav has 6 channels; only mono and stereo are taken"},
        RefusalCase{"MissingRoomRecording", {"--room-noise", "room.wav"}, 1,
                    "cannot open room recording room.wav: No such file or directory"},
        RefusalCase{"MalformedGainTable", {"--gain-table", "bad-table.txt"}, 1,
                    "bad-table.txt:3: expected 3 fields (level gain speakerLevel), found 2"},
        RefusalCase{"MissingGainTable", {"--gain-table", "none.txt"}, 1, "cannot open gain table none.txt"},
        RefusalCase{"LibraryMissing", {"--library", "@/libnone.so"}, 1, "cannot load effect library @/libnone.so"},
        RefusalCase{"LibraryNotElf", {"--library", "@/text.wav"}, 1, "cannot load effect library @/text.wav"},
        RefusalCase{"LibraryWithoutRecord", {"--library", FAKE_NOAELI_PATH}, 1,
                    "is not an effect library: it has no AELI record"},
        RefusalCase{"LibraryWrongTag", {"--library", FAKE_BADTAG_PATH}, 1,
                    "the AELI record's tag is 0x54454C41, an effect library's is 0x41454C54 ('AELT')"},
        RefusalCase{"LibraryWrongVersion", {"--library", FAKE_BADVERSION_PATH}, 1,
                    "effect library API version 2.0, this runner speaks 3.0"},
        RefusalCase{"SimulatorMissing", {"--simulator", "@/no-sim"}, 1, "cannot start the daemon simulator"},
        RefusalCase{"SimulatorNeverListens", {"--simulator", "@/silent-sim"}, 1,
                    "the daemon simulator did not start listening within 2 s"},
        RefusalCase{"SimulatorDiesAtOnce", {"--simulator", "/bin/false"}, 1,
                    "the daemon simulator stopped (exit status 1) before it was listening"},
        RefusalCase{"OutputFolderMissing", {"--output", "no/such/out.wav"}, 1,
                    "cannot write no/such/out.wav: the folder no/such does not exist"},
        RefusalCase{"OutputFolderIsAFile", {"--output", "text.wav/out.wav"}, 1,
                    "cannot write text.wav/out.wav: text.wav is not a folder"},
        RefusalCase{"OutputFolderUnderAFile", {"--output", "text.wav/sub/out.wav"}, 1,
                    "cannot write text.wav/sub/out.wav: a part of the folder text.wav/sub is not a folder"},
        RefusalCase{"OutputIsAFolder", {"--output", "."}, 1, "cannot write .: Is a directory"},
        RefusalCase{"OutputNamesAFolder", {"--output", "new/"}, 1,
                    "cannot write new/: the name ends in '/', so it names a folder, not a file"},
        RefusalCase{"PlotOverTheRingtone", {"--ringtone", "six.wav", "--sweep", "--plot", "six.wav"}, 1,
                    "the plot six.wav is the same file as the ringtone six.wav; name another plot"},
        RefusalCase{"PlotToTheNullDevice", {"--sweep", "--plot", "/dev/null"}, 1,
                    "--plot /dev/null: the plot needs a file name, since its PNG goes next to it (/dev/null.png)"},
        RefusalCase{"PlotFolderMissing", {"--sweep", "--plot", "no/plot.svg"}, 1,
                    "cannot write no/plot.svg: the folder no does not exist"},
        // A daemon socket that cannot be one is refused before anything plays.
        RefusalCase{"DaemonSocketMissing", {"--daemon-socket", "@/nobody.sock"}, 1,
                    "--daemon-socket @/nobody.sock: No such file or directory; start the daemon first"},
        RefusalCase{"DaemonSocketIsAFile", {"--daemon-socket", "text.wav"}, 1,
                    "--daemon-socket text.wav: it is a regular file, not a daemon's socket"},
        RefusalCase{"DaemonSocketIsAFolder", {"--daemon-socket", "."}, 1,
                    "--daemon-socket .: it is a folder, not a daemon's socket"},
        RefusalCase{"NoDaemonListening", {"--daemon-socket", "@/stale.sock"}, 3,
                    kFellBack + "the library could not connect to the daemon"},
        RefusalCase{"DaemonNeverAnswers", {"--daemon-fault", "no-answer"}, 3,
                    kFellBack + "no noise estimate came within 1 s of the enable, when the first buffer stops "
                    "waiting for it; nothing written"},
        RefusalCase{"DaemonAnswersWithError", {"--daemon-fault", "status=5"}, 3,
                    kFellBack + "the daemon answered with an error"},
        RefusalCase{"DaemonAnswerTooShort", {"--daemon-fault", "short=10"}, 3,
                    kFellBack + "the daemon answered with an error"},
        RefusalCase{"DaemonAnswersTooLate", {"--daemon-delay-ms", "1500"}, 3,
                    kFellBack + "no noise estimate came within 1 s of the enable, when the first buffer stops "
                    "waiting for it; nothing written"},
        RefusalCase{"SweepWithoutAnswers", {"--sweep", "20:50:30", "--daemon-fault", "no-answer"}, 3,
                    kFellBack + "no noise estimate came within 1 s of the enable, when the first buffer stops "
                    "waiting for it; no plot written"},
        RefusalCase{"DaemonClosesInsteadOfAnswering", {"--daemon-fault", "close"}, 3,
                    kFellBack + "the daemon closed the connection before it answered"},
        RefusalCase{"UnknownDaemonFault", {"--daemon-fault", "loud"}, 2, "--daemon-fault takes none, no-answer"},
        RefusalCase{"SecondRingtone", {"--ringtone", "six.wav", "text.wav"}, 2,
                    "'text.wav' would be a second ringtone besides 'six.wav'"},
        RefusalCase{"RoomLevelOutOfRange", {"--room-level", std::to_string(hushtone_runner::kMaxLevel + 1)}, 2,
                    "--room-level takes a whole number from " + std::to_string(hushtone_runner::kMinLevel) + " to " +
                        std::to_string(hushtone_runner::kMaxLevel)},
        RefusalCase{"RoomTwice", {"--room-level", "30", "--room-noise", "text.wav"}, 2,
                    "either as --room-level or as --room-noise"},
        RefusalCase{"BadSweep", {"--sweep", "40:20:5"}, 2, "--sweep 40:20:5: FROM (40) is above TO (20)"},
        RefusalCase{"UnknownOption", {"--loud"}, 2, "unknown option '--loud'"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// A daemon that takes the connection and never answers: the effect waits its
// second, falls back to level 50, and the runner says so.
TEST(SilentDaemonTest, FallbackIsReportedAndNothingWritten) {
    hushtone_test::TempDir dir;
    // The socket lies outside the work folder, which has to be found empty after the run.
    std::string socketPath = dir.file("silent.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit into sun_path, and the socket would then be bound
    // under another name than the runner is given. The temporary folder's path must therefore be
    // short enough.
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    // Listening has to begin before the runner starts. The kernel completes connections without an
    // accept, so the runner connects successfully and then hears nothing, unlike with a stale
    // socket.
    ASSERT_EQ(listen(listener, 4), 0);  // connections complete in the backlog, unanswered

    runner_test::RunnerRun run = run_runner(dir.path(), {"--daemon-socket", socketPath});
    // Closed only after the run: closing earlier would end the pending connection, and the
    // fallback would have a different cause from the missing answer tested here.
    close(listener);
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    EXPECT_NE(run.err.find("no noise estimate came within 1 s of the enable"), std::string::npos) << run.err;
    // The fallback is also shown on standard output, although the run fails. The spaces belong to
    // the expected layout.
    EXPECT_NE(run.out.find("level      " + std::to_string(HUSHTONE_DEFAULT_LEVEL) + " (fallback: "), std::string::npos)
        << run.out;
    EXPECT_TRUE(list_folder(work_folder(dir.path())).empty());

    // Asked to, it keeps the level-50 result.
    ASSERT_TRUE(hushtone_test::MakeStaleSocket(dir.file("nobody.sock")));
    // This socket has no listener, so the fallback comes from the failed connection and not from
    // the wait. The same situation ends with status 3 in the NoDaemonListening case; here the
    // extra option turns it into success.
    std::vector<std::string> args = {"--daemon-socket", dir.file("nobody.sock"), "--accept-fallback"};
    run = run_runner(dir.path(), args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The work folder was empty after the first run, so the list must hold exactly this file. No
    // --output is given, which makes this the check of the default name too.
    EXPECT_EQ(list_folder(work_folder(dir.path())), std::vector<std::string>{"hushtone-out.wav"});
}

}  // namespace
