#include "tests/runner/runner_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <sndfile.h>

namespace runner_test {

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string work_folder(const std::string &folder) { return folder + "/run"; }

RunnerRun run_runner(const std::string &folder, const std::vector<std::string> &args) {
    std::string cwd = work_folder(folder);
    mkdir(cwd.c_str(), 0755);
    std::string outPath = folder + "/runner.out";
    std::string errPath = folder + "/runner.err";
    std::vector<std::string> argvStrings = {HUSHTONE_RUNNER_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argvStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunnerRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.out = read_all(outPath);
    run.err = read_all(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

std::vector<std::string> list_folder(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

void write_test_wav(const std::string &path, const std::vector<short> &samples, int rate, int channels) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return;
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
}

std::vector<short> noise_at(double dbfs, size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 32768.0 * pow(10.0, dbfs / 20.0));
    std::vector<short> out(samples);
    for (short &s : out) {
        double v = gauss(random);
        s = static_cast<short>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return out;
}

}  // namespace runner_test
