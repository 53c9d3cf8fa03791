// Ctrl-C at any moment of a run: the runner stops, leaves every existing
// output as it was, removes its temporary files and folder, ends the
// simulator and its worker, and exits 130. The signal goes to the runner's
// process group, as a terminal sends it. Each moment is reached by an event
// the test can see, never by waiting a while: a FIFO ringtone that the
// runner has opened, a progress line on its standard error, a sweep row on
// its standard output. Where the run could otherwise finish before the
// signal lands, its output is a FIFO that the test never reads, so that the
// run cannot get past writing it.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/runner/runner_process.h"
#include "tests/support/test_env.h"

namespace {

using runner_test::RunnerProcess;
using runner_test::list_folder;
using runner_test::read_text;
using runner_test::work_folder;
using runner_test::write_text;

enum class Trigger {
    kRingtoneOpened,  // the runner has opened the FIFO ringtone and waits for its bytes
    kStderrLine,      // a progress line
    kStdoutLine,      // a row of the sweep's table
};

struct InterruptCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> fifos;                                  // made before the run
    std::vector<std::pair<std::string, std::string>> regularFiles;  // name, content
    Trigger trigger;
    std::string text;  // the line that shows the moment has come
    int signo;
    std::string stopMessage;
};

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

// Opens the writing end of a FIFO once its reader has opened it.
int open_fifo_writer(const std::string &path, RunnerProcess *runner) {
    for (int tries = 0; tries < 30000; ++tries) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENXIO || !runner->running()) return -1;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return -1;
}

