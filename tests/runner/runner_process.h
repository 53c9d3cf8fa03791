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
// The folder the runner runs in: `folder`/run.
std::string work_folder(const std::string &folder);

// Files in a folder, hidden ones included.
std::vector<std::string> list_folder(const std::string &folder);

// Writes interleaved 16-bit samples as a WAV file of the given rate and
// channel count.
void write_test_wav(const std::string &path, const std::vector<short> &samples, int rate, int channels);

// White noise of the given RMS (dBFS), reproducible from `seed`.
std::vector<short> noise_at(double dbfs, size_t samples, unsigned seed);

}  // namespace runner_test
