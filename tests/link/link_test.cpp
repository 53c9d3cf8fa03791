// The DSP link against the daemon simulator: connection states, requests,
// replies and their log lines.
#include <sys/socket.h>
#include <sys/un.h>

#include "harkd/harkd_users.h"
#include "tests/link/link_fixture.h"
#include "tests/noise/handover_fixture.h"

namespace {

using namespace hushtone_test;
using android::EffectHushtoneContext;

constexpr int D = ANDROID_LOG_DEBUG;
constexpr int E = ANDROID_LOG_ERROR;
// Logged whenever an enable finds the link disconnected, the very first connection included.
const char kStale[] = "HARKD connection is stale.  Reconnecting...";
const char kConnected[] = "HARKD connected successfully";

// ---- Enabling in each state of the link --------------------------------------

enum class Before {
    Fresh,          // never connected, daemon listening
    Connected,      // connected by an earlier enable
    NoDaemon,       // nothing listens
    OtherCaller,    // another caller in the process holds the connection
    TableCleared,   // another caller's harkd_disconnect ended the link's connection
    DaemonDropped,  // the daemon closed the connection, callback seen
};

// One row of the state table: the state before an enable and what that enable must change. The
// errors, connections and requests are differences across the enable; the other results are the
// state found afterwards.
struct EnableCase {
    const char *name;
    Before before;
    // Lines of the enable; "%E" stands for the new error count.
    std::vector<std::pair<int, std::string>> lines;
    bool connectedAfter;
    uint32_t errors;       // added to the error count
    uint64_t connections;  // accepted by the daemon during the enable
    size_t requests;       // noise estimate requests it received
    // Whether the noise list has grown by this hand-over.
    bool listed;
    int32_t level;  // the hand-over's level afterwards, no reply having come
    bool ready;     // no answer can come: the first buffer need not wait
};

const std::vector<EnableCase> &EnableCases() {
    static const std::vector<EnableCase> cases = {
        {"Fresh", Before::Fresh, {{D, kStale}, {D, kConnected}}, true, 0, 1, 1, true, 0, false},
        {"Connected", Before::Connected, {}, true, 0, 0, 1, true, 0, false},
        {"NoDaemon",
         Before::NoDaemon,
         {{D, kStale}, {E, "Error -1 connecting to HARKD"}},
         false,
         1,
         0,
         0,
         false,
         50,
         true},
        // The link joins the other caller's connection with its own table.
        {"OtherCaller", Before::OtherCaller, {{D, kStale}, {D, kConnected}}, true, 0, 0, 1, true,
         0, false},
        // The link sees that its table is no longer registered and connects
        // again before its request.
        {"TableCleared", Before::TableCleared, {{D, kStale}, {D, kConnected}}, true, 0, 1, 1, true,
         0, false},
        {"DaemonDropped",
         Before::DaemonDropped,
         {{D, kStale}, {D, kConnected}},
         true,
         0,
         1,
         1,
         true,
         0,
         false},
    };
    return cases;
}

// Does nothing, so a disconnect reported to the other caller leaves the link's own counters alone.
void IgnoreCallback() {}

class EnableTest : public LinkFixture, public ::testing::WithParamInterface<size_t> {
protected:
    // A member and not a local of the test, so the table still exists when TearDown() disconnects
    // the client.
    harkd_callbacks other_ = {};
};

TEST_P(EnableTest, FollowsTheStateTable) {
    const EnableCase &c = EnableCases()[GetParam()];
    HarkdSimConfig config = Config();
    config.faults = {SimNoAnswerToNoise()};  // keeps the hand-over listed
    if (c.before != Before::NoDaemon) StartSim(config);

    switch (c.before) {
        case Before::Fresh:
        case Before::NoDaemon:
            break;
        case Before::Connected:
            Enable(NewHandover());
            ASSERT_TRUE(gDspConnected.load());
            ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
            break;
        case Before::OtherCaller:
            other_.disconnect_cb = IgnoreCallback;
            ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &other_), 0);
            ASSERT_TRUE(sim_.waitForConnections(1, 5000));
            break;
        case Before::TableCleared:
            Enable(NewHandover());
            ASSERT_TRUE(gDspConnected.load());
            ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
            harkd_disconnect();
            break;
        case Before::DaemonDropped: {
            Enable(NewHandover());
            ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
            uint32_t disconnects = gDspDisconnectCount.load();
            sim_.dropClient();
            WaitForDisconnect(disconnects);
            EXPECT_FALSE(gDspConnected.load());
            break;
        }
    }
    LevelHandover *handover = NewHandover();
    size_t listedBefore = noise_list_size();
    uint32_t errorsBefore = gDspErrorCount.load();
    uint64_t connectionsBefore = sim_.connectionCount();
    size_t requestsBefore = sim_.frameCount(kSimMsgNoiseEstimate);
    ClearLogLines();

    Enable(handover);

    if (c.requests > 0) {
        ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, requestsBefore + c.requests, 5000));
    }
    if (c.connections > 0) {
        ASSERT_TRUE(sim_.waitForConnections(connectionsBefore + c.connections, 5000));
    }
    EXPECT_EQ(gDspConnected.load(), c.connectedAfter);
    EXPECT_EQ(gDspErrorCount.load() - errorsBefore, c.errors);
    EXPECT_EQ(sim_.connectionCount() - connectionsBefore, c.connections);
    EXPECT_EQ(sim_.frameCount(kSimMsgNoiseEstimate) - requestsBefore, c.requests);
    EXPECT_EQ(noise_list_size() - listedBefore, c.listed ? 1u : 0u);
    EXPECT_EQ(Level(handover), c.level);
    EXPECT_EQ(Ready(handover), c.ready);

    std::vector<LogLine> expected;
    for (const auto &line : c.lines) {
        std::string text = line.second;
        size_t at = text.find("%E");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(errorsBefore + 1));
        expected.push_back(LogLine{line.first, kEffectTag, text});
    }
    std::vector<LogLine> got = EffectLines();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].priority, expected[i].priority) << got[i].text;
        EXPECT_EQ(got[i].text, expected[i].text);
    }
    if (c.before == Before::OtherCaller) {
        EXPECT_TRUE(sim_.clientConnected()) << "the other caller's connection was closed";
        EXPECT_TRUE(harkd_table_registered(&other_)) << "the other caller was taken off";
        EXPECT_EQ(harkd_registered_tables(), 2);
    }
}