// Still a FIFO, and nothing was written into it.
bool fifo_untouched(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char byte;
    ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n <= 0;
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {
protected:
    void SetUp() override {
        runner_test::adopt_orphans();
        ASSERT_EQ(mkdir(work_folder(dir_.path()).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp().c_str(), 0700), 0);
    }
    std::string tmp() const { return dir_.file("tmp"); }
    std::string work(const std::string &name) const { return work_folder(dir_.path()) + "/" + name; }
    hushtone_test::TempDir dir_;
};

TEST_P(InterruptTest, StopsAndLeavesNothingBehind) {
    const InterruptCase &c = GetParam();
    for (const std::string &fifo : c.fifos) ASSERT_EQ(mkfifo(work(fifo).c_str(), 0644), 0);
    for (const auto &file : c.regularFiles) write_text(work(file.first), file.second);
    std::vector<std::string> before = list_folder(work_folder(dir_.path()));
    std::sort(before.begin(), before.end());

    RunnerProcess runner(dir_.path(), c.args, tmp());
    int writer = -1;
    switch (c.trigger) {
    case Trigger::kRingtoneOpened:
        writer = open_fifo_writer(work(c.text), &runner);
        ASSERT_GE(writer, 0) << "the runner never opened " << c.text;
        // The start of a WAV header; the rest never comes.
        ASSERT_EQ(write(writer, "RIFF\x24\x10\x00\x00WAVEfmt ", 16), 16);
        break;
    case Trigger::kStderrLine:
        ASSERT_TRUE(runner.wait_for_stderr(c.text)) << runner.finish().err;
        break;
    case Trigger::kStdoutLine:
        ASSERT_TRUE(runner.wait_for_stdout(c.text)) << runner.finish().out;
        break;
    }
    runner.signal_group(c.signo);
    runner_test::RunnerRun run = runner.finish();
    if (writer >= 0) close(writer);

    EXPECT_EQ(run.exitStatus, 128 + c.signo) << run.out << run.err;
    EXPECT_NE(run.err.find(c.stopMessage), std::string::npos) << run.err;
    if (c.trigger != Trigger::kRingtoneOpened) {
        for (const std::string &fifo : c.fifos) EXPECT_TRUE(fifo_untouched(work(fifo))) << fifo;
    }
    for (const auto &file : c.regularFiles) EXPECT_EQ(read_text(work(file.first)), file.second) << file.first;
    // No temporary file next to the outputs, no private folder left, no
    // simulator or worker still about.
    std::vector<std::string> after = list_folder(work_folder(dir_.path()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(list_folder(tmp()).empty());
    EXPECT_EQ(runner_test::collect_leftover_children(), 0);
}

const char kNothingWritten[] = "hushtone: stopped by SIGINT; nothing written";

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptTest,
    ::testing::Values(
        InterruptCase{"ReadingTheRingtone",
                      {"--ringtone", "ring.wav", "--output", "out.wav", "--progress"},
                      {"ring.wav"},
                      {{"out.wav", "the user's earlier result"}},
                      Trigger::kRingtoneOpened,
                      "ring.wav",
                      SIGINT,
                      kNothingWritten},
        InterruptCase{"WaitingForTheLevel",
                      {"--daemon-delay-ms", "60000", "--accept-fallback", "--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: waiting for the noise level",
                      SIGINT,
                      kNothingWritten},
        InterruptCase{"Processing",
                      {"--buffer-frames", "16", "--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: processing",
                      SIGINT,
                      kNothingWritten},
        InterruptCase{"WritingAFifoNobodyReads",
                      {"--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: writing out.wav",
                      SIGINT,
                      kNothingWritten},
        InterruptCase{"SweepAfterItsFirstRow",
                      {"--sweep", "20:50:10", "--daemon-delay-ms", "60000", "--accept-fallback", "--plot",
                       "plot.svg", "--progress"},
                      {"plot.svg"},
                      {{"plot.png", "the user's earlier picture"}},
                      Trigger::kStdoutLine,
                      "        20         100     50*",
                      SIGINT,
                      "hushtone: stopped by SIGINT; no plot written"},
        InterruptCase{"HangupWhileWaitingForTheLevel",
                      {"--daemon-delay-ms", "60000", "--accept-fallback", "--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: waiting for the noise level",
                      SIGHUP,
                      "hushtone: stopped by SIGHUP; nothing written"},
        InterruptCase{"QuitWhileWaitingForTheLevel",
                      {"--daemon-delay-ms", "60000", "--accept-fallback", "--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: waiting for the noise level",
                      SIGQUIT,
                      "hushtone: stopped by SIGQUIT; nothing written"},
        InterruptCase{"TerminatedWhileProcessing",
                      {"--buffer-frames", "16", "--output", "out.wav", "--progress"},
                      {"out.wav"},
                      {},
                      Trigger::kStderrLine,
                      "progress: processing",
                      SIGTERM,
                      "hushtone: stopped by SIGTERM; nothing written"}),
    [](const ::testing::TestParamInfo<InterruptCase> &info) { return info.param.name; });

// Ctrl-C while the result goes into a FIFO whose reader has taken part of
// it: the runner says how much its reader got of how much, and that what it
// got is a WAV file whose header promises the whole.
TEST(FifoInterruptTest, SaysWhatTheReaderGot) {
    runner_test::adopt_orphans();
    hushtone_test::TempDir dir;
    ASSERT_EQ(mkdir(work_folder(dir.path()).c_str(), 0755), 0);
    const std::string fifo = work_folder(dir.path()) + "/out.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunnerProcess runner(dir.path(), {"--output", "out.wav", "--progress"}, dir.path());
    ASSERT_TRUE(runner.wait_for_stderr("progress: writing out.wav")) << runner.finish().err;
    // The start of the file; then the reader reads no more, and the pipe
    // fills, so that the runner waits until the signal comes.
    std::string received;
    while (received.size() < 8192) {
        struct pollfd pfd = {reader, POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 60000), 0) << "the watchdog ran out";
        char buffer[4096];
        ssize_t n = read(reader, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    runner.signal_group(SIGINT);
    runner_test::RunnerRun run = runner.finish();
    // What the pipe still holds was delivered too.
    char buffer[65536];
    ssize_t n;
    while ((n = read(reader, buffer, sizeof(buffer))) > 0) received.append(buffer, static_cast<size_t>(n));
    close(reader);

    EXPECT_EQ(run.exitStatus, 130) << run.err;
    ASSERT_EQ(received.compare(0, 4, "RIFF"), 0);
    uint32_t riffSize = 0;
    memcpy(&riffSize, received.data() + 4, 4);
    const std::string total = std::to_string(riffSize + 8u);
    EXPECT_NE(run.err.find("hushtone: stopped by SIGINT while writing out.wav: " + std::to_string(received.size()) +
                           " of its " + total + " bytes went out, a WAV file cut short whose header promises all " +
                           total + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_LT(received.size(), riffSize + 8u);
    EXPECT_EQ(runner_test::collect_leftover_children(), 0);
}

// A runner killed outright (kill -9) cannot remove its private folder; the
// next runner does. It removes only the folders of runners that are gone: a
// running runner's folder and a folder that is no runner's stay.
TEST(KilledRunnerTest, NextRunRemovesItsPrivateFolder) {
    runner_test::adopt_orphans();
    hushtone_test::TempDir dir;
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp + "/hushtone-kept00").c_str(), 0700), 0);
    write_text(tmp + "/hushtone-kept00/notes", "not a runner's");
    const std::vector<std::string> waiting = {"--daemon-delay-ms", "60000", "--accept-fallback", "--progress"};
    // Outputs are FIFOs that no one reads, so that neither run can end on
    // its own once the level has fallen back.
    ASSERT_EQ(mkdir(work_folder(dir.path()).c_str(), 0755), 0);
    for (const char *fifo : {"live.wav", "killed.wav"}) {
        ASSERT_EQ(mkfifo((work_folder(dir.path()) + "/" + fifo).c_str(), 0644), 0);
    }
    auto with_output = [&](const std::string &output) {
        std::vector<std::string> args = waiting;
        args.insert(args.end(), {"--output", output});
        return args;
    };
    auto sorted_tmp = [&] {
        std::vector<std::string> names = list_folder(tmp);
        std::sort(names.begin(), names.end());
        return names;
    };

    RunnerProcess live(dir.path(), with_output("live.wav"), tmp);
    ASSERT_TRUE(live.wait_for_stderr("progress: waiting for the noise level")) << live.finish().err;
    std::vector<std::string> withLive = sorted_tmp();
    ASSERT_EQ(withLive.size(), 2u);

    {
        RunnerProcess killed(dir.path(), with_output("killed.wav"), tmp);
        ASSERT_TRUE(killed.wait_for_stderr("progress: waiting for the noise level")) << killed.finish().err;
        ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.finish().exitStatus, -1);
    }
    EXPECT_EQ(sorted_tmp().size(), 3u) << "the killed runner's folder is left at first";

    RunnerProcess next(dir.path(), {"--no-progress", "--output", "next.wav"}, tmp);
    runner_test::RunnerRun run = next.finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(sorted_tmp(), withLive);

    live.signal_group(SIGINT);
    EXPECT_EQ(live.finish().exitStatus, 130);
    EXPECT_EQ(list_folder(tmp), std::vector<std::string>{"hushtone-kept00"});
    EXPECT_EQ(read_text(tmp + "/hushtone-kept00/notes"), "not a runner's");
    // The killed runner's worker and simulator, which ended on their own.
    runner_test::collect_leftover_children();
}

}  // namespace
