// Runs the hushtone binary as a user would: in a folder of its own, with
// its output and errors captured.
#pragma once

#include <string>
#include <vector>

namespace runner_test {

struct RunnerRun {
    int exitStatus = -1;  // -1 if it did not exit normally
    std::string out;
    std::string err;
};

// Runs HUSHTONE_RUNNER_PATH with `args` in work_folder(folder), capturing
// its output in files of `folder`.
RunnerRun run_runner(const std::string &folder, const std::vector<std::string> &args);
// The same with another copy of the runner.
RunnerRun run_runner_at(const std::string &executable, const std::string &folder,
                        const std::vector<std::string> &args);
// The folder the runner runs in: `folder`/run.
std::string work_folder(const std::string &folder);

// The runner started in the background in work_folder(folder), as its own
// process group (so that a signal can go to the group, as a terminal's
// Ctrl-C does), with TMPDIR set to `tmpdir` and its standard output and
// error on pipes that the test reads.
class RunnerProcess {
public:
    RunnerProcess(const std::string &folder, const std::vector<std::string> &args, const std::string &tmpdir,
                  const std::string &stderrTerminal = "");
    ~RunnerProcess();
    RunnerProcess(const RunnerProcess &) = delete;
    RunnerProcess &operator=(const RunnerProcess &) = delete;

    // Reads until a line of standard error (or output) contains `text`.
    // False if the runner closed both first or the watchdog (60 s) ran out.
    bool wait_for_stderr(const std::string &text) { return wait_for(&err_, text); }
    bool wait_for_stdout(const std::string &text) { return wait_for(&out_, text); }
    // Sends `signo` to the runner's process group.
    void signal_group(int signo);
    // Reads the rest of both streams and waits for the exit (watchdog 60 s).
    RunnerRun finish();
    pid_t pid() const { return pid_; }
    // True while the runner has not exited.
    bool running();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        size_t searched = 0;
    };
    bool wait_for(Stream *stream, const std::string &text);
    bool read_some(int timeoutMs);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    Stream out_, err_;
};

// Makes the test the subreaper of its descendants: a process that a runner
// leaves behind then becomes the test's child when the runner exits.
void adopt_orphans();
// Collects the test's children that no one waited for (running ones are
// killed first) and returns how many there were: 0 when every runner
// ended and collected everything it started.
int collect_leftover_children();

// Writes `text` to a new file.
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

// Files in a folder, hidden ones included.
std::vector<std::string> list_folder(const std::string &folder);

// Writes interleaved 16-bit samples as a WAV file of the given rate and
// channel count.
void write_test_wav(const std::string &path, const std::vector<short> &samples, int rate, int channels);

// White noise of the given RMS (dBFS), reproducible from `seed`.
std::vector<short> noise_at(double dbfs, size_t samples, unsigned seed);

}  // namespace runner_test