// The parameter is a row index and the row's name becomes the test's name, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(States, EnableTest, ::testing::Range<size_t>(0, EnableCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(EnableCases()[info.param].name);
                         });

// A failed connect is not remembered: two enables without a daemon make two attempts, two errors
// and two log lines.
TEST_F(LinkFixture, EnableWithoutDaemonTriesAgainNextTime) {
    uint64_t attempts = connect_redirect_count();
    uint32_t errors = gDspErrorCount.load();
    Enable(NewHandover());
    Enable(NewHandover());
    EXPECT_EQ(connect_redirect_count() - attempts, 2u);
    EXPECT_EQ(gDspErrorCount.load() - errors, 2u);
    EXPECT_EQ(CountLogLines(kEffectTag, "Error -1 connecting to HARKD", E), 2u);
    // Once the daemon is there, the next enable connects.
    StartSim(Config());
    LevelHandover *c = NewHandover();
    Enable(c);
    EXPECT_TRUE(gDspConnected.load());
    EXPECT_TRUE(WaitUntil([&] { return Ready(c); }));
    // The default level of Config().
    EXPECT_EQ(Level(c), 35);
}

// The audio thread may reach the first buffer before the enable's link
// step has run: when that step finds no daemon, the wait begun ends at once
// with level 50 instead of running out its second.
TEST_F(LinkFixture, FailedConnectionEndsAWaitAlreadyBegun) {
    LevelHandover *handover = NewHandover();
    // Done by hand because the test calls the link directly, without Enable(), to start the wait
    // before the request.
    level_handover_clear(handover);
    Waiter audio(handover);
    // The log line shows that the wait has begun; asking the link earlier could end it before it
    // started.
    ASSERT_TRUE(WaitForLogLine(WaitingLine(handover)));
    dsp_get_noise_estimate(handover);  // no daemon listens
    EXPECT_FALSE(audio.Join()) << "the wait ran out";
    EXPECT_EQ(Level(handover), 50);
    EXPECT_EQ(CountLogLines(kEffectTag, TimedOutLine(handover)), 0u);
}

