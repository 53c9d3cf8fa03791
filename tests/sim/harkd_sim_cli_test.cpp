// Runs the harkd-sim program itself (host builds only: a cross-built child
// is not reliably spawned under the emulator).
#include <gtest/gtest.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/harkd-sim/harkd_sim.h"
#include "tests/sim/raw_client.h"
#include "tests/support/level_range.h"
#include "tests/support/test_env.h"

// Passed to posix_spawn, so the simulator inherits the environment of the test. POSIX leaves its
// declaration to the program that uses it.
extern char **environ;

namespace {

using sim_test::Be16;
using sim_test::Be32;
using sim_test::Frame;
using sim_test::RawClient;
using Read = RawClient::Read;

// Limits each poll in ReadLine and Drain, and the whole of Wait, in milliseconds. The poll limit
// starts anew with each byte or chunk, so a stream that trickles can hold a reader for longer than
// ten seconds in total.
constexpr int kWaitMs = 10000;

// Owns the child process and the read ends of its two pipes. A positive pid_ means a child that
// has still to be collected: Wait does that and resets it, otherwise the destructor kills the
// child and collects it, so a test that fails half way leaves no simulator running.
class Program {
public:
    explicit Program(const std::vector<std::string> &args) {
        int out[2], err[2];
        // A failure here leaves pid_ at -1, so started() is false and the test can stop before it
        // talks to a program that is not there.
        if (pipe(out) != 0 || pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child before the program starts: the write ends become its
        // descriptors 1 and 2, and the read ends, which belong to the test, are closed there.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<char *> argv;
        std::string binary = HARKD_SIM_BINARY;
        argv.push_back(&binary[0]);
        // argv needs writable char pointers, so the strings are copied first and the pointers
        // taken from the copy. Neither `copy` nor `binary` may change between here and
        // posix_spawn, or the pointers in argv would dangle.
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The program starts with the default dispositions and an empty
        // mask, whatever the test runner ignores or blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // Without these two flags posix_spawn ignores the signal sets stored in the attributes. An
        // ignored SIGINT or a blocked SIGTERM would then be inherited and the stop tests could
        // hang on it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
        // explicit -1 that started() and the destructor depend on.
        if (posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // The test must drop its own copies of the write ends. With them open the pipes would not
        // reach their end when the child exits, and Drain would sit out its full time limit.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    // SIGKILL cannot be caught, so the waitpid after it does not hang on a simulator that ignores
    // gentler signals. After a successful Wait pid_ is -1 and both calls are skipped, which keeps
    // them away from a process number the system may have given to another process.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    bool started() const { return pid_ > 0; }
    // Call it only while pid_ is positive: after started() and before a successful Wait. With pid_
    // at -1, kill would address every process the test is allowed to signal.
    void Signal(int sig) { kill(pid_, sig); }

    // One line from stdout, without its newline; false on time-out or end.
    bool ReadLine(std::string *line) {
        // Reads a byte at a time so that nothing beyond the newline is taken: from "a\nb" it
        // returns "a" and leaves "b" in the pipe for Stdout(). When it returns false, the part of
        // a line read so far stays in `line`.
        line->clear();
        for (;;) {
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return false;
            char c;
            if (read(out_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }

    // Everything left on a stream, up to its end.
    static std::string Drain(int fd) {
        // Stops at the end of the stream, at an error or after kWaitMs without data, and returns
        // what came in until then; the caller cannot tell these apart. While the program still
        // holds the pipe open, the call therefore lasts until the time limit.
        std::string all;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) break;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // Best called after Wait, when the exit has closed the write ends. Wait itself does not read
    // the pipes, so a program that writes more than a pipe holds blocks before it can exit; the
    // tests with much traffic pass --quiet or log to a file.
    std::string Stdout() { return Drain(out_); }
    std::string Stderr() { return Drain(err_); }

    // Exit status, or -1 when the program does not end in time (it is then
    // killed) or ends by a signal.
    int Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int status = 0;
        for (;;) {
            // WNOHANG returns 0 while the child runs, so the loop checks every 10 ms and can give
            // up at the deadline, which a blocking waitpid could not.
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            // On time-out pid_ keeps its value, which leaves the killing and collecting to the
            // destructor.
            if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        // A death by signal becomes -1, not a status. A test that sends SIGTERM and expects 0 thus
        // also proves that the program handled the signal: the default action would end it with -1
        // here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Gives each test a socket path in a temporary folder of its own, so tests that run side by side
// do not meet on one socket.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all, so no test has to check the
        // build kind itself.
        if (HARKD_SIM_CROSSCOMPILED) GTEST_SKIP() << "the program is run on the build host only";
    }

    // Starts the program on a private socket and checks its listening line.
    void Launch(std::unique_ptr<Program> *program, std::vector<std::string> args) {
        // The socket option goes in front of the caller's arguments, in a copy, so `args` holds
        // just what the test is about. An ASSERT that fails below returns from Launch only; the
        // calling test goes on.
        args.insert(args.begin(), {"--socket", socket_});
        program->reset(new Program(args));
        ASSERT_TRUE((*program)->started());
        std::string line;
        // Waiting for this line is what makes it possible to connect right afterwards: the program
        // has to print it once the socket listens, not before. If none comes, the failure message
        // shows what the program wrote to stderr.
        ASSERT_TRUE((*program)->ReadLine(&line)) << (*program)->Stderr();
        EXPECT_EQ(line, "harkd-sim: listening on " + socket_);
    }

    // Declared before socket_, because members are initialised in order of declaration and the
    // path is made from the folder.
    hushtone_test::TempDir dir_;
    std::string socket_ = dir_.file("h.sock");
};

struct StopCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores. The same holds for the other case types here.
    const char *name;
    int signal;
};

class CliStopTest : public CliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStopTest, ServesNotifiesAndStopsCleanly) {
    std::unique_ptr<Program> program;
    const std::string log = dir_.file("sim.log");
    Launch(&program, {"--level", "42", "--age", "7", "--log", log});
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    Frame f;
    // 0x000A asks for the noise estimate. A reply carries the request's code with the top bit set,
    // hence 0x800A.
    ASSERT_TRUE(client.Ask(0x000A, {0, 1}, &f));
    EXPECT_EQ(f.code, 0x800A);
    // The 98 bytes are a 2-byte status, a 2-byte field, the 4-byte age, 21 values of 4 bytes (84)
    // and three 2-byte words at the end: 2 + 2 + 4 + 84 + 6.
    ASSERT_EQ(f.length, 98);
    EXPECT_EQ(Be16(&f.payload[0]), 0);
    EXPECT_EQ(Be32(&f.payload[4]), 7u);
    // Values 3 to 8 together hold the noise in units of 1/256, so the shift by 8 gives the raw
    // value. For level 42 that is 10^4.2 = 15848.9, rounded to 15849; the six values add up to
    // 15849 * 256 = 4057344.
    uint32_t sum = 0;
    for (int i = 3; i <= 8; ++i) sum += Be32(&f.payload[8 + 4 * i]);
    EXPECT_EQ(sum >> 8, static_cast<uint32_t>(round(pow(10.0, 4.2))));

    // The reply proves the client is connected: the notification reaches it.
    program->Signal(SIGUSR1);
    // A notification is no reply, so its code comes without the top bit.
    ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, 0x0001);
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{0, 1}));

    program->Signal(GetParam().signal);
    // Wait comes before the checks on the socket file, stdout and the log: only after the exit is
    // the clean-up done and the log complete.
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_TRUE(client.WaitClosed());
    struct stat st;
    // lstat looks at the path itself, so anything left there, even a dangling link, makes it
    // succeed and the test fail.
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "socket file left behind";
    EXPECT_EQ(program->Stdout(), "") << "only the listening line goes to stdout";

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("recv code=0x000A len=2 data=00 01"), std::string::npos) << text.str();
}

// The generator turns each case into a readable name, such as
// Signals/CliStopTest.ServesNotifiesAndStopsCleanly/Term, in place of a number.
INSTANTIATE_TEST_SUITE_P(Signals, CliStopTest,
                         ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Int", SIGINT},
                                           StopCase{"Hangup", SIGHUP}, StopCase{"Quit", SIGQUIT}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    uint16_t code;
    std::vector<uint8_t> request;
    // The payload length in the reply's header, status word included and the 4-byte header not.
    uint16_t length;
    int status;             // expected status word
    // -1 skips the check. Any other value needs a payload of at least 44 bytes, since value 8 ends
    // there (8 + 4 * 8 + 4).
    int64_t rawNoise;       // expected sum of values 3..8 >> 8, or -1
    bool closes;            // the connection ends after the reply
};

class CliOptionTest : public CliTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOptionTest, OptionShapesTheReply) {
    const OptionCase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    std::unique_ptr<Program> program;
    Launch(&program, args);
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_TRUE(client.Send(c.code, c.request));
    Frame f;
    ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, c.code | 0x8000);
    ASSERT_EQ(f.length, c.length);
    // A payload cut below two bytes has no status word to read.
    if (c.length >= 2) {
        EXPECT_EQ(Be16(&f.payload[0]), c.status);
    }
    if (c.rawNoise >= 0) {
        uint32_t sum = 0;
        for (int i = 3; i <= 8; ++i) sum += Be32(&f.payload[8 + 4 * i]);
        EXPECT_EQ(sum >> 8, static_cast<uint32_t>(c.rawNoise));
    }
    // With a close the stream must end after the one reply. Otherwise a second request with
    // another code shows that the connection is still in step and that a fault tied to a code
    // leaves the rest alone.
    if (c.closes) {
        EXPECT_TRUE(client.WaitClosed());
    } else {
        // Other codes are answered normally.
        ASSERT_TRUE(client.Ask(0x0004, {0, 1}, &f));
        EXPECT_EQ(f.code, 0x8004);
        EXPECT_EQ(Be16(&f.payload[0]), 0);
    }
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_EQ(program->Stderr(), "") << "--quiet logs nothing";
}

