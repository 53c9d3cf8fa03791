// The build's programs and libraries copied into a folder of their own run
// there on the copies alone: every library of the build that they load
// comes from the copy's lib/, found through their $ORIGIN-relative
// RUNPATH, never from the build tree they were copied from. The dynamic
// loader says what it loads (LD_DEBUG=libs), also for the runner's worker
// and the simulator it starts.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWatchdogMs = 60000;

std::string name_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool starts_with(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool copy_file(const std::string &from, const std::string &to) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return false;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), st.st_mode & 0777) == 0;
}

// The shared libraries the build made (lib/*.so).
std::vector<std::string> build_libraries() {
    std::vector<std::string> names;
    DIR *dir = opendir(MOVED_LIBRARY_DIR);
    if (dir == nullptr) return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
}

struct ProgramRun {
    int exitStatus = -1;  // -1: killed by a signal or by the watchdog
    std::string out;
    std::string err;
};

// Runs `argv` (through the tests' emulator in a cross build) in `cwd` with
// `extraEnv` added, to its end; the watchdog kills it.
ProgramRun run_program(std::vector<std::string> argv, const std::string &cwd,
                       const std::vector<std::string> &extraEnv) {
    ProgramRun run;
    std::vector<std::string> full = hushtone_test::SplitText(MOVED_EMULATOR, '|');
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "LD_DEBUG", 8) != 0 && strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> argvp, envp;
    for (std::string &a : full) argvp.push_back(&a[0]);
    argvp.push_back(nullptr);
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    // Started from `cwd`: the spawn's file actions cannot change folder.
    char here[4096];
    if (getcwd(here, sizeof(here)) == nullptr || chdir(cwd.c_str()) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (chdir(here) != 0) ADD_FAILURE() << "cannot return to " << here;
    close(out[1]);
    close(err[1]);

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (pid > 0 && open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << argv[0] << " did not end within " << kWatchdogMs << " ms";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    return run;
}

// The objects the dynamic loader initialised, as LD_DEBUG=libs names them
// ("calling init: /path/lib.so"), in every process of the run.
std::vector<std::string> loaded_objects(const std::string &debugText) {
    std::vector<std::string> objects;
    const std::string marker = "calling init: ";
    for (const std::string &line : hushtone_test::SplitText(debugText, '\n')) {
        size_t at = line.find(marker);
        if (at != std::string::npos) objects.push_back(line.substr(at + marker.size()));
    }
    return objects;
}

class MovedBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(lib_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        for (const std::string &program : hushtone_test::SplitText(MOVED_PROGRAMS, '|')) {
            ASSERT_TRUE(copy_file(program, bin_ + "/" + name_of(program))) << program;
            programs_.push_back(name_of(program));
        }
        for (const std::string &library : build_libraries()) {
            ASSERT_TRUE(copy_file(std::string(MOVED_LIBRARY_DIR) + "/" + library, lib_ + "/" + library)) << library;
        }
    }

    bool has_program(const std::string &name) const {
        for (const std::string &p : programs_) {
            if (p == name) return true;
        }
        return false;
    }

    // Runs the copied `program` and checks where every library of the build
    // that it (or a process it starts) loaded came from; `expected` names
    // those that must be among them.
    ProgramRun RunCopy(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &expected, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {bin_ + "/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> fullEnv = {"LD_DEBUG=libs", "HOSTLOG_QUIET=1"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        ProgramRun run = run_program(argv, work_, fullEnv);
        std::vector<std::string> ours = build_libraries();
        std::vector<std::string> seen;
        for (const std::string &object : loaded_objects(run.err)) {
            EXPECT_FALSE(starts_with(object, std::string(HUSHTONE_BINARY_DIR) + "/"))
                << program << " loaded " << object << " from the build tree it was copied from";
            for (const std::string &name : ours) {
                if (name_of(object) != name) continue;
                EXPECT_TRUE(starts_with(object, dir_.path() + "/")) << program << " loaded " << object;
                seen.push_back(name);
            }
        }
        for (const std::string &name : expected) {
            bool found = false;
            for (const std::string &s : seen) found = found || s == name;
            EXPECT_TRUE(found) << program << " did not load the copied " << name;
        }
        return run;
    }

    hushtone_test::TempDir dir_;
    std::string bin_ = dir_.file("bin");
    std::string lib_ = dir_.file("lib");
    std::string work_ = dir_.file("work");
    std::vector<std::string> programs_;
};

TEST_F(MovedBuildTest, ProgramsStartFromTheCopy) {
    struct Case {
        const char *program;
        std::vector<std::string> expected;  // libraries of the build it loads
        const char *usage;                  // the start of its help
    };
    const Case cases[] = {
        {"harkd-ctl", {"libhushtone.so", "libkivraaudioutils.so"}, "usage: harkd-ctl"},
        {"harkd-sim", {}, "usage: harkd-sim"},
        {"hushtone", {"libkivraaudioutils.so"}, "usage: hushtone"},
    };
    for (const Case &c : cases) {
        if (!has_program(c.program)) continue;
        SCOPED_TRACE(c.program);
        ProgramRun run = RunCopy(c.program, {"--help"}, c.expected);
        EXPECT_EQ(run.exitStatus, 0) << run.err.substr(0, 2000);
        EXPECT_NE(run.out.find(c.usage), std::string::npos) << run.out;
    }
}

TEST_F(MovedBuildTest, RunnerPlaysThroughTheCopiedLibraryAndSimulator) {
    if (!has_program("hushtone")) GTEST_SKIP() << "the runner is not part of this build";
    ProgramRun run = RunCopy("hushtone", {"--no-progress", "--room-level", "30", "--output", "out.wav"},
                             {"libhushtone.so", "libkivraaudioutils.so"});
    ASSERT_EQ(run.exitStatus, 0) << run.err.substr(0, 4000);
    EXPECT_NE(run.out.find("  library    " + lib_ + "/libhushtone.so "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  level      30 received"), std::string::npos) << run.out;
    struct stat st;
    EXPECT_EQ(stat((work_ + "/out.wav").c_str(), &st), 0);
}

}  // namespace