// The enable command clears the ready flag before it asks the link, so an
// instance enabled again waits for the answer to its new request.
TEST_F(LinkFixture, EnableCommandClearsTheReadyFlag) {
    // Answers the first enable and withholds the answer to the second, so a ready flag seen at the
    // end could only be left over from the first.
    StartSim(Config());
    effect_handle_t h = NewInstance();
    const LevelHandover *handover = &reinterpret_cast<EffectHushtoneContext *>(h)->handover;
    // The qualified name picks the command builder; plain Enable would be the fixture's member,
    // which drives the link directly.
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Enable()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ready(handover); }));  // the first answer
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Disable()), 0);

    sim_.setFaults({SimNoAnswerToNoise()});
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Enable()), 0);
    // One request for each of the two enables. Its arrival also shows that the command has got
    // past clearing the flag.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 2, 5000));
    EXPECT_FALSE(Ready(handover));
    EXPECT_EQ(noise_list_size(), 1u);
}

// A level delivered for an earlier enable is replaced by the default when
// the next enable finds no daemon: the enable clears the ready flag before
// the link gives up on it.
TEST_F(LinkFixture, DefaultReplacesTheLevelOfAnEarlierEnable) {
    StartSim(Config(33));
    effect_handle_t h = NewInstance();
    const LevelHandover *handover = &reinterpret_cast<EffectHushtoneContext *>(h)->handover;
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Enable()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ready(handover); }));
    EXPECT_EQ(Level(handover), 33);
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Disable()), 0);
    // Taken before the stop, which brings on the disconnect callback.
    const uint32_t disconnects = gDspDisconnectCount.load();
    sim_.stop();
    // The link must know of the loss first, so that the next enable tries to connect and does not
    // write to a dead connection.
    WaitForDisconnect(disconnects);

    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Enable()), 0);
    // The connect attempt is made on the link's thread, so the command's reply alone does not mean
    // that the default has been set.
    SettleLink();
    // The 33 of the first enable must be gone; the source then tells this 50 from a delivered
    // level.
    EXPECT_EQ(Level(handover), 50);
    EXPECT_EQ(level_handover_source(handover), HUSHTONE_LEVEL_FAILED);
    EXPECT_TRUE(Ready(handover));
}

TEST_F(LinkFixture, RegistersOnlyItsTwoCallbacks) {
    StartSim(Config());
    Enable(NewHandover());
    ASSERT_TRUE(gDspConnected.load());
    harkd_callbacks expected = {};
    expected.noise_estimate_cb = dsp_noise_est_cb;
    expected.disconnect_cb = dsp_disconnect_cb;
    // The table holds nothing but function pointers, so comparing bytes also proves that the other
    // slots are null.
    EXPECT_EQ(memcmp(&gDspCallbacks, &expected, sizeof(expected)), 0);
}

