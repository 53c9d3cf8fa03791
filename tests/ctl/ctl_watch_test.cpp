// watch, and Ctrl-C: every step waits for the line or the simulator's event
// that shows the step before it has happened.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/ctl/ctl_fixture.h"

namespace ctl_test {
namespace {


// A UTC time to the millisecond: 2024-05-01T12:34:56.789Z.
bool is_time(const std::string &text) {
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != sizeof(kShape) - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
        if (!ok) return false;
    }
    return true;
}

// The watch line of an event, with its time.
bool is_event(const std::string &line, const std::string &event, bool json) {
    const size_t timeSize = 24;
    if (json) {
        const std::string head = "{\"time\":\"", middle = "\",\"event\":\"", tail = "\"}";
        return line.size() > head.size() + timeSize && line.compare(0, head.size(), head) == 0 &&
               is_time(line.substr(head.size(), timeSize)) &&
               line.substr(head.size() + timeSize) == middle + event + tail;
    }
    return line.size() > timeSize && is_time(line.substr(0, timeSize)) && line.substr(timeSize) == " " + event;
}

class CtlWatchTest : public CtlTest, public ::testing::WithParamInterface<bool> {
protected:
    // Reads the next line and checks that it reports `event`.
    void ExpectEvent(CtlProcess &watch, const std::string &event) {
        const bool json = GetParam();
        const std::string name = json && event == "connection lost" ? "connection-lost" : event;
        std::string line;
        ASSERT_TRUE(watch.ReadLine(&line)) << "no line for " << event;
        EXPECT_TRUE(is_event(line, name, json)) << line;
    }
};

TEST_P(CtlWatchTest, PrintsNotificationsAndLostConnectionsUntilCtrlC) {
    StartSim();
    std::vector<std::string> args = {"watch"};
    if (GetParam()) args.push_back("--json");
    CtlProcess watch(socket_, args);
    ASSERT_TRUE(watch.started());
    ExpectEvent(watch, "connected");
    // The connection may still wait in the simulator's backlog.
    ASSERT_TRUE(sim_.waitForConnections(1, kWatchdogMs));

    // A notification of another kind is no notification; had it printed a
    // line, the next two lines would not match.
    ASSERT_TRUE(sim_.sendNotify(2));
    ASSERT_TRUE(sim_.sendNotify(1));
    ExpectEvent(watch, "notification");

    // The daemon drops the connection: watch says so and connects again.
    sim_.dropClient();
    ExpectEvent(watch, "connection lost");
    ExpectEvent(watch, "connected");
    ASSERT_TRUE(sim_.waitForConnections(2, kWatchdogMs));
    ASSERT_TRUE(sim_.sendNotify(1));
    ExpectEvent(watch, "notification");

    // The daemon goes away for good: watch keeps trying until Ctrl-C, and
    // Ctrl-C is not a lost connection.
    sim_.stop();
    ExpectEvent(watch, "connection lost");
    watch.Signal(SIGINT);
    CtlRun run = watch.Finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Output, CtlWatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Json" : "Text");
                         });

// A stop signal sent to harkd-ctl's process (its main process; the library
// runs in a worker of another process group) and the status it gives a
// request; watch always ends with 0.
struct StopCase {
    const char *name;
    int signal;
    int requestStatus;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class CtlStopTest : public CtlTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CtlStopTest, WatchStopsCleanlyWhileConnected) {
    StartSim();
    CtlProcess watch(socket_, {"watch"});
    ASSERT_TRUE(watch.started());
    std::string line;
    ASSERT_TRUE(watch.ReadLine(&line));
    ASSERT_TRUE(is_event(line, "connected", false)) << line;
    ASSERT_TRUE(sim_.waitForConnections(1, kWatchdogMs));

    watch.Signal(GetParam().signal);
    CtlRun run = watch.Finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "") << "nothing after the connected line";
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(sim_.waitForNoClient(kWatchdogMs));
}

TEST_P(CtlStopTest, RequestWaitingForItsReplyStopsCleanly) {
    HarkdSimConfig config = BaseConfig();
    config.faults = {SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgModeTimes)};
    StartSim(config);
    CtlProcess ctl(socket_, {kPatientTimeout, "mode-times"});
    ASSERT_TRUE(ctl.started());
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgModeTimes, 1, kWatchdogMs));

    ctl.Signal(GetParam().signal);
    CtlRun run = ctl.Finish();
    EXPECT_EQ(run.exitStatus, GetParam().requestStatus) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "harkd-ctl: interrupted before the reply to mode-times came\n");
    EXPECT_TRUE(sim_.waitForNoClient(kWatchdogMs));
}

INSTANTIATE_TEST_SUITE_P(Signals, CtlStopTest,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"Term", SIGTERM, 130},
                                           StopCase{"Hangup", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctl_test
