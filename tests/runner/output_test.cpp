// Where the result goes: the runner never destroys a file it was not asked
// to write. An output that is one of the run's inputs, by any spelling or
// link, is refused before anything is written; a regular file (or a link to
// one) is replaced whole; a FIFO and /dev/null are written through; other
// things at the path are refused and left as they are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/wav_io.h"
#include "tests/runner/runner_process.h"
#include "tests/support/test_env.h"

namespace {

using runner_test::list_folder;
using runner_test::read_text;
using runner_test::run_runner;
using runner_test::run_runner_at;
using runner_test::work_folder;
using runner_test::write_text;

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(work_folder(dir_.path()).c_str(), 0755), 0);
        runner_test::write_test_wav(work("tone.wav"), runner_test::noise_at(-20, 2 * 4800, 3), 48000, 2);
        runner_test::write_test_wav(work("room.wav"), runner_test::noise_at(-45, 4800, 4), 48000, 1);
        std::string table;
        for (int level = hushtone_runner::kMinLevel; level <= hushtone_runner::kMaxLevel; ++level) table += std::to_string(level) + " 0.5 7\n";
        write_text(work("table.txt"), table);
    }
    std::string work(const std::string &name) const { return work_folder(dir_.path()) + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> names = list_folder(work_folder(dir_.path()));
        std::sort(names.begin(), names.end());
        return names;
    }
    hushtone_test::TempDir dir_;
};

struct SameFileCase {
    const char *name;
    const char *inputOption;  // which input the output collides with
    const char *input;
    const char *output;       // "@" is the work folder
    const char *role;
};

void PrintTo(const SameFileCase &c, std::ostream *os) { *os << c.name; }

class SameFileTest : public OutputTest, public ::testing::WithParamInterface<SameFileCase> {};