// Drops the connection after a served request, checks the line with both counters, and then has a
// second hand-over served over a new connection.
TEST_F(LinkFixture, DisconnectCallbackLogsBothCountersAndTheNextEnableReconnects) {
    StartSim(Config(28));
    LevelHandover *first = NewHandover();
    Enable(first);
    ASSERT_TRUE(WaitUntil([&] { return Ready(first); }));

    uint32_t disconnects = gDspDisconnectCount.load();
    uint32_t errors = gDspErrorCount.load();
    sim_.dropClient();
    WaitForDisconnect(disconnects);
    EXPECT_FALSE(gDspConnected.load());
    EXPECT_EQ(gDspDisconnectCount.load(), disconnects + 1);
    EXPECT_EQ(CountLogLines(kEffectTag,
                            "received DSP disconnect callback (disconnect count " +
                                std::to_string(disconnects + 1) + ", error count " +
                                std::to_string(errors) + ")",
                            E),
              1u);

    ClearLogLines();
    // Differs from the first level, so the second hand-over can only pass with a fresh reply.
    sim_.setLevel(44);
    LevelHandover *second = NewHandover();
    Enable(second);
    EXPECT_TRUE(gDspConnected.load());
    EXPECT_TRUE(sim_.waitForConnections(2, 5000));
    ASSERT_TRUE(WaitUntil([&] { return Ready(second); }));
    EXPECT_EQ(Level(second), 44);
    // The first hand-over was served already and is no longer listed, so the later reply leaves
    // its 28 alone.
    EXPECT_EQ(Level(first), 28);
    EXPECT_TRUE(HasLinesInOrder({{D, kEffectTag, kStale}, {D, kEffectTag, kConnected}}));
}

// A daemon that still holds the connection but no longer reads it: the
// link's requests fail to be written while it stays connected.
class DeafPeerTest : public LinkFixture {
protected:
    void TearDown() override {
        LinkFixture::TearDown();  // disconnects first: no callback
        if (client_ >= 0) close(client_);
        if (listen_ >= 0) close(listen_);
    }

    // The link can connect as soon as this returns: the kernel queues the connection, so the
    // enable completes before anyone calls accept().
    void Listen() {
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listen_, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // Strictly shorter, so that the zeroed address keeps a terminating null after the path.
        ASSERT_LT(socketPath_.size(), sizeof(addr.sun_path));
        memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listen_, 1), 0);
    }

    // Takes the link's pending connection and stops reading it.
    void AcceptAndStopReading() {
        client_ = accept(listen_, nullptr, nullptr);
        ASSERT_GE(client_, 0);
        // On a Unix stream socket this makes the client's later writes fail, while the open
        // descriptor keeps the client from seeing an end of the stream.
        ASSERT_EQ(shutdown(client_, SHUT_RD), 0);
    }

    int listen_ = -1;
    int client_ = -1;
};

// The first enable's request is written before reading stops; the second one fails with -5. That
// counts as an error and gives level 50, but the link keeps its connection and leaves the
// hand-over listed.
TEST_F(DeafPeerTest, FailedRequestKeepsTheConnectionAndGivesFifty) {
    Listen();
    Enable(NewHandover());
    ASSERT_TRUE(gDspConnected.load());
    AcceptAndStopReading();

    LevelHandover *handover = NewHandover();
    uint32_t errors = gDspErrorCount.load();
    size_t listed = noise_list_size();
    uint64_t attempts = connect_redirect_count();
    ClearLogLines();
    Enable(handover);

    EXPECT_TRUE(gDspConnected.load()) << "only -22 makes the link reconnect";
    // No further connect was tried.
    EXPECT_EQ(connect_redirect_count(), attempts);
    EXPECT_EQ(gDspErrorCount.load(), errors + 1);
    EXPECT_EQ(noise_list_size(), listed + 1);
    EXPECT_EQ(Level(handover), 50);
    EXPECT_TRUE(Ready(handover)) << "no answer can come: its first buffer need not wait";
    std::vector<LogLine> lines = EffectLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, E);
    EXPECT_EQ(lines[0].text, "Error -5 requesting noise estimate from DSP (error count " +
                                 std::to_string(errors + 1) + ")");
}

