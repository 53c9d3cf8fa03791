// What harkd-ctl says, and with which exit status, when something goes
// wrong: failed and short replies, no reply, a lost connection, no daemon,
// a refused version, files it cannot send, a bad command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/ctl/ctl_fixture.h"

namespace ctl_test {
namespace {

// The exit statuses documented in --help and docs/harkd-ctl.md.
const int kReplyFailed = 1;
const int kUsage = 2;
const int kNoDaemon = 3;
const int kRefused = 4;
const int kFile = 5;
// No test here provokes status 6, so it has no constant; HelpListsEverySubcommandAndExitStatus
// still looks for it in --help.
const int kTimeout = 7;
const int kLost = 8;

// A plain substring search, for messages of which a test fixes a part. An empty `part` matches any
// text, so a table entry left empty would check nothing.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- the simulator's faults ----

// Each failure names what happened, as the client library recorded it: the
// daemon's status word, a reply without one or too short for its layout, a
// malformed frame and the check it failed, a close inside a frame or
// between frames.
struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char *name;
    // The frame the rule hits need not be the one the subcommand is named after: PreEnableRefused
    // runs audio-buf-ctrl but faults PRE_ENABLE, the exchange that goes out first.
    SimFault fault;
    // CloseWithoutReply pairs 1 with a NoAnswer rule, so the request is taken, gets no reply, and
    // then loses its connection.
    uint32_t closeAfter;  // the simulator closes after this many frames (0: never)
    SimConnectionFault connectionFault;
    // Added after kPatientTimeout, so a case may give its own --timeout. --json may stand before
    // or after the subcommand; the cases use both orders.
    std::vector<std::string> args;
    int exitStatus;
    // All of stdout, compared exactly and so with its newline. Empty where no reply came and
    // --json was not given.
    const char *out;
    const char *err;    // the one line on stderr, after "harkd-ctl: "
    const char *orErr;  // another line the timing may give, or null
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name in a failure
// instead of a dump of the struct's bytes. It has to stay in FaultCase's namespace to be found.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const SimConnectionFault kServe = SimConnectionFault::None;

// The Short cases sit just below what each layout needs: 97 of 98 bytes for NOISE_ESTIMATE, 9 of
// 10 for KEY_VALUE, and 2 for DSP_VERSION, a status word with no version byte after it. MODE_TIMES
// gets 7: the 2-byte status word, one whole 4-byte time and one byte over, so a broken last time
// spoils the reply. With 0 or 1 byte even the status word is missing, and the expected status is
// -5 instead of -52.
const FaultCase kFaultCases[] = {
    {"FailedStatus", SimFaultRule(SimFaultMode::Status, 7, kSimMsgMicTest), 0, kServe, {"mic-test", "1"},
     kReplyFailed, "mic-test: status -5 (failed)\n",
     "mic-test: the daemon reported a failure: status word 7 in MIC_TEST reply 0x8004 (-5)", nullptr},
    {"NoStatusWord", SimFaultRule(SimFaultMode::Short, 0, kSimMsgSensorHubTest), 0, kServe, {"sensor-hub-test"},
     kReplyFailed, "sensor-hub-test: status -5 (failed)\n",
     "sensor-hub-test: SENSOR_HUB_TEST reply 0x8005 had no status word (0 payload bytes) (-5)", nullptr},
    {"OneByteReply", SimFaultRule(SimFaultMode::Short, 1, kSimMsgDspVersion), 0, kServe, {"dsp-version"},
     kReplyFailed, "dsp-version: status -5 (failed), no version\n",
     "dsp-version: DSP_VERSION reply 0x800B had no status word (1 payload byte) (-5)", nullptr},
    {"PreEnableRefused", SimFaultRule(SimFaultMode::Status, 1, kSimMsgPreEnable), 0, kServe, {"audio-buf-ctrl", "1"},
     kReplyFailed, "audio-buf-ctrl: status -5 (failed)\n",
     "audio-buf-ctrl: the daemon refused the pre-enable exchange: status word 1 in PRE_ENABLE reply 0x8008; the "
     "waiting request was not sent (-5)",
     nullptr},
    {"ControlRefusedAfterPreEnable", SimFaultRule(SimFaultMode::Status, 2, kSimMsgEventLogCtrl), 0, kServe,
     {"event-log-ctrl", "1"}, kReplyFailed, "event-log-ctrl: status -5 (failed)\n",
     "event-log-ctrl: the daemon reported a failure: status word 2 in EVENT_LOG_CTRL reply 0x8006 (-5)", nullptr},
    {"FailedNoiseEstimateJson", SimFaultRule(SimFaultMode::Status, 9, kSimMsgNoiseEstimate), 0, kServe,
     {"--json", "noise-estimate"}, kReplyFailed,
     "{\"request\":\"noise-estimate\",\"status\":-5,\"age\":0,\"field\":0,\"values\":null,\"tail\":null,"
     "\"error\":\"noise-estimate: the daemon reported a failure: status word 9 in NOISE_ESTIMATE reply 0x800A "
     "(-5)\",\"cause\":\"status-word\",\"exit\":1}\n",
     "noise-estimate: the daemon reported a failure: status word 9 in NOISE_ESTIMATE reply 0x800A (-5)", nullptr},
    {"ShortNoiseEstimate", SimFaultRule(SimFaultMode::Short, 97, kSimMsgNoiseEstimate), 0, kServe,
     {"noise-estimate"}, kReplyFailed, "noise-estimate: status -52 (reply too short), age 0, field 0, no values\n",
     "noise-estimate: NOISE_ESTIMATE reply 0x800A was shorter than its layout: 97 payload bytes, 98 needed (-52)",
     nullptr},
    {"ShortVersion", SimFaultRule(SimFaultMode::Short, 2, kSimMsgDspVersion), 0, kServe, {"dsp-version"},
     kReplyFailed, "dsp-version: status -52 (reply too short), no version\n",
     "dsp-version: DSP_VERSION reply 0x800B was shorter than its layout: 2 payload bytes, the status word and at "
     "least one version byte needed (-52)",
     nullptr},
    {"ShortVersionJson", SimFaultRule(SimFaultMode::Short, 2, kSimMsgDspVersion), 0, kServe,
     {"--json", "dsp-version"}, kReplyFailed,
     "{\"request\":\"dsp-version\",\"status\":-52,\"version\":null,\"error\":\"dsp-version: DSP_VERSION reply "
     "0x800B was shorter than its layout: 2 payload bytes, the status word and at least one version byte needed "
     "(-52)\",\"cause\":\"reply-too-short\",\"exit\":1}\n",
     "dsp-version: DSP_VERSION reply 0x800B was shorter than its layout: 2 payload bytes, the status word and at "
     "least one version byte needed (-52)",
     nullptr},
    {"ShortModeTimes", SimFaultRule(SimFaultMode::Short, 7, kSimMsgModeTimes), 0, kServe, {"mode-times"},
     kReplyFailed, "mode-times: status -52 (reply too short), count 0, no times\n",
     "mode-times: MODE_TIMES reply 0x800E was shorter than its layout: 7 payload bytes, the status word and one or "
     "more whole 4-byte times needed (-52)",
     nullptr},
    {"ShortKeyValueJson", SimFaultRule(SimFaultMode::Short, 9, kSimMsgKeyValue), 0, kServe,
     {"--json", "key-value", "1", "2"}, kReplyFailed,
     "{\"request\":\"key-value\",\"status\":-52,\"first\":0,\"second\":0,\"error\":\"key-value: KEY_VALUE "
     "reply 0x800F was shorter than its layout: 9 payload bytes, 10 needed (-52)\",\"cause\":\"reply-too-short\","
     "\"exit\":1}\n",
     "key-value: KEY_VALUE reply 0x800F was shorter than its layout: 9 payload bytes, 10 needed (-52)", nullptr},
    {"NoAnswer", SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgDspVersion), 0, kServe,
     {"--timeout", "200", "dsp-version"}, kTimeout, "", "no reply to dsp-version within 200 ms", nullptr},
    // Garbage of the default seed: its first four bytes make a header of
    // code 0x0004 announcing 40210 payload bytes, of which 46 follow. The
    // client gives up on the frame after its time-out and closes: it is
    // not the daemon that closed.
    {"Garbage", SimFaultRule(SimFaultMode::Garbage, 50, kSimMsgDspVersion), 0, kServe, {"dsp-version"}, kLost, "",
     "no reply to dsp-version: malformed frame from the daemon: code 0x0004 announced 40210 payload bytes, of "
     "which only 46 came within the 1 s frame time-out; the client closed the connection",
     nullptr},
    {"GarbageJson", SimFaultRule(SimFaultMode::Garbage, 50, kSimMsgDspVersion), 0, kServe, {"--json", "dsp-version"},
     kLost,
     "{\"request\":\"dsp-version\",\"error\":\"no reply to dsp-version: malformed frame from the daemon: code "
     "0x0004 announced 40210 payload bytes, of which only 46 came within the 1 s frame time-out; the client closed "
     "the connection\",\"cause\":\"frame-time-out\",\"exit\":8}\n",
     "no reply to dsp-version: malformed frame from the daemon: code 0x0004 announced 40210 payload bytes, of "
     "which only 46 came within the 1 s frame time-out; the client closed the connection",
     nullptr},
    {"HalfAReplyThenClose", SimFaultRule(SimFaultMode::PartialClose, 0, kSimMsgNoiseEstimate), 0, kServe,
     {"noise-estimate"}, kLost, "",
     "no reply to noise-estimate: the daemon closed the connection inside NOISE_ESTIMATE reply 0x800A: 49 of its "
     "98 payload bytes had come",
     nullptr},
    // With --json a failure that has no reply to print is one JSON object
    // on stdout, with the message, its cause and the exit status.
    {"NoAnswerJson", SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgDspVersion), 0, kServe,
     {"--json", "--timeout", "200", "dsp-version"}, kTimeout,
     "{\"request\":\"dsp-version\",\"error\":\"no reply to dsp-version within 200 ms\",\"exit\":7}\n",
     "no reply to dsp-version within 200 ms", nullptr},
    {"HalfAReplyThenCloseJson", SimFaultRule(SimFaultMode::PartialClose, 0, kSimMsgNoiseEstimate), 0, kServe,
     {"noise-estimate", "--json"}, kLost,
     "{\"request\":\"noise-estimate\",\"error\":\"no reply to noise-estimate: the daemon closed the connection "
     "inside NOISE_ESTIMATE reply 0x800A: 49 of its 98 payload bytes had come\",\"cause\":\"closed-in-frame\","
     "\"exit\":8}\n",
     "no reply to noise-estimate: the daemon closed the connection inside NOISE_ESTIMATE reply 0x800A: 49 of its "
     "98 payload bytes had come",
     nullptr},
    {"CloseWithoutReply", SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgModeTimes), 1, kServe, {"mode-times"}, kLost,
     "", "the daemon closed the connection before replying to mode-times", nullptr},
    {"CloseInsteadOfAnswer", SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate), 0, kServe,
     {"noise-estimate"}, kLost, "", "the daemon closed the connection before replying to noise-estimate", nullptr},
    {"CloseInsteadOfAnswerJson", SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate), 0, kServe,
     {"--json", "noise-estimate"}, kLost,
     "{\"request\":\"noise-estimate\",\"error\":\"the daemon closed the connection before replying to "
     "noise-estimate\",\"cause\":\"daemon-closed\",\"exit\":8}\n",
     "the daemon closed the connection before replying to noise-estimate", nullptr},
    // The request's write races the close (see DaemonClosingOnAcceptIsALostConnection).
    {"CloseOnAccept", SimFaultRule(SimFaultMode::None), 0, SimConnectionFault::CloseOnAccept, {"noise-estimate"},
     kLost, "", "the daemon closed the connection before noise-estimate could be sent",
     "the daemon closed the connection before replying to noise-estimate"},
};