// Every spelling of an input, and every link to it, is refused with one
// line, and the input keeps every byte.
TEST_P(SameFileTest, RefusedBeforeAnythingIsWritten) {
    const SameFileCase &c = GetParam();
    ASSERT_EQ(symlink("tone.wav", work("tone-link.wav").c_str()), 0);
    ASSERT_EQ(link(work("tone.wav").c_str(), work("tone-hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("room.wav", work("room-link.wav").c_str()), 0);
    ASSERT_EQ(link(work("table.txt").c_str(), work("table-hard.txt").c_str()), 0);
    std::string input = read_text(work(c.input));
    std::vector<std::string> before = files();
    std::string output = c.output;
    if (output[0] == '@') output = work_folder(dir_.path()) + output.substr(1);

    runner_test::RunnerRun run = run_runner(dir_.path(), {c.inputOption, c.input, "--output", output});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.err, std::string("hushtone: error: the output ") + output + " is the same file as the " + c.role +
                           " " + c.input + "; name another output (nothing was written)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_text(work(c.input)), input);
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameFileTest,
    ::testing::Values(SameFileCase{"RingtoneSameName", "--ringtone", "tone.wav", "tone.wav", "ringtone"},
                      SameFileCase{"RingtoneDotSlash", "--ringtone", "tone.wav", "./tone.wav", "ringtone"},
                      SameFileCase{"RingtoneAbsolute", "--ringtone", "tone.wav", "@/tone.wav", "ringtone"},
                      SameFileCase{"RingtoneThroughSymlink", "--ringtone", "tone.wav", "tone-link.wav", "ringtone"},
                      SameFileCase{"RingtoneHardLink", "--ringtone", "tone.wav", "tone-hard.wav", "ringtone"},
                      SameFileCase{"RoomRecordingSymlinkGiven", "--room-noise", "room-link.wav", "room.wav",
                                   "room recording"},
                      SameFileCase{"GainTable", "--gain-table", "table.txt", "table.txt", "gain table"},
                      SameFileCase{"GainTableHardLink", "--gain-table", "table.txt", "table-hard.txt",
                                   "gain table"}),
    [](const ::testing::TestParamInfo<SameFileCase> &info) { return info.param.name; });

// A link to a regular file: the file it names gets the result, with its
// permissions; the link stays a link.
TEST_F(OutputTest, SymlinkToAFileReplacesTheFileItNames) {
    ASSERT_EQ(mkdir(work("results").c_str(), 0755), 0);
    write_text(work("results/real.wav"), "old");
    ASSERT_EQ(chmod(work("results/real.wav").c_str(), 0640), 0);
    ASSERT_EQ(symlink("results/real.wav", work("link.wav").c_str()), 0);
    runner_test::RunnerRun run = run_runner(dir_.path(), {"--output", "link.wav"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(work("link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(work("results/real.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    hushtone_runner::FloatAudio audio;
    std::string error;
    EXPECT_TRUE(hushtone_runner::read_audio_file(work("results/real.wav"), "output", &audio, &error)) << error;
    EXPECT_EQ(list_folder(work("results")), std::vector<std::string>{"real.wav"});
}

// A file whose mode bits let no one write it is refused, not replaced behind
// its owner's back. Root passes every access(2) check, so the mode bits
// decide: the same refusal holds whether the tests run as root or not.
struct ReadOnlyCase {
    const char *name;
    mode_t mode;
    bool throughLink;  // --output names a symbolic link to the file
};

void PrintTo(const ReadOnlyCase &c, std::ostream *os) { *os << c.name; }

class ReadOnlyTest : public OutputTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyTest, IsRefusedAndKept) {
    const ReadOnlyCase &c = GetParam();
    write_text(work("kept.wav"), "kept");
    ASSERT_EQ(chmod(work("kept.wav").c_str(), c.mode), 0);
    std::string output = "kept.wav";
    if (c.throughLink) {
        ASSERT_EQ(symlink("kept.wav", work("link.wav").c_str()), 0);
        output = "link.wav";
    }
    struct stat before;
    ASSERT_EQ(stat(work("kept.wav").c_str(), &before), 0);
    std::vector<std::string> names = files();
    runner_test::RunnerRun run = run_runner(dir_.path(), {"--output", output});
    EXPECT_EQ(run.exitStatus, 1);
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(run.err, "hushtone: error: cannot write " + output + ": the file is read-only (mode " + mode +
                           "); make it writable or name another output (nothing was written)\n");
    struct stat after;
    ASSERT_EQ(stat(work("kept.wav").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_text(work("kept.wav")), "kept");
    EXPECT_EQ(files(), names);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyTest,
                         ::testing::Values(ReadOnlyCase{"ReadableByAll", 0444, false},
                                           ReadOnlyCase{"OwnerOnly", 0400, false},
                                           ReadOnlyCase{"Executable", 0555, false},
                                           ReadOnlyCase{"NoBitsAtAll", 0000, false},
                                           ReadOnlyCase{"ThroughALink", 0444, true}),
                         [](const ::testing::TestParamInfo<ReadOnlyCase> &info) { return info.param.name; });

// A file only its group may write is not read-only: as root it is replaced;
// as another user the permission check still refuses it.
TEST_F(OutputTest, GroupWritableFileIsNotReadOnly) {
    write_text(work("shared.wav"), "old");
    ASSERT_EQ(chmod(work("shared.wav").c_str(), 0020), 0);
    runner_test::RunnerRun run = run_runner(dir_.path(), {"--output", "shared.wav"});
    if (geteuid() == 0) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(read_text(work("shared.wav")), "old");
    } else {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, "hushtone: error: cannot write shared.wav: Permission denied\n");
        ASSERT_EQ(chmod(work("shared.wav").c_str(), 0600), 0);
        EXPECT_EQ(read_text(work("shared.wav")), "old");
    }
}

// A FIFO with a reader: the reader gets the whole WAV, the FIFO stays.
TEST_F(OutputTest, FifoIsWrittenThrough) {
    ASSERT_EQ(mkfifo(work("listen.wav").c_str(), 0644), 0);
    int reader = open(work("listen.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    runner_test::RunnerProcess runner(dir_.path(), {"--output", "listen.wav"}, dir_.path());
    std::string received;
    bool writerSeen = false;
    while (true) {
        struct pollfd pfd = {reader, POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 60000), 0) << "the watchdog ran out";
        char buffer[65536];
        ssize_t n = read(reader, buffer, sizeof(buffer));
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
            writerSeen = true;
        } else if (n == 0 && (writerSeen || !runner.running())) {
            break;  // the writer closed it (or the runner failed before writing)
        }
    }
    close(reader);
    runner_test::RunnerRun run = runner.finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("output     listen.wav"), std::string::npos) << run.out;
    ASSERT_GT(received.size(), 44u);
    EXPECT_EQ(received.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(received.compare(8, 4, "WAVE"), 0);
    struct stat st;
    ASSERT_EQ(lstat(work("listen.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// /dev/null takes the result and stays the character device it is.
TEST_F(OutputTest, DevNullStaysADevice) {
    std::vector<std::string> before = files();
    runner_test::RunnerRun run = run_runner(dir_.path(), {"--output", "/dev/null"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(files(), before);
}

// "--output -" is the runner's standard output: a WAV stream into a pipe,
// with the report on standard error instead; /dev/stdout is the same.
TEST_F(OutputTest, DashWritesAWavStreamToTheStandardOutput) {
    for (const char *output : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(output);
        runner_test::RunnerProcess runner(dir_.path(), {"--no-progress", "--output", output}, dir_.path());
        runner_test::RunnerRun run = runner.finish();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        ASSERT_GT(run.out.size(), 44u);
        EXPECT_EQ(run.out.compare(0, 4, "RIFF"), 0);
        EXPECT_EQ(run.out.compare(8, 4, "WAVE"), 0);
        uint32_t riffSize = 0;
        memcpy(&riffSize, run.out.data() + 4, 4);  // little-endian, as this host
        EXPECT_EQ(riffSize + 8u, run.out.size()) << "the header announces what came";
        EXPECT_NE(run.err.find("Hushtone run"), std::string::npos) << run.err;
        std::string named = std::string("  output     ") + (output[0] == '-' ? "the standard output" : output) + "\n";
        EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
        std::vector<std::string> names = files();
        EXPECT_TRUE(std::find(names.begin(), names.end(), "-") == names.end()) << "no file named '-'";
    }
}

// A terminal gets no binary result, however it is named; it is called what
// it is.
TEST_F(OutputTest, TerminalIsRefusedByName) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Held open, so that the terminal stays up between the runs.
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string refusal =
        "it is a terminal, and the result is a binary WAV file; redirect it (> out.wav, | aplay) or name a file\n";
    struct Case {
        const char *output;
        std::string message;
    };
    const Case cases[] = {
        {"-", "hushtone: error: cannot write the standard output (output -): " + refusal},
        {"/dev/stdout", "hushtone: error: cannot write /dev/stdout: " + refusal},
        {terminal.c_str(), "hushtone: error: cannot write " + terminal + ": " + refusal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const std::string errPath = dir_.file("err.txt");
        pid_t pid = fork();
        if (pid == 0) {
            int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (slave < 0 || err < 0 || chdir(work_folder(dir_.path()).c_str()) != 0) _exit(126);
            dup2(slave, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execl(HUSHTONE_RUNNER_PATH, HUSHTONE_RUNNER_PATH, "--output", c.output, static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_text(errPath), c.message);
    }
    struct pollfd pfd = {master, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "nothing reached the terminal";
    close(held);
    close(master);
}

struct RefusedKindCase {
    const char *name;
    const char *output;
    std::string message;
};

void PrintTo(const RefusedKindCase &c, std::ostream *os) { *os << c.name; }

class RefusedKindTest : public OutputTest, public ::testing::WithParamInterface<RefusedKindCase> {};

// Things that are not files are refused and left where they are.
TEST_P(RefusedKindTest, LeftAsItIs) {
    const RefusedKindCase &c = GetParam();
    ASSERT_EQ(symlink("nowhere.wav", work("dangling.wav").c_str()), 0);
    ASSERT_EQ(mkdir(work("folder.wav").c_str(), 0755), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", work("socket.wav").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    std::vector<std::string> before = files();

    runner_test::RunnerRun run = run_runner(dir_.path(), {"--output", c.output});
    close(sock);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.err, "hushtone: error: cannot write " + std::string(c.output) + ": " + c.message + "\n");
    EXPECT_EQ(files(), before);
    struct stat st;
    ASSERT_EQ(lstat(work("dangling.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(work("socket.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedKindTest,
    ::testing::Values(
        RefusedKindCase{"DanglingSymlink", "dangling.wav",
                        "it is a symbolic link to nothing (No such file or directory); the runner does not create "
                        "files through a dangling link"},
        RefusedKindCase{"Socket", "socket.wav",
                        "it is a socket; an output is a regular file, a FIFO or /dev/null, and nothing else is "
                        "replaced"},
        RefusedKindCase{"OtherDevice", "/dev/zero",
                        "it is a character device; an output is a regular file, a FIFO or /dev/null, and nothing "
                        "else is replaced"},
        RefusedKindCase{"Folder", "folder.wav", "Is a directory"}),
    [](const ::testing::TestParamInfo<RefusedKindCase> &info) { return info.param.name; });

// The files the runner runs from are inputs too: its executable, the
// libraries it and its worker load, and the effect library that a bare name
// finds through dlopen's search. The runner's build is copied into the
// test's folder and run from there with LD_LIBRARY_PATH on the copy, so that
// a regression overwrites the copy, not the build.
struct OwnFileCase {
    const char *name;
    std::vector<std::string> args;  // "%" is the copy's folder
    const char *what;               // "output", "plot"
    const char *path;               // the file named, as given
    const char *role;
    const char *file;               // as the message names it
};

void PrintTo(const OwnFileCase &c, std::ostream *os) { *os << c.name; }

class OwnFileTest : public OutputTest, public ::testing::WithParamInterface<OwnFileCase> {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        namespace fs = std::filesystem;
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
        copy_ = std::string(real) + "/build";
        fs::path bin = fs::path(HUSHTONE_RUNNER_PATH).parent_path();
        fs::path lib = bin.parent_path() / "lib";
        fs::create_directories(copy_ + "/bin");
        fs::create_directories(copy_ + "/lib");
        for (const char *name : {"hushtone", "harkd-sim"}) fs::copy_file(bin / name, copy_ + "/bin/" + name);
        for (const char *name : {"libhushtone.so", "liblog.so", "libkivraaudioutils.so"}) {
            fs::copy_file(lib / name, copy_ + "/lib/" + name);
        }
        // Another copy where a bare name would be taken for a path.
        fs::copy_file(lib / "libhushtone.so", work("libhushtone.so"));
        const char *old = getenv("LD_LIBRARY_PATH");
        if (old != nullptr) oldLibraryPath_ = old, hadLibraryPath_ = true;
        setenv("LD_LIBRARY_PATH", (copy_ + "/lib").c_str(), 1);
    }
    void TearDown() override {
        if (hadLibraryPath_) {
            setenv("LD_LIBRARY_PATH", oldLibraryPath_.c_str(), 1);
        } else {
            unsetenv("LD_LIBRARY_PATH");
        }
    }
    std::string expand(std::string s) const {
        size_t at = s.find('%');
        if (at != std::string::npos) s.replace(at, 1, copy_);
        return s;
    }
    std::vector<std::string> copy_files() const {
        std::vector<std::string> names;
        for (const char *sub : {"/bin", "/lib"}) {
            for (const std::string &name : list_folder(copy_ + sub)) names.push_back(sub + std::string("/") + name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string copy_;
    std::string oldLibraryPath_;
    bool hadLibraryPath_ = false;
};

TEST_P(OwnFileTest, IsRefusedAndUnchanged) {
    const OwnFileCase &c = GetParam();
    std::string path = expand(c.path);
    std::string before = read_text(path);
    ASSERT_FALSE(before.empty());
    std::vector<std::string> ours = copy_files(), theirs = files();
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(expand(a));
    runner_test::RunnerRun run = run_runner_at(copy_ + "/bin/hushtone", dir_.path(), args);
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    const std::string what = c.what;
    EXPECT_EQ(run.err, "hushtone: error: the " + what + " " + path + " is the same file as the " + c.role + " " +
                           expand(c.file) + "; name another " + what + " (nothing was written)\n");
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(copy_files(), ours);
    EXPECT_EQ(files(), theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OwnFileTest,
    ::testing::Values(
        OwnFileCase{"Runner", {"--output", "%/bin/hushtone"}, "output", "%/bin/hushtone", "runner",
                    "%/bin/hushtone"},
        OwnFileCase{"Simulator", {"--output", "%/bin/harkd-sim"}, "output", "%/bin/harkd-sim", "daemon simulator",
                    "%/bin/harkd-sim"},
        OwnFileCase{"LogLibrary", {"--output", "%/lib/liblog.so"}, "output", "%/lib/liblog.so", "loaded library",
                    "%/lib/liblog.so"},
        OwnFileCase{"SpeakerHelperLibrary", {"--output", "%/lib/libkivraaudioutils.so"}, "output",
                    "%/lib/libkivraaudioutils.so", "loaded library", "%/lib/libkivraaudioutils.so"},
        OwnFileCase{"EffectLibrary", {"--output", "%/lib/libhushtone.so"}, "output", "%/lib/libhushtone.so",
                    "effect library", "%/lib/libhushtone.so"},
        // Found by dlopen's search, so only the worker knows which file it
        // is: not the copy in the folder the runner runs in.
        OwnFileCase{"EffectLibraryByBareName", {"--library", "libhushtone.so", "--output", "%/lib/libhushtone.so"},
                    "output", "%/lib/libhushtone.so", "effect library", "%/lib/libhushtone.so"},
        OwnFileCase{"EffectLibraryByBareNameInASweep",
                    {"--library", "libhushtone.so", "--sweep", "20:30:10", "--plot", "%/lib/libhushtone.so"}, "plot",
                    "%/lib/libhushtone.so", "effect library", "%/lib/libhushtone.so"}),
    [](const ::testing::TestParamInfo<OwnFileCase> &info) { return info.param.name; });

// The same copy runs with the bare name, and the report says which file was
// loaded; the copy in the runner's folder is an ordinary file to it.
TEST_F(OwnFileTest, BareNameReportsTheFileLoaded) {
    runner_test::RunnerRun run =
        run_runner_at(copy_ + "/bin/hushtone", dir_.path(), {"--library", "libhushtone.so", "--output", "out.wav"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("library    libhushtone.so (" + copy_ + "/lib/libhushtone.so)"), std::string::npos)
        << run.out;
}

}  // namespace
