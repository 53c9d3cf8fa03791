// Ctrl-C typed on harkd-ctl's terminal, as a person does it: harkd-ctl runs
// in a session of its own on a pseudo-terminal, and the Ctrl-C written to
// the master reaches the terminal's foreground process group. The moments
// are spread around the connect: 0..5 ms after harkd-ctl's main process
// has begun to take SIGINT (a handler, or the signal blocked for a
// signalfd), and 0..5 ms after the simulator has accepted the connection.
// Whatever the moment, a request waiting for a reply that never comes ends
// with 130 and one of its two "interrupted" messages, watch ends with 0 and
// at most its "connected" line; the connection is closed, never reported as
// lost, and no process of harkd-ctl holds the terminal afterwards.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ctl/ctl_fixture.h"

namespace ctl_test {
namespace {

const int kInterrupted = 130;
const int kLongestDelayMs = 5;
const int kTrialsPerDelay = 3;

using Clock = std::chrono::steady_clock;

// A pseudo-terminal's master, and the path of its slave for harkd-ctl.
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) return;
        char name[128];
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof(name)) != 0) {
            close(master_);
            master_ = -1;
            return;
        }
        slave_ = name;
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return master_ >= 0; }
    const std::string &slave() const { return slave_; }

    // Types the terminal's interrupt character (Ctrl-C, the default VINTR).
    bool TypeCtrlC() { return write(master_, "\x03", 1) == 1; }

    // True once no process holds the slave any more (the master then reads
    // end of file or EIO); whatever was echoed is read and dropped.
    bool WaitUntilClosedBySlaves() {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
        while (Clock::now() < deadline) {
            struct pollfd p = {master_, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof(buf));
            if (n == 0 || (n < 0 && errno == EIO)) return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        return false;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// True when /proc says that `pid` (its main thread) catches or blocks
// `sig`: either way the signal no longer takes its default action.
bool takes(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool taken = false;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "SigCgt:") != 0 && line.compare(0, 7, "SigBlk:") != 0) continue;
        const unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
        if ((mask >> (sig - 1)) & 1u) taken = true;
    }
    return taken;
}

// Waits until harkd-ctl's main process takes SIGINT. False when it never
// does (it ended first, or the watchdog).
bool wait_for_sigint_taken(pid_t pid) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
    while (Clock::now() < deadline) {
        if (takes(pid, SIGINT)) return true;
        if (kill(pid, 0) != 0) return false;
        struct timespec pause = {0, 100000};  // a look every 0.1 ms
        nanosleep(&pause, nullptr);
    }
    return false;
}

void pause_ms(int ms) {
    struct timespec pause = {0, static_cast<long>(ms) * 1000000L};
    nanosleep(&pause, nullptr);
}

enum class Anchor {
    kSigintTaken,  // harkd-ctl's main process catches or blocks SIGINT
    kConnected,         // the simulator has accepted the connection
};

// Under an emulator /proc shows the emulator's own handlers and mask,
// which are there from its start.
bool anchor_visible(Anchor anchor) { return anchor != Anchor::kSigintTaken || HARKD_CTL_EMULATOR[0] == '\0'; }

struct TerminalCase {
    const char *name;
    std::vector<std::string> args;
    bool noAnswer;  // the simulator never answers mode-times
    Anchor anchor;
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

class CtlTerminalTest : public CtlTest, public ::testing::WithParamInterface<TerminalCase> {
protected:
    // The end that the documentation gives for a Ctrl-C at any moment.
    void ExpectDocumentedEnd(const TerminalCase &c, const CtlRun &run) {
        const bool watch = c.args.back() == "watch";
        if (watch) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.err, "");
            const std::vector<std::string> lines = Lines(run.out);
            EXPECT_LE(lines.size(), 1u) << run.out;
            if (!lines.empty()) {
                EXPECT_NE(lines[0].find(" connected"), std::string::npos) << run.out;
            }
        } else {
            EXPECT_EQ(run.exitStatus, kInterrupted) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err == "harkd-ctl: interrupted before the reply to mode-times came\n" ||
                        run.err == "harkd-ctl: interrupted before mode-times was sent\n")
                << run.err;
        }
    }
};

TEST_P(CtlTerminalTest, CtrlCAroundTheConnectEndsAsDocumented) {
    const TerminalCase &c = GetParam();
    if (!anchor_visible(c.anchor)) GTEST_SKIP() << "harkd-ctl's own signal state cannot be seen under an emulator";
    HarkdSimConfig config = BaseConfig();
    if (c.noAnswer) config.faults = {SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgModeTimes)};
    StartSim(config);

    uint64_t connections = 0;
    for (int delayMs = 0; delayMs <= kLongestDelayMs; ++delayMs) {
        for (int trial = 0; trial < kTrialsPerDelay; ++trial) {
            SCOPED_TRACE("Ctrl-C " + std::to_string(delayMs) + " ms after the moment, trial " + std::to_string(trial));
            Terminal terminal;
            if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
            CtlProcess ctl(socket_, c.args, terminal.slave());
            ASSERT_TRUE(ctl.started());
            if (c.anchor == Anchor::kSigintTaken) {
                ASSERT_TRUE(wait_for_sigint_taken(ctl.pid())) << ctl.Finish().err;
            } else {
                ASSERT_TRUE(sim_.waitForConnections(connections + 1, kWatchdogMs)) << ctl.Finish().err;
            }
            pause_ms(delayMs);
            ASSERT_TRUE(terminal.TypeCtrlC());
            CtlRun run = ctl.Finish();
            ExpectDocumentedEnd(c, run);
            // Every run connects once, even when the Ctrl-C came first, and
            // closes its connection itself.
            ++connections;
            EXPECT_TRUE(sim_.waitForConnections(connections, kWatchdogMs));
            EXPECT_TRUE(sim_.waitForNoClient(kWatchdogMs));
            EXPECT_TRUE(terminal.WaitUntilClosedBySlaves()) << "a process of harkd-ctl still holds the terminal";
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CtlTerminalTest,
    ::testing::Values(
        TerminalCase{"RequestAfterSigintIsTaken", {kPatientTimeout, "mode-times"}, true, Anchor::kSigintTaken},
        TerminalCase{"RequestAfterTheConnect", {kPatientTimeout, "mode-times"}, true, Anchor::kConnected},
        TerminalCase{"WatchAfterSigintIsTaken", {"watch"}, false, Anchor::kSigintTaken},
        TerminalCase{"WatchAfterTheConnect", {"watch"}, false, Anchor::kConnected}),
    [](const ::testing::TestParamInfo<TerminalCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctl_test