// Options appear both as two arguments and joined by "=", and codes with and without 0x in either
// case, so each spelling is parsed once. In Values the six entries of 256 add up to 1536, and 1536
// >> 8 gives 6. NumbersWithBlanks also shows that a status fault leaves the noise values in the
// reply.
INSTANTIATE_TEST_SUITE_P(
    Options, CliOptionTest,
    ::testing::Values(
        OptionCase{"Raw", {"--raw", "5000"}, 0x000A, {0, 1}, 98, 0, 5000, false},
        OptionCase{"Values",
                   {"--values", "0,0,0,256,256,256,256,256,256,0,0,0,0,0,0,0,0,0,0,0,0"},
                   0x000A, {0, 1}, 98, 0, 6, false},
        OptionCase{"StatusForOneCode", {"--fault", "status=5", "--fault-code", "0x000A"}, 0x000A, {0, 1}, 98, 5, -1,
                   false},
        OptionCase{"ShortForOneCode", {"--fault=short=9", "--fault-code=0x000f"}, 0x000F, {}, 9, 0, -1, false},
        OptionCase{"DelayForOneCode", {"--delay-ms", "50", "--fault-code", "0x000B"}, 0x000B, {}, 16, 0, -1, false},
        OptionCase{"CloseAfter", {"--close-after", "1"}, 0x0005, {}, 2, 0, -1, true},
        // Blanks around numbers count for nothing, before and after alike.
        OptionCase{"NumbersWithBlanks", {"--raw", " 5000", "--fault", "status=5 ", "--fault-code", " 000a "},
                   0x000A, {0, 1}, 98, 5, 5000, false}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

TEST_F(CliTest, PartialCloseAndGarbage) {
    {
        // Both halves use the same socket path. Each ends its program and waits for the exit, so
        // the second can listen where the first did.
        std::unique_ptr<Program> program;
        Launch(&program, {"--fault", "partial-close", "--quiet"});
        RawClient client;
        ASSERT_TRUE(client.Connect(socket_));
        ASSERT_TRUE(client.Send(0x000A, {0, 1}));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(client.WaitClosed(&bytes));
        // A 4-byte header and half of the 98-byte payload. The header still announces 98, so a
        // client that relies on it waits for 49 bytes that do not come.
        ASSERT_EQ(bytes.size(), 4u + 49u);
        EXPECT_EQ(Be16(&bytes[2]), 98);
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }
    {
        std::unique_ptr<Program> program;
        Launch(&program, {"--fault", "garbage=12", "--seed", "7", "--quiet"});
        RawClient client;
        ASSERT_TRUE(client.Connect(socket_));
        ASSERT_TRUE(client.Send(0x000B));
        std::vector<uint8_t> bytes;
        // Garbage replaces the whole reply, header included, so these bytes are read by count and
        // not as a frame. Their content is not checked here.
        EXPECT_EQ(client.ReadBytes(12, &bytes), Read::Ok);
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }
}

// Started on the socket of a running simulator, a second one refuses, says
// why, and leaves the socket to the first, which serves on.
TEST_F(CliTest, RefusesASocketARunningDaemonListensOn) {
    std::unique_ptr<Program> first;
    Launch(&first, {"--quiet"});
    struct stat before;
    // The inode number is noted so that the check below can tell the first simulator's socket file
    // from a new one at the same path.
    ASSERT_EQ(lstat(socket_.c_str(), &before), 0);

    // Started directly, not by Launch, because no listening line may appear.
    Program second({"--socket", socket_, "--quiet"});
    ASSERT_TRUE(second.started());
    // Status 1 stands for a start that failed, as against 2 for arguments that are refused. The
    // reason is printed in spite of --quiet, which silences the log but not this error.
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Stderr(), "harkd-sim: " + socket_ + " is in use by a running daemon\n");
    EXPECT_EQ(second.Stdout(), "");

    struct stat after;
    ASSERT_EQ(lstat(socket_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    Frame f;
    ASSERT_TRUE(client.Ask(0x0004, {0, 1}, &f));
    EXPECT_EQ(f.code, 0x8004);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 0);
}


struct ConnectionFaultCase {
    const char *name;
    // The word given to --connection-fault, so it must match the program's spelling.
    const char *mode;
    // What a client sees; the simulator is then stopped by SIGTERM.
    void (*check)(const std::string &socket);
};

class CliConnectionFaultTest : public CliTest, public ::testing::WithParamInterface<ConnectionFaultCase> {};

TEST_P(CliConnectionFaultTest, ShapesEveryConnection) {
    std::unique_ptr<Program> program;
    Launch(&program, {"--connection-fault", GetParam().mode, "--quiet"});
    // An ASSERT that fails inside `check` returns from that function only; the program is still
    // stopped and its exit status still checked.
    GetParam().check(socket_);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_EQ(program->Stderr(), "");
}

void NeverAccepted(const std::string &socket) {
    // One connection waits in the queue, the next finds it full.
    RawClient queued;
    // The connect succeeds although the simulator accepts nothing: the kernel completes it as soon
    // as there is room in the listen queue, and the request then waits in the socket's buffer.
    ASSERT_TRUE(queued.Connect(socket));
    ASSERT_TRUE(queued.Send(0x0004, {0, 1}));
    // On Linux a non-blocking connect to a Unix socket fails with EAGAIN when the queue is full. A
    // missing daemon would give another error, so errno tells the two apart.
    EXPECT_EQ(harkd_sim_connect_nonblocking(socket), -1);
    EXPECT_EQ(errno, EAGAIN);
}

void NeverRead(const std::string &socket) {
    RawClient client;
    ASSERT_TRUE(client.Connect(socket));
    const std::vector<uint8_t> request = sim_test::MakeFrame(0x000A, {0, 1});
    size_t sent = 0;
    // MSG_DONTWAIT turns a full buffer into an error where the call would otherwise block for
    // good, and MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE. The limit of
    // a million ends the loop if the simulator does read.
    while (sent < 1000000 &&
           send(client.fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size())) {
        ++sent;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    EXPECT_LT(sent, 1000000u) << "the simulator reads";
    Frame f;
    // This wait is expected to run out, so it is kept to 100 ms.
    EXPECT_EQ(client.ReadFrame(&f, 100), Read::Timeout) << "a request was answered";
}

void Flooded(const std::string &socket) {
    RawClient client;
    ASSERT_TRUE(client.Connect(socket));
    Frame f;
    // The client sends nothing, so each frame comes unasked. Checking code and payload every time
    // shows that the flood keeps whole frames and does not lose its place in the stream.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        ASSERT_EQ(f.code, 0x0001);
        ASSERT_EQ(f.payload, (std::vector<uint8_t>{0, 1}));
    }
}

void ClosedAtOnce(const std::string &socket) {
    // The second round shows that the fault holds for later connections too and that the simulator
    // goes on listening.
    for (int i = 0; i < 2; ++i) {
        RawClient client;
        ASSERT_TRUE(client.Connect(socket));
        std::vector<uint8_t> rest;
        ASSERT_TRUE(client.WaitClosed(&rest));
        EXPECT_TRUE(rest.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CliConnectionFaultTest,
    ::testing::Values(ConnectionFaultCase{"NeverAccept", "never-accept", NeverAccepted},
                      ConnectionFaultCase{"StopReading", "stop-reading", NeverRead},
                      ConnectionFaultCase{"Flood", "flood", Flooded},
                      ConnectionFaultCase{"CloseOnAccept", "close-on-accept", ClosedAtOnce}),
    [](const ::testing::TestParamInfo<ConnectionFaultCase> &info) { return std::string(info.param.name); });

// With a timeline or the coupling the program listens for the ring's
// reports on SOCKET.ring, next to its socket, and removes it when it stops.
TEST_F(CliTest, RoomTimelineAndCouplingTakeTheRingsReports) {
    std::unique_ptr<Program> program;
    Launch(&program, {"--room-timeline", "0:30,1:40", "--coupling", "50", "--quiet"});
    const std::string ringPath = socket_ + ".ring";
    struct stat st;
    ASSERT_EQ(lstat(ringPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    RawClient ring;
    ASSERT_TRUE(ring.Connect(ringPath));
    // The first line reports 48000 frames with a mean square of 0.001, the second that the ring
    // has reached frame 96000. At 48 kHz that is second 2, past the step at second 1, so the room
    // is at level 40.
    const std::string lines = "out 48000 0.001\nat 96000\n";
    ASSERT_EQ(send(ring.fd(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    Frame f;
    ASSERT_TRUE(client.Ask(kSimMsgNoiseEstimate, {0, 1}, &f));
    ASSERT_EQ(f.payload.size(), 98u);
    uint32_t sum = 0;
    for (size_t i = 3; i <= 8; ++i) sum += Be32(&f.payload[8 + 4 * i]);
    // Level 40 gives 10^4 = 10000. The coupling of 50 dB adds 10^5 * 0.001 = 100.
    EXPECT_EQ(sum >> 8, 10100u) << "a room at 40 and the ring's second at -30 dBFS";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_NE(lstat(ringPath.c_str(), &st), 0);
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
}

TEST_F(CliTest, CloseFaultEndsTheConnectionInsteadOfAReply) {
    std::unique_ptr<Program> program;
    Launch(&program, {"--fault", "close", "--fault-code", "0x000A", "--quiet"});
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_TRUE(client.Send(0x000A, {0, 1}));
    std::vector<uint8_t> rest;
    ASSERT_TRUE(client.WaitClosed(&rest));
    EXPECT_TRUE(rest.empty());
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0);
}

struct BadCase {
    const char *name;
    std::vector<std::string> args;
};

class CliBadArgumentTest : public CliTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CliBadArgumentTest, ExitsWithTwoAndOneLine) {
    std::vector<std::string> args = GetParam().args;
    // The cases are built before any fixture has a folder, so they write SOCK where the socket
    // path belongs and it is filled in here.
    for (std::string &a : args)
        if (a == "SOCK") a = socket_;
    Program program(args);
    ASSERT_TRUE(program.started());
    // Status 2 means refused arguments. The program has to exit by itself; one that started to
    // serve would make Wait return -1 at its deadline.
    EXPECT_EQ(program.Wait(), 2);
    const std::string err = program.Stderr();
    // rfind with position 0 can only match at the start, so this checks the prefix. The count of
    // newlines then holds the message to a single line.
    EXPECT_EQ(err.rfind("harkd-sim: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(program.Stdout(), "");
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "nothing may listen";
}

// Numeric cases sit just past a limit where they can: one level above and below the range, status
// 65536 for a 16-bit word, and raw 16777216, which is 2^24 and would overflow 32 bits when
// multiplied by 256. Others leave out a value an option needs, give one to an option that takes
// none, or combine options that exclude each other.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CliBadArgumentTest,
    ::testing::Values(BadCase{"NoSocket", {"--level", "30"}},
                      BadCase{"SocketWithoutPath", {"--socket"}},
                      BadCase{"Unknown", {"--socket", "SOCK", "--loud"}},
                      BadCase{"LevelTooHigh", {"--socket", "SOCK", "--level", std::to_string(hushtone_test::kHighestLevel + 1)}},
                      BadCase{"LevelTooLow", {"--socket", "SOCK", "--level", std::to_string(hushtone_test::kLowestLevel - 1)}},
                      BadCase{"LevelNotANumber", {"--socket", "SOCK", "--level", "3x"}},
                      BadCase{"RawTooLarge", {"--socket", "SOCK", "--raw", "16777216"}},
                      BadCase{"RawNegative", {"--socket", "SOCK", "--raw", "-1"}},
                      BadCase{"TwoNoiseSources", {"--socket", "SOCK", "--level", "30", "--raw", "5"}},
                      BadCase{"TooFewValues", {"--socket", "SOCK", "--values", "1,2,3"}},
                      BadCase{"TooManyValues",
                              {"--socket", "SOCK", "--values", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}},
                      BadCase{"EmptyValue", {"--socket", "SOCK", "--values", "0,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}},
                      BadCase{"UnknownFault", {"--socket", "SOCK", "--fault", "explode"}},
                      BadCase{"StatusWithoutN", {"--socket", "SOCK", "--fault", "status"}},
                      BadCase{"NoAnswerWithN", {"--socket", "SOCK", "--fault", "no-answer=3"}},
                      BadCase{"StatusTooLarge", {"--socket", "SOCK", "--fault", "status=65536"}},
                      BadCase{"TimelineNotAtZero", {"--socket", "SOCK", "--room-timeline", "3:30"}},
                      BadCase{"TimelineWithALevel", {"--socket", "SOCK", "--room-timeline", "0:30", "--level", "30"}},
                      BadCase{"CouplingOverValues",
                              {"--socket", "SOCK", "--coupling", "--values",
                               "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}},
                      BadCase{"CouplingTooStrong", {"--socket", "SOCK", "--coupling", "91"}},
                      BadCase{"CodeNotARequest", {"--socket", "SOCK", "--fault-code", "0x000D"}},
                      BadCase{"CodeNotHex", {"--socket", "SOCK", "--fault-code", "zz"}},
                      BadCase{"DelayMissing", {"--socket", "SOCK", "--delay-ms"}},
                      BadCase{"CloseWithN", {"--socket", "SOCK", "--fault", "close=1"}},
                      BadCase{"UnknownConnectionFault", {"--socket", "SOCK", "--connection-fault", "hang"}},
                      BadCase{"ConnectionFaultMissing", {"--socket", "SOCK", "--connection-fault"}},
                      BadCase{"QuietWithValue", {"--socket", "SOCK", "--quiet=1"}},
                      BadCase{"QuietAndVerbose", {"--socket", "SOCK", "--quiet", "--verbose"}}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpPrintsUsage) {
    Program program({"--help"});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.Wait(), 0);
    const std::string help = program.Stdout();
    // Help goes to stdout with status 0, unlike the usage errors above, which go to stderr with
    // status 2.
    EXPECT_EQ(help.rfind("usage: harkd-sim --socket PATH", 0), 0u);
    // The level range and the fault modes as the effect and the simulator
    // have them, not as words of their own.
    const std::string levels = std::to_string(kSimMinLevel) + ".." + std::to_string(kSimMaxLevel);
    EXPECT_NE(help.find("noise level " + levels + " (default " + std::to_string(HarkdSimConfig().level) + ")"),
              std::string::npos)
        << help;
    // Walks the simulator's own table, so a fault mode added there without a mention in the help
    // text fails here.
    for (const SimFaultSpelling &fault : kSimFaultSpellings) {
        EXPECT_NE(help.find(fault.name), std::string::npos) << fault.name;
    }
}

// A level outside the range is refused with the range in the message.
TEST_F(CliTest, LevelOutsideTheRangeNamesTheRange) {
    // Tries the nearest value on each side of the range. The whole message is compared, so the
    // range in it has to follow the constants and the refused value has to be quoted as given.
    for (int level : {kSimMinLevel - 1, kSimMaxLevel + 1}) {
        Program program({"--socket", socket_, "--level", std::to_string(level)});
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.Wait(), 2);
        EXPECT_EQ(program.Stderr(), "harkd-sim: --level must be " + std::to_string(kSimMinLevel) + ".." +
                                        std::to_string(kSimMaxLevel) + ", not '" + std::to_string(level) +
                                        "' (see --help)\n");
    }
}

}  // namespace