// The parameter comes in through WithParamInterface, not TestWithParam, because CtlTest already
// brings the ::testing::Test base and a second one would make it ambiguous.
class CtlFaultTest : public CtlTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs the tool once against a simulator with the case's single fault and compares exit status,
// stdout and stderr. A new kind of failure needs just a new row in kFaultCases.
TEST_P(CtlFaultTest, SaysWhatWentWrong) {
    const FaultCase &c = GetParam();
    HarkdSimConfig config = BaseConfig();
    // Assignment replaces whatever rules the base configuration holds, so the case's rule is the
    // one in force.
    config.faults = {c.fault};
    config.closeAfter = c.closeAfter;
    config.connectionFault = c.connectionFault;
    StartSim(config);
    // The patient time-out goes first so that a later --timeout from the case overrides it:
    // NoAnswer passes 200 and expects "within 200 ms" in the message.
    std::vector<std::string> args = {kPatientTimeout};
    args.insert(args.end(), c.args.begin(), c.args.end());

    CtlRun run = Run(args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.out, c.out);
    // `err` must not be null here, since a std::string cannot be built from a null pointer;
    // `orErr` may be, and is tested first.
    const std::string err = "harkd-ctl: " + std::string(c.err) + "\n";
    // Equality with the whole line, newline included, also proves that nothing else was written to
    // stderr.
    if (c.orErr == nullptr) {
        EXPECT_EQ(run.err, err);
    } else {
        // EXPECT_TRUE by itself would report just "false", so the text actually received is
        // streamed into the failure.
        EXPECT_TRUE(run.err == err || run.err == "harkd-ctl: " + std::string(c.orErr) + "\n") << run.err;
    }
}