// A daemon that took the link's connection and has stopped reading it, its
// socket's buffer full: no request can be written, yet the connection
// stays. The test later drains the buffer and answers, as a daemon that
// catches up would.
class StalledPeerTest : public DeafPeerTest {
protected:
    // The link connected and its buffer filled: the first enable's request
    // and then requests of the test's own, until one cannot go out.
    void ConnectAndFill() {
        Listen();
        first_ = NewHandover();
        Enable(first_);
        ASSERT_TRUE(gDspConnected.load());
        client_ = accept(listen_, nullptr, nullptr);
        ASSERT_GE(client_, 0);
        int status = 0;
        for (int i = 0; i < 100000 && status == 0; ++i) {
            status = harkd_get_noise_estimate(1);
            if (status == 0) ++filled_;
        }
        ASSERT_EQ(status, -EIO) << "the socket never filled";
    }

    // Reads everything the link wrote; the noise requests among it.
    size_t DrainRequests() {
        std::vector<uint8_t> bytes;
        uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = recv(client_, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        const uint8_t request[] = {0x00, 0x0a, 0x00, 0x02, 0x00, 0x01};
        size_t requests = 0;
        for (size_t at = 0; at + sizeof(request) <= bytes.size(); at += sizeof(request)) {
            EXPECT_EQ(memcmp(bytes.data() + at, request, sizeof(request)), 0) << "at " << at;
            ++requests;
        }
        EXPECT_EQ(bytes.size() % sizeof(request), 0u);
        return requests;
    }

    // The daemon's answer for `level`, as the simulator builds it.
    void Answer(int level) {
        std::vector<uint8_t> frame = {0x80, 0x0a, 0x00, 98, 0, 0, 0, 0, 0, 0, 0, 0};
        for (uint32_t v : harkd_sim_values_for_raw(harkd_sim_raw_for_level(level))) {
            for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(v >> shift));
        }
        frame.resize(4 + 98, 0);
        ASSERT_EQ(send(client_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    LevelHandover *first_ = nullptr;
    size_t filled_ = 0;
};

// A request that could not be written plays 50 at once and stays listed:
// the daemon's later answer (to an earlier request) still reaches it.
TEST_F(StalledPeerTest, FailedRequestIsServedByTheNextReply) {
    ConnectAndFill();
    LevelHandover *failed = NewHandover();
    Enable(failed);
    EXPECT_EQ(Level(failed), 50);
    EXPECT_EQ(level_handover_source(failed), HUSHTONE_LEVEL_FAILED);
    EXPECT_TRUE(Ready(failed)) << "no answer can come: its first buffer need not wait";
    EXPECT_TRUE(gDspConnected.load());

    EXPECT_EQ(DrainRequests(), 1 + filled_);
    Answer(31);
    // The delivery has finished with every hand-over once the list is empty.
    ASSERT_TRUE(WaitUntil([&] { return noise_list_size() == 0; }));
    EXPECT_EQ(Level(failed), 31);
    EXPECT_EQ(Level(first_), 31);
}

// Once one request cannot be written, no request queued behind it on that
// connection can be: they all take the default with it, without a write
// (and its bound) each, so one line and one error stand for all of them.
// They stay listed, and a later answer reaches every one.
TEST_F(StalledPeerTest, RequestsQueuedBehindAFailedWriteTakeTheDefaultWithoutAWriteEach) {
    ConnectAndFill();
    constexpr int kQueued = 8;
    std::vector<LevelHandover *> queued;
    for (int i = 0; i < kQueued; ++i) queued.push_back(NewHandover());
    const uint32_t errors = gDspErrorCount.load();
    const size_t listed = noise_list_size();
    ClearLogLines();
    // Queued together while the link's thread sleeps, as enables of one
    // playback thread come faster than a write can fail; the last one wakes
    // the link's thread.
    for (LevelHandover *h : queued) {
        level_handover_clear(h);
        if (h == queued.back()) {
            dsp_get_noise_estimate(h);
        } else {
            noise_list_queue_request(h);
        }
    }
    SettleLink();

    for (LevelHandover *h : queued) {
        EXPECT_TRUE(Ready(h));
        EXPECT_EQ(Level(h), 50);
        EXPECT_EQ(level_handover_source(h), HUSHTONE_LEVEL_FAILED);
    }
    EXPECT_EQ(noise_list_size(), listed + kQueued);
    EXPECT_EQ(gDspErrorCount.load(), errors + 1);
    EXPECT_EQ(CountLogLinesWithPrefix(kEffectTag, "Error -5 requesting noise estimate"), 1u);
    EXPECT_TRUE(gDspConnected.load()) << "the connection stays";

    EXPECT_EQ(DrainRequests(), 1 + filled_) << "none of the queued requests went out";
    Answer(29);
    ASSERT_TRUE(WaitUntil([&] { return noise_list_size() == 0; }));
    for (LevelHandover *h : queued) EXPECT_EQ(Level(h), 29);

    // A connection that reads again serves the next enable as usual.
    LevelHandover *later = NewHandover();
    ClearLogLines();
    Enable(later);
    EXPECT_EQ(DrainRequests(), 1u);
    EXPECT_FALSE(Ready(later));
    Answer(44);
    ASSERT_TRUE(WaitUntil([&] { return Ready(later); }));
    EXPECT_EQ(Level(later), 44);
}

// ---- Replies -------------------------------------------------------------------------

struct ReplyCase {
    const char *name;
    int level;  // simulator level (or raw, below)
    uint32_t raw;
    uint32_t age;
    SimFaultMode fault;
    uint32_t faultValue;
    int status;  // what the dispatcher reports
    int32_t expectedLevel;
};

// Raw 5000 must give 37, which agrees with ten times its base-ten logarithm, 36.99, rounded. The
// three faulty replies give the default of 50, whatever level the simulator had.
const std::vector<ReplyCase> &ReplyCases() {
    static const std::vector<ReplyCase> cases = {
        {"Level33", 33, 0, 7, SimFaultMode::None, 0, 0, 33},
        {"Level20", 20, 0, 0, SimFaultMode::None, 0, 0, 20},
        {"Raw5000", 0, 5000, 123456, SimFaultMode::None, 0, 0, 37},
        {"Raw1", 0, 1, 1, SimFaultMode::None, 0, 0, HUSHTONE_MIN_LEVEL},  // 0 dB, clamped
        {"FailedStatus", 30, 0, 9, SimFaultMode::Status, 1, -5, 50},
        {"NoStatusWord", 30, 0, 9, SimFaultMode::Short, 0, -5, 50},
        {"ShortReply", 30, 0, 9, SimFaultMode::Short, 97, -52, 50},
    };
    return cases;
}

class ReplyTest : public LinkFixture, public ::testing::WithParamInterface<size_t> {};

// Sends one request and checks the level delivered, the error count and the order of the
// callback's log lines.
TEST_P(ReplyTest, DeliversTheLevelWithItsLines) {
    const ReplyCase &c = ReplyCases()[GetParam()];
    // Level 0 marks a raw row; 35 merely fills the configuration there, as the source is switched
    // to Raw below.
    HarkdSimConfig config = Config(c.level == 0 ? 35 : c.level);
    if (c.raw != 0) {
        config.noiseSource = SimNoiseSource::Raw;
        config.raw = c.raw;
    }
    config.age = c.age;
    if (c.fault != SimFaultMode::None) {
        config.faults = {SimFaultRule(c.fault, c.faultValue, kSimMsgNoiseEstimate)};
    }
    StartSim(config);
    LevelHandover *handover = NewHandover();
    uint32_t errors = gDspErrorCount.load();

    Enable(handover);
    ASSERT_TRUE(WaitUntil([&] { return Ready(handover); }));
    // The hand-over can be ready before the callback has logged its line for it, so wait for that
    // line before comparing.
    ASSERT_TRUE(
        WaitUntil([&] { return CountLogLinesWithPrefix(kEffectTag, "dsp_noise_est_cb") > 0; }));

    EXPECT_EQ(Level(handover), c.expectedLevel);
    EXPECT_EQ(noise_list_size(), 0u);
    std::vector<LogLine> expected;
    if (c.status != 0) {
        expected.push_back({E, kEffectTag,
                            "Error " + std::to_string(c.status) +
                                " in noise estimate response from DSP (error count " +
                                std::to_string(errors + 1) + ")"});
    } else {
        expected.push_back({D, kEffectTag, "estimate: " + std::to_string(c.expectedLevel)});
    }
    // A failed reply is logged with age 0, although the simulator was given 9. The priority is
    // error even for a good reply.
    expected.push_back(
        {E, kEffectTag,
         "Received noise estimate (age " + std::to_string(c.status == 0 ? c.age : 0) + ")"});
    expected.push_back({D, kEffectTag, "noise list size: 1"});
    expected.push_back({E, kEffectTag, ReceivedLine(handover)});
    // The enable's own lines stand in the log too, so only the order is compared.
    EXPECT_TRUE(HasLinesInOrder(expected));
    EXPECT_EQ(gDspErrorCount.load() - errors, c.status != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::Range<size_t>(0, ReplyCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(ReplyCases()[info.param].name);
                         });

// Both hand-overs are listed when the single reply comes, and it must reach the one whose own
// request went unanswered.
TEST_F(LinkFixture, OneReplyServesEveryWaitingContext) {
    HarkdSimConfig config = Config(42);
    config.faults = {SimNoAnswerToNoise(1)};  // the first request goes unanswered
    StartSim(config);
    LevelHandover *a = NewHandover();
    LevelHandover *b = NewHandover();
    Enable(a);
    // Makes sure that the unanswered request is a's; the fault applies to one request only.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
    EXPECT_EQ(noise_list_size(), 1u);
    Enable(b);
    ASSERT_TRUE(WaitUntil([&] { return Ready(a) && Ready(b); }));
    EXPECT_EQ(Level(a), 42);
    EXPECT_EQ(Level(b), 42);
    EXPECT_EQ(sim_.counters().repliesSent, 1u);
    EXPECT_EQ(CountLogLines(kEffectTag, "noise list size: 2", D), 1u);
}

// A reply that finds the list empty is logged and dropped; it is not kept for a hand-over that
// enables later.
TEST_F(LinkFixture, ReplyWithNobodyWaitingIsLost) {
    HarkdSimConfig config = Config(25);
    SimFault slow;
    // Holds the first reply back long enough for the release below to come before it.
    slow.delayMs = 200;
    slow.code = kSimMsgNoiseEstimate;
    slow.times = 1;
    config.faults = {slow};
    StartSim(config);
    LevelHandover *released = NewHandover();
    Enable(released);
    Release(released);  // withdrawn before its reply comes
    // The list size of 0 shows that the late reply has arrived and met nobody.
    ASSERT_TRUE(WaitUntil([] { return CountLogLines(kEffectTag, "noise list size: 0", D) == 1; }));
    EXPECT_EQ(CountLogLinesWithPrefix(kEffectTag, "dsp_noise_est_cb"), 0u);

    sim_.setLevel(45);
    LevelHandover *later = NewHandover();
    Enable(later);
    ASSERT_TRUE(WaitUntil([&] { return Ready(later); }));
    // Were the lost reply kept, this would be 25.
    EXPECT_EQ(Level(later), 45);
}

// The check connects the link by itself when it can: it fails without a daemon, succeeds once one
// runs, and then reuses that connection.
TEST_F(LinkFixture, CheckReportsTheConnection) {
    EXPECT_FALSE(check_harkd_ok());
    StartSim(Config());
    EXPECT_TRUE(check_harkd_ok());
    ASSERT_TRUE(sim_.waitForConnections(1, 5000));
    ClearLogLines();
    EXPECT_TRUE(check_harkd_ok());
    EXPECT_TRUE(EffectLines().empty()) << "a connected link logs nothing";
    // Still the connection of the first successful check.
    EXPECT_EQ(sim_.connectionCount(), 1u);
}

}  // namespace