// The last argument names each test after its row, giving for example
// Faults/CtlFaultTest.SaysWhatWentWrong/NoAnswer, which can be picked with --gtest_filter. Without
// it the tests would be numbered, and the numbers would shift with each row inserted.
INSTANTIATE_TEST_SUITE_P(Faults, CtlFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// ---- no daemon, refused version ----

struct NoDaemonCase {
    const char *name;
    // True leaves a socket file with nobody listening, so connecting is refused; false leaves the
    // path empty, so it is not found. The two give different system errors and must both end in
    // kNoDaemon.
    bool staleSocket;
    std::vector<std::string> args;
    // The start of the text inside the parentheses. What follows it is not compared.
    const char *reason;
};

// No simulator is started in these tests; the case decides just whether a dead socket file lies at
// the path.
class CtlNoDaemonTest : public CtlTest, public ::testing::WithParamInterface<NoDaemonCase> {};

TEST_P(CtlNoDaemonTest, SaysThereIsNoDaemon) {
    const NoDaemonCase &c = GetParam();
    if (c.staleSocket) {
        // Asserted because without the stale file the run would report a missing path, and the
        // failure would point at the message instead of the setup.
        ASSERT_TRUE(hushtone_test::MakeStaleSocket(socket_));
    }
    CtlRun run = Run(c.args);
    EXPECT_EQ(run.exitStatus, kNoDaemon) << run.err;
    EXPECT_EQ(run.out, "");
    // The next check matches a part of the line, so extra output would slip past it; the count
    // rules that out.
    ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(contains(run.err, "harkd-ctl: no daemon listening on " + socket_ + " (" + c.reason)) << run.err;
}

// Watch is among the cases because it, too, has to give up at once when nobody listens, with the
// same status and message as a single request.
INSTANTIATE_TEST_SUITE_P(
    Connect, CtlNoDaemonTest,
    ::testing::Values(NoDaemonCase{"NoSocketFile", false, {"dsp-version"}, "No such file or directory"},
                      NoDaemonCase{"ListenerGone", true, {"mic-test", "1"}, "Connection refused"},
                      NoDaemonCase{"Watch", false, {"watch"}, "No such file or directory"}),
    [](const ::testing::TestParamInfo<NoDaemonCase> &info) { return std::string(info.param.name); });

// A path that holds something other than a socket is named for what it
// is, not only as a refused connection.
struct NotASocketCase {
    const char *name;
    // Chooses what is created at the socket's path. Any word other than "file" or "folder" makes a
    // FIFO, so a new kind needs its own branch in the test.
    const char *kind;  // "file", "folder", "fifo"
    // Goes into the message right after "it is", so it carries its own article.
    const char *said;
};

class CtlNotASocketTest : public CtlTest, public ::testing::WithParamInterface<NotASocketCase> {};

// Puts the wrong kind of object where the socket should be, then runs the tool twice, plain and
// with --json, expecting the same message on stderr both times.
TEST_P(CtlNotASocketTest, SaysWhatThePathIs) {
    const NotASocketCase &c = GetParam();
    const std::string kind = c.kind;
    if (kind == "file") {
        // The name has to agree with the last part of socket_. Under another name the path would
        // stay empty and the tool would report a missing file instead.
        WriteFile("h.sock", 10);
    } else if (kind == "folder") {
        ASSERT_EQ(mkdir(socket_.c_str(), 0700), 0);
    } else {
        ASSERT_EQ(mkfifo(socket_.c_str(), 0600), 0);
    }
    // The object is created once, before the loop, so the second run also depends on the first
    // having left it in place.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"dsp-version"};
        if (json) args.push_back("--json");
        CtlRun run = Run(args);
        EXPECT_EQ(run.exitStatus, kNoDaemon) << run.err;
        // Built once and used for both streams, which ties the "error" member of the JSON object
        // to the line on stderr.
        const std::string message = "no daemon listening on " + socket_ + ": it is " + c.said +
                                    ", not a daemon's socket (Connection refused; HUSHTONE_HARKD_SOCKET redirects "
                                    "/dev/socket/harkdsock there)";
        EXPECT_EQ(run.err, "harkd-ctl: " + message + "\n");
        // The message is pasted into the JSON unescaped. That holds as long as socket_ contains no
        // quote, backslash or control character.
        EXPECT_EQ(run.out, json ? "{\"request\":\"dsp-version\",\"error\":\"" + message + "\",\"exit\":3}\n" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CtlNotASocketTest,
                         ::testing::Values(NotASocketCase{"RegularFile", "file", "a regular file"},
                                           NotASocketCase{"Folder", "folder", "a folder"},
                                           NotASocketCase{"Fifo", "fifo", "a FIFO"}),
                         [](const ::testing::TestParamInfo<NotASocketCase> &info) {
                             return std::string(info.param.name);
                         });

// A daemon that closes every connection as it accepts it: the request may
// fail to go out, or go out and get no reply, as the two ends' threads
// happen to run; either way it is one exit status and one message, the
// request's loss.
TEST_F(CtlTest, DaemonClosingOnAcceptIsALostConnection) {
    HarkdSimConfig config = BaseConfig();
    config.connectionFault = SimConnectionFault::CloseOnAccept;
    StartSim(config);
    // The file must exist and have a sendable size, here 100 bytes; otherwise load-acoustic-model
    // would end with kFile instead of losing its connection.
    const std::string model = WriteFile("model.bin", 100);
    // Covers requests with no value, one value, two values and a file's contents. audio-buf-ctrl
    // starts with the pre-enable exchange, yet the message has to name the subcommand that was
    // asked for. The first word of each list is that name and is used in the checks below.
    const std::vector<std::vector<std::string>> requests = {
        {"dsp-version"},       {"mic-test", "1"},         {"noise-estimate"},
        {"audio-buf-ctrl", "1"}, {"key-value", "1", "2"}, {"load-acoustic-model", model},
        {"mode-times"},        {"sensor-hub-test"},
    };
    // One run shows one outcome of the race, so the eight requests are repeated: 3 rounds make 24
    // runs, each free to end in either message.
    for (int round = 0; round < 3; ++round) {
        for (const std::vector<std::string> &request : requests) {
            // The checks are shared by all requests; the trace says which one a failure belongs
            // to.
            SCOPED_TRACE(request[0]);
            std::vector<std::string> args = {kPatientTimeout};
            args.insert(args.end(), request.begin(), request.end());
            CtlRun run = Run(args);
            EXPECT_EQ(run.exitStatus, kLost) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err == "harkd-ctl: the daemon closed the connection before " + request[0] +
                                       " could be sent\n" ||
                        run.err == "harkd-ctl: the daemon closed the connection before replying to " + request[0] +
                                       "\n")
                << run.err;
        }
    }
}

// Asks for a version on either side of 2 and expects the refusal to come before any connection is
// made.
TEST_F(CtlTest, RefusedClientVersionConnectsNothing) {
    // The simulator runs so that a connection would be counted. Without a listener the count at
    // the end would prove nothing.
    StartSim();
    for (const char *version : {"1", "3"}) {
        CtlRun run = Run({"--client-version", version, "dsp-version"});
        EXPECT_EQ(run.exitStatus, kRefused) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(contains(run.err, std::string("harkd-ctl: the client library refused client version ") + version))
            << run.err;
    }
    // Checked after both runs, so a connection made by either one shows up.
    EXPECT_EQ(sim_.connectionCount(), 0u);
}

// ---- files ----

struct FileCase {
    const char *name;
    // Chooses what the test puts at the path. "missing" has no branch of its own: the path is
    // named and nothing is created there.
    const char *what;  // "large", "empty", "missing", "folder", "fifo"
    const char *err;   // after "cannot send PATH: "
};

class CtlFileTest : public CtlTest, public ::testing::WithParamInterface<FileCase> {};

// Each case gives load-acoustic-model a path it has to turn down, with a daemon ready to receive
// it, and checks that no model frame arrives.
TEST_P(CtlFileTest, FileThatCannotBeSentSendsNothing) {
    const FileCase &c = GetParam();
    StartSim();
    const std::string what = c.what;
    std::string path = dir_.file("model");
    if (what == "large") {
        // One byte more than the 65535 a frame can carry, the smallest size that has to be
        // refused.
        path = WriteFile("model", 65536);
    } else if (what == "empty") {
        path = WriteFile("model", 0);
    } else if (what == "folder") {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (what == "fifo") {
        // Opening a FIFO with no writer would block: it must be refused
        // before anything opens it.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    CtlRun run = Run({kPatientTimeout, "load-acoustic-model", path});
    EXPECT_EQ(run.exitStatus, kFile) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "harkd-ctl: cannot send " + path + ": " + c.err + "\n");
    // Counts model frames, not connections, so the test does not settle whether the tool connects
    // before it looks at the file.
    EXPECT_EQ(sim_.frameCount(kSimMsgAcousticModel), 0u);
}

// Where the message ends in a number, it is a negative errno value, as with -2 beside "No such
// file or directory". The folder and the FIFO are turned down for their type, and their message
// has no number.
INSTANTIATE_TEST_SUITE_P(
    Files, CtlFileTest,
    ::testing::Values(
        FileCase{"TooLarge", "large", "it is too large (65536 bytes; a frame carries at most 65535) (-27)"},
        FileCase{"Empty", "empty", "the file is empty or cannot be mapped (-22)"},
        FileCase{"Missing", "missing", "No such file or directory (-2)"},
        FileCase{"Folder", "folder", "not a regular file"},
        FileCase{"Fifo", "fifo", "not a regular file"}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

// ---- the command line ----

struct UsageCase {
    const char *name;
    // Passed exactly as written, with no kPatientTimeout in front. NoSubcommand is therefore a
    // truly empty command line, and the --timeout cases hold just the one --timeout they test.
    std::vector<std::string> args;
    const char *err;  // part of the message
};

class CtlUsageTest : public CtlTest, public ::testing::WithParamInterface<UsageCase> {};

// Every row must end in kUsage with a single line on stderr and no connection, so a bad command
// line is caught in full before anything is sent.
TEST_P(CtlUsageTest, BadCommandLineStartsNothing) {
    const UsageCase &c = GetParam();
    StartSim();
    CtlRun run = Run(c.args);
    EXPECT_EQ(run.exitStatus, kUsage) << run.err;
    // With --json on the line, the failure is also one JSON object on stdout.
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
        EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
        // The closing brace and newline are part of the text, so "exit" has to be the last member
        // of the object.
        EXPECT_TRUE(contains(run.out, "\"exit\":2}\n")) << run.out;
    } else {
        EXPECT_EQ(run.out, "");
    }
    ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
    // 11 is the length of "harkd-ctl: ", so this compares the start of the line and not a mention
    // further in.
    EXPECT_EQ(run.err.compare(0, 11, "harkd-ctl: "), 0) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    // Together with the single line checked above, the newline pins the hint to the very end of
    // the message.
    EXPECT_TRUE(contains(run.err, "(see --help)\n")) << run.err;
    EXPECT_EQ(sim_.connectionCount(), 0u);
}

// Numbers are tried just past their limits: 65536 where 65535 is the largest value, 4294967296 (2
// to the 32nd) for key-value, 3600001 for a time-out of at most 3600000. AbbreviatedOption guards
// against the habit of getopt_long, which takes any unambiguous beginning of a long option; here
// "--time" must be unknown.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CtlUsageTest,
    ::testing::Values(UsageCase{"NoSubcommand", {}, "no subcommand"},
                      UsageCase{"UnknownSubcommand", {"frobnicate"}, "unknown subcommand 'frobnicate'"},
                      UsageCase{"MissingValue", {"mic-test"}, "mic-test takes VALUE"},
                      UsageCase{"ExtraArgument", {"sensor-hub-test", "1"}, "sensor-hub-test takes no arguments"},
                      UsageCase{"ValueTooLarge", {"dock-state", "65536"}, "bad dock-state VALUE '65536'"},
                      UsageCase{"NegativeValue", {"mic-test", "-1"}, "bad mic-test VALUE '-1'"},
                      UsageCase{"TrailingJunk", {"mic-test", "12x"}, "bad mic-test VALUE '12x'"},
                      UsageCase{"BareHexPrefix", {"mic-test", "0x"}, "bad mic-test VALUE '0x'"},
                      UsageCase{"NumberTooLarge", {"key-value", "1", "4294967296"}, "bad key-value SECOND"},
                      UsageCase{"OneOfTwo", {"recognition-ctrl", "1"}, "recognition-ctrl takes FIRST SECOND"},
                      UsageCase{"NoFile", {"load-language-model"}, "load-language-model takes FILE"},
                      UsageCase{"WatchWithArgument", {"watch", "now"}, "watch takes no arguments"},
                      // One range and one message at both ends.
                      UsageCase{"ZeroTimeout", {"--timeout", "0", "dsp-version"},
                                "bad --timeout '0': give 1..3600000, decimal or 0x hex"},
                      UsageCase{"TimeoutTooLong", {"--timeout=3600001", "dsp-version"},
                                "bad --timeout '3600001': give 1..3600000, decimal or 0x hex"},
                      UsageCase{"TimeoutWithoutValue", {"dsp-version", "--timeout"}, "--timeout needs a value"},
                      UsageCase{"FlagWithValue", {"--json=1", "dsp-version"}, "--json takes no value"},
                      UsageCase{"UnknownOption", {"--socket", "/tmp/x", "dsp-version"}, "unknown option '--socket'"},
                      UsageCase{"TimeoutLeftOutBeforeAnOption", {"--timeout", "--json", "dsp-version"},
                                "--timeout needs a value, not the option '--json'"},
                      UsageCase{"AbbreviatedOption", {"--time", "200", "dsp-version"}, "unknown option '--time'"}),
    [](const ::testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

// With --json a bad command line is still a JSON object on stdout; the
// request is not known, so it is null.
TEST_F(CtlTest, BadCommandLineWithJsonPrintsAJsonError) {
    // 70000 is above the limit of 65535. No simulator is needed, as the command line is turned
    // down before any connection.
    CtlRun run = Run({"--json", "mic-test", "70000"});
    EXPECT_EQ(run.exitStatus, kUsage);
    EXPECT_EQ(run.out,
              "{\"request\":null,\"error\":\"bad mic-test VALUE '70000': give 0..65535, decimal or 0x hex (see "
              "--help)\",\"exit\":2}\n");
    // After "--", "--json" is an argument, not the option.
    run = Run({"mic-test", "--", "--json"});
    // The status is the same as in the first run, because "--json" is no number and so a bad
    // VALUE. The empty stdout is what shows that the option was not taken.
    EXPECT_EQ(run.exitStatus, kUsage);
    EXPECT_EQ(run.out, "");
}

// The command line itself is good here, so the object names the request, where a usage error has
// null.
TEST_F(CtlTest, FileThatCannotBeSentWithJson) {
    StartSim();
    CtlRun run = Run({"--json", "load-acoustic-model", dir_.file("missing.bin")});
    EXPECT_EQ(run.exitStatus, kFile);
    EXPECT_EQ(run.out, "{\"request\":\"load-acoustic-model\",\"error\":\"cannot send " + dir_.file("missing.bin") +
                           ": No such file or directory (-2)\",\"exit\":5}\n");
}

// Words separated by single blanks, so that a wrapped help line reads as
// one.
std::string Collapsed(const std::string &text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        // Drops a blank at the start or after another blank, so any run of spaces, tabs and
        // newlines shrinks to one space. "  a\n   b " becomes "a b ": a blank at the end is kept,
        // which callers must allow for.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The exit statuses of docs/harkd-ctl.md's table, each with its meaning as
// the table words it (without the backticks).
std::vector<std::pair<std::string, std::string>> DocumentedExitStatuses() {
    // HUSHTONE_SOURCE_DIR has to be a string literal, since it is joined to the path at compile
    // time. The table is read from the source tree when the test runs, so the tree must still be
    // there.
    std::ifstream in(HUSHTONE_SOURCE_DIR "/docs/harkd-ctl.md");
    // ASSERT_TRUE cannot be used in a function that returns a value. If the file does not open,
    // the loop reads nothing and the caller's row count stops the test.
    EXPECT_TRUE(in.good());
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // Each second-level heading decides anew, so the section ends at the next one. A "### "
        // heading does not begin with "## " and leaves the state alone. The title must match to
        // the character.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Exit statuses";
        if (!inSection || line.rfind("| ", 0) != 0) continue;
        // The search starts at 2, past the bar that opens the row. For "| 3 | no daemon | x" this
        // gives 3, the end of the first cell.
        const size_t second = line.find(" | ", 2);
        // Keeps rows whose first cell is digits right up to its end: the first character that is
        // no digit must be where the separator begins. A heading row fails this at its first
        // letter.
        if (second == std::string::npos || line.find_first_not_of("0123456789", 2) != second) continue;
        // In the example above `third` is 15, so the meaning is the 9 characters from 6 on, "no
        // daemon". The table needs a further column after the meaning: without one there is no
        // third separator, and the text would run to the end of the line, closing bar included.
        const size_t third = line.find(" | ", second + 3);
        std::string meaning = line.substr(second + 3, third - second - 3);
        meaning.erase(std::remove(meaning.begin(), meaning.end(), '`'), meaning.end());
        rows.emplace_back(line.substr(2, second - 2), meaning);
    }
    return rows;
}

// --help and docs/harkd-ctl.md list the same exit statuses with the same
// meanings, and both say what --json prints for a failure.
TEST_F(CtlTest, HelpAndDocumentationAgree) {
    CtlRun run = Run({"--help"});
    ASSERT_EQ(run.exitStatus, 0);
    // The help wraps its lines where the table does not, so both are compared with their blanks
    // collapsed.
    const std::string help = Collapsed(run.out);
    const auto rows = DocumentedExitStatuses();
    // Asserted because the loop below would pass without a check if the table were not found. 11
    // is also the number of statuses that HelpListsEverySubcommandAndExitStatus goes through.
    ASSERT_EQ(rows.size(), 11u);
    for (const auto &row : rows) {
        // The space in front keeps a status from matching the tail of a longer one, as 0 would in
        // "130". Number and meaning are searched for as one text, so a meaning listed beside the
        // wrong status fails.
        EXPECT_TRUE(contains(help, " " + row.first + " " + Collapsed(row.second))) << row.first << ": " << row.second;
    }
    for (const char *member : {"\"error\"", "\"cause\"", "\"exit\"", "\"request\":null"}) {
        EXPECT_TRUE(contains(help, member)) << member;
    }
}

// Checks that each subcommand and status has a line of its own in --help. The lists are written
// out here, so a new subcommand has to be added by hand.
TEST_F(CtlTest, HelpListsEverySubcommandAndExitStatus) {
    CtlRun run = Run({"--help"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    for (const char *name : {"load-firmware", "load-acoustic-model", "load-language-model", "mic-test",
                             "sensor-hub-test", "interrupt-test", "event-log-ctrl", "audio-log-ctrl", "audio-buf-ctrl",
                             "dock-state", "recognition-ctrl", "noise-estimate", "dsp-version", "mode-times",
                             "key-value", "watch"}) {
        // The newline and two spaces demand an entry at the start of a line, not a mention in
        // running text. This needs the raw output, as Collapsed would remove the line starts.
        EXPECT_TRUE(contains(run.out, std::string("\n  ") + name + " ")) << name;
    }
    for (int status : {0, 1, 2, 3, 4, 5, 6, 7, 8, 129, 130}) {
        // The space after the number matters: without it, status 1 would be satisfied by the line
        // for 129 or 130.
        EXPECT_TRUE(contains(run.out, "\n  " + std::to_string(status) + " ")) << status;
    }
}

}  // namespace
}  // namespace ctl_test
