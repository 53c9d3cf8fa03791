/*
 * Drives a HarkdSim inside the test process through its Unix socket, and checks both what a client
 * reads from the stream and what the simulator counts and logs. SimTest holds the simulator and
 * its socket path; a test adapts the base configuration, starts the simulator and only then
 * connects a RawClient. The simulator works alongside the test's thread, so tests wait for its
 * state with a time limit, or take a reply as proof that earlier input was handled. Parameterised
 * suites cover reply layouts, injected faults and sockets already in use.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/harkd-sim/harkd_sim.h"
#include "noise/noise_level.h"
#include "tests/sim/raw_client.h"
#include "tests/support/test_env.h"

namespace {

using sim_test::Be16;
using sim_test::Be32;
using sim_test::Frame;
using sim_test::kWaitMs;
using sim_test::RawClient;
using Read = RawClient::Read;

// Starts nothing by itself: each test calls one of the Start methods once its configuration is
// ready, and may change the running simulator through sim_ afterwards.
class SimTest : public ::testing::Test {
protected:
    // Returns a new configuration on each call, with the simulator's defaults except for the path
    // and the silenced log. Passing it to setConfig later also serves to take back a fault at run
    // time.
    HarkdSimConfig BaseConfig() const {
        HarkdSimConfig c;
        c.socketPath = path_;
        c.quiet = true;
        return c;
    }

    void Start(const HarkdSimConfig &config) {
        std::string error;
        // On failure this returns from Start alone, so the test itself goes on and its next step
        // fails as well; the message here gives the simulator's reason.
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }
    void Start() { Start(BaseConfig()); }
    // The base configuration with one fault rule.
    void StartWithFault(const SimFault &fault) {
        HarkdSimConfig c = BaseConfig();
        c.faults = {fault};
        Start(c);
    }
    // The base configuration with a connection fault.
    void StartWith(SimConnectionFault fault) {
        HarkdSimConfig c = BaseConfig();
        c.connectionFault = fault;
        Start(c);
    }

    void Connect(RawClient &client) { ASSERT_TRUE(client.Connect(path_)); }

    // Sends one request and reads one frame back.
    Frame Ask(RawClient &client, uint16_t code, const std::vector<uint8_t> &payload = {}) {
        // ASSERT cannot be used in a function that returns a value, so a missing reply is recorded
        // by EXPECT and the frame is returned as it stands. Callers that index into the payload
        // should check its size or length first.
        Frame f;
        EXPECT_TRUE(client.Ask(code, payload, &f)) << "no reply to 0x" << std::hex << code;
        return f;
    }

    // The status word, or -1 when the reply has none.
    static int StatusOf(const Frame &f) { return f.payload.size() < 2 ? -1 : Be16(&f.payload[0]); }

    static std::vector<uint32_t> Values(const Frame &f) {
        std::vector<uint32_t> v;
        // 92 bytes is where the values end: 8 bytes before them and 21 * 4 for the values. A
        // shorter payload gives zeros in full number, so callers may index the result without a
        // check and fail on the numbers.
        if (f.payload.size() < 92) return std::vector<uint32_t>(kSimNoiseValueCount, 0);
        for (size_t i = 0; i < kSimNoiseValueCount; ++i) v.push_back(Be32(&f.payload[8 + 4 * i]));
        return v;
    }

    // A non-blocking connect: 0 when it got in (the socket is kept in
    // `held`), else the errno (EAGAIN: the backlog is full).
    int ConnectNonBlocking(std::vector<int> *held = nullptr) const {
        const int fd = harkd_sim_connect_nonblocking(path_);
        if (fd < 0) return errno;
        // With `held` the connection stays open and the caller has to close the descriptor.
        // Without it the probe is closed at once, but it has still been a real connection that
        // took a place in the queue.
        if (held != nullptr) {
            held->push_back(fd);
        } else {
            close(fd);
        }
        return 0;
    }
    bool BacklogIsFull() const { return ConnectNonBlocking() == EAGAIN; }

    // The order of these members matters twice: path_ is made from dir_, and sim_, declared last,
    // is destroyed first, while the folder of its socket is still there.
    hushtone_test::TempDir dir_;
    std::string path_ = dir_.file("harkd.sock");
    HarkdSim sim_;
};

// ---- one reply per request, with its layout ----

struct ReplyCase {
    const char *name;
    uint16_t code;
    std::vector<uint8_t> request;
    // The payload length in the header; the 4 header bytes are not counted.
    uint16_t replyLength;
};

class ReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, AnswersWithOneFrameOfTheReplyLayout) {
    const ReplyCase &c = GetParam();
    Start();
    RawClient client;
    Connect(client);
    Frame f = Ask(client, c.code, c.request);
    EXPECT_EQ(f.code, c.code | 0x8000);
    ASSERT_EQ(f.length, c.replyLength);
    ASSERT_GE(f.payload.size(), 2u);
    EXPECT_EQ(Be16(&f.payload[0]), 0);
    // Exactly one frame: the next thing on the stream is the reply to the
    // next request.
    Frame next = Ask(client, kSimMsgSensorHubTest);
    EXPECT_EQ(next.code, kSimMsgSensorHubTest | 0x8000);
    // frames() gives what the simulator has recorded in the order of arrival, so entry 0 is the
    // request of this case and the sensor hub request comes after it. The payload comparison shows
    // that the request arrived whole, which matters most for the largest ones.
    ASSERT_TRUE(sim_.waitForFrames(c.code, 1, kWaitMs));
    std::vector<SimReceivedFrame> frames = sim_.frames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, c.code);
    EXPECT_EQ(frames[0].payload, c.request);
}

// Replies that carry only a status are 2 bytes long; the others add their data to it, such as two
// 4-byte words for KeyValue (2 + 8 = 10). The version's sizeof counts the closing zero byte. The
// largest language model is 65535 bytes, the most that the 16-bit length in a header can state.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, ReplyTest,
    ::testing::Values(
        ReplyCase{"RecognitionCtrl", kSimMsgRecognitionCtrl, {0, 1, 0, 2}, 2},
        ReplyCase{"MicTest", kSimMsgMicTest, {1, 0x2c}, 2},
        ReplyCase{"SensorHubTest", kSimMsgSensorHubTest, {}, 2},
        ReplyCase{"EventLogCtrlOff", kSimMsgEventLogCtrl, {0, 0}, 2},
        ReplyCase{"AudioLogCtrlOff", kSimMsgAudioLogCtrl, {0, 0}, 2},
        ReplyCase{"PreEnable", kSimMsgPreEnable, {0x00, 0x1e, 0x84, 0x80}, 2},
        ReplyCase{"DockState", kSimMsgDockState, {0, 3}, 2},
        ReplyCase{"NoiseEstimate", kSimMsgNoiseEstimate, {0, 1}, 98},
        ReplyCase{"DspVersion", kSimMsgDspVersion, {}, 2 + sizeof(kSimVersionText)},
        ReplyCase{"InterruptTest", kSimMsgInterruptTest, {0, 1}, 2},
        ReplyCase{"ModeTimes", kSimMsgModeTimes, {}, 2 + 4 * kSimModeTimes.size()},
        ReplyCase{"KeyValue", kSimMsgKeyValue, {0, 0, 0, 1, 0, 0, 1, 2}, 10},
        ReplyCase{"AcousticModel", kSimMsgAcousticModel, std::vector<uint8_t>(100, 0xa5), 2},
        ReplyCase{"LanguageModelLargest", kSimMsgLanguageModel, std::vector<uint8_t>(65535, 0x5a), 2},
        ReplyCase{"LoadFirmware", kSimMsgLoadFirmware, {}, 2},
        ReplyCase{"AudioBufCtrlOff", kSimMsgAudioBufCtrl, {0, 0}, 2}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_F(SimTest, ReplyFieldsCarryTheConfiguredValues) {
    HarkdSimConfig c = BaseConfig();
    // The four bytes all differ, so a swapped byte order or a shifted offset cannot pass
    // unnoticed. The two bytes of 0xBEEF do the same for the 16-bit field.
    c.age = 0x01020304;
    c.noiseField = 0xBEEF;
    c.noiseTail = {7, 8, 9};
    Start(c);
    RawClient client;
    Connect(client);

    Frame noise = Ask(client, kSimMsgNoiseEstimate, {0, 1});
    ASSERT_EQ(noise.payload.size(), 98u);
    EXPECT_EQ(Be16(&noise.payload[2]), 0xBEEF);
    EXPECT_EQ(Be32(&noise.payload[4]), 0x01020304u);
    // The tail starts at byte 92, right after the last of the 21 values, and fills the payload up
    // to 98.
    EXPECT_EQ(Be16(&noise.payload[92]), 7);
    EXPECT_EQ(Be16(&noise.payload[94]), 8);
    EXPECT_EQ(Be16(&noise.payload[96]), 9);

    Frame version = Ask(client, kSimMsgDspVersion);
    // The string is read up to its zero byte, so it is the text alone; the next check makes sure
    // that this zero byte is the last of the payload.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&version.payload[2])), kSimVersionText);
    EXPECT_EQ(version.payload.back(), 0);

    Frame times = Ask(client, kSimMsgModeTimes);
    for (size_t i = 0; i < kSimModeTimes.size(); ++i) EXPECT_EQ(Be32(&times.payload[2 + 4 * i]), kSimModeTimes[i]);

    // The request holds two big-endian words, 00 00 00 01 and 00 00 01 02, which is 1 and 256 + 2
    // = 258. The reply repeats them after its status.
    Frame kv = Ask(client, kSimMsgKeyValue, {0, 0, 0, 1, 0, 0, 1, 2});
    EXPECT_EQ(Be32(&kv.payload[2]), 1u);
    EXPECT_EQ(Be32(&kv.payload[6]), 258u);
}

TEST_F(SimTest, FramesSplitAcrossWritesAndPipelinedFramesAreAllAnswered) {
    Start();
    RawClient client;
    Connect(client);
    // One request a byte at a time.
    for (uint8_t b : sim_test::MakeFrame(kSimMsgMicTest, {1, 0x2c})) ASSERT_TRUE(client.SendBytes({b}));
    Frame f;
    ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, 0x8004);
    // Several requests in one write: answered in order.
    const std::vector<uint16_t> codes = {kSimMsgDspVersion, kSimMsgNoiseEstimate, kSimMsgLoadFirmware, kSimMsgModeTimes};
    std::vector<uint8_t> burst;
    for (uint16_t code : codes) {
        // Only the noise request gets a payload. The frames in the burst thus differ in length,
        // and the simulator must find each boundary from the header before it.
        std::vector<uint8_t> one = sim_test::MakeFrame(code, code == kSimMsgNoiseEstimate ? std::vector<uint8_t>{0, 1}
                                                                                          : std::vector<uint8_t>{});
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.SendBytes(burst));
    // Replies carry no number that ties them to a request, only the code, so a client depends on
    // this order.
    for (uint16_t code : codes) {
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        EXPECT_EQ(f.code, code | 0x8000);
    }
}

TEST_F(SimTest, CodesOutsideTheProtocolGetNoReply) {
    Start();
    RawClient client;
    Connect(client);
    // This frame has a payload, which the simulator must skip along with the header; otherwise the
    // bytes 1 and 2 would be taken for the start of the next frame.
    ASSERT_TRUE(client.Send(0x000D, {1, 2}));
    ASSERT_TRUE(client.Send(0x0002));
    // The first frame to come back belongs to this third request, which proves that the two before
    // it got none. They still count as received: 2 unknown out of 3.
    Frame f = Ask(client, kSimMsgMicTest, {0, 1});
    EXPECT_EQ(f.code, 0x8004);
    EXPECT_EQ(sim_.counters().unknownFrames, 2u);
    EXPECT_EQ(sim_.counters().framesReceived, 3u);
}

// ---- pre-enable exchange ----

TEST_F(SimTest, PreEnableIsAnsweredAndTheControlRequestThatFollows) {
    Start();
    RawClient client;
    Connect(client);
    // The three requests that complete a pre-enable exchange. Each round sends the pre-enable
    // first and the control request right after it on the same connection.
    const uint16_t controls[] = {kSimMsgEventLogCtrl, kSimMsgAudioLogCtrl, kSimMsgAudioBufCtrl};
    uint64_t completed = 0;
    for (uint16_t control : controls) {
        Frame pre = Ask(client, kSimMsgPreEnable, {0x00, 0x1e, 0x84, 0x80});
        EXPECT_EQ(pre.code, 0x8008);
        ASSERT_EQ(pre.length, 2);
        EXPECT_EQ(Be16(&pre.payload[0]), 0);
        Frame reply = Ask(client, control, {0x01, 0x02});
        EXPECT_EQ(reply.code, control | 0x8000);
        ASSERT_EQ(reply.length, 2);
        EXPECT_EQ(Be16(&reply.payload[0]), 0);
        // Read right after the reply with no wait, so the simulator has to update the counter
        // before the reply can reach the client. The expected value rises to 1, 2 and 3.
        EXPECT_EQ(sim_.counters().preEnableCompleted, ++completed);
    }
    // A control request without a pre-enable first is answered but does not
    // count as a completed exchange.
    Frame reply = Ask(client, kSimMsgAudioLogCtrl, {0, 0});
    EXPECT_EQ(reply.code, 0x8007);
    EXPECT_EQ(sim_.counters().preEnableCompleted, completed);
}

TEST_F(SimTest, FailedPreEnableDoesNotExpectTheControlRequest) {
    // The rule covers the pre-enable code only. The control request that follows is answered
    // normally, and the counter staying at 0 is due to the failed first step.
    StartWithFault(SimFaultRule(SimFaultMode::Status, 5, kSimMsgPreEnable));
    RawClient client;
    Connect(client);
    Frame pre = Ask(client, kSimMsgPreEnable, {0x00, 0x1e, 0x84, 0x80});
    EXPECT_EQ(StatusOf(pre), 5);
    Ask(client, kSimMsgEventLogCtrl, {0, 1});
    EXPECT_EQ(sim_.counters().preEnableCompleted, 0u);
}

// ---- noise values ----

TEST_F(SimTest, EveryLevelComesBackThroughTheLevelConversion) {
    Start();
    RawClient client;
    Connect(client);
    for (int level = kSimMinLevel; level <= kSimMaxLevel; ++level) {
        SCOPED_TRACE(level);
        // The change applies to the next request on the open connection; no restart or new client
        // is needed.
        sim_.setLevel(level);
        Frame f = Ask(client, kSimMsgNoiseEstimate, {0, 1});
        ASSERT_EQ(f.payload.size(), 98u);
        std::vector<uint32_t> v = Values(f);
        uint32_t sum = 0;
        for (int i = 3; i <= 8; ++i) sum += v[i];
        // A level is ten times the decimal logarithm of the raw value: level 20 is 100, level 30
        // is 1000 and level 42 is 15848.9, rounded to 15849.
        const uint32_t raw = static_cast<uint32_t>(round(pow(10.0, level / 10.0)));
        EXPECT_EQ(sum >> 8, raw);
        EXPECT_EQ(harkd_sim_raw_for_level(level), raw);
        // Spread evenly: no two of the six differ by more than one.
        for (int i = 3; i <= 8; ++i) EXPECT_LE(v[i] - v[8], 1u);
        // Feeds the values from the wire to the conversion in noise_level.h, which closes the
        // circle: level to raw, raw to six values, values back to the same level.
        EXPECT_EQ(compute_noise_estimate(v.data()), level);
    }
}

TEST_F(SimTest, RawAndExplicitValuesReachTheReply) {
    Start();
    RawClient client;
    Connect(client);
    // 112 and 113 lie on either side of 10^2.05 (112.2), 89125 and 89126 on either side of 10^4.95
    // (89125.1), the half-way points between two levels. 0xFFFFFF is the largest raw value whose
    // product with 256 still fits in 32 bits.
    const uint32_t raws[] = {0, 1, 100, 112, 113, 5000, 89125, 89126, 0xFFFFFF};
    for (uint32_t raw : raws) {
        SCOPED_TRACE(raw);
        sim_.setRawNoise(raw);
        std::vector<uint32_t> v = Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}));
        uint32_t sum = 0;
        for (int i = 3; i <= 8; ++i) sum += v[i];
        EXPECT_EQ(sum >> 8, raw);
        // The spread over six values must lose nothing. For raw 100 the total is 25600, which six
        // does not divide: 6 * 4266 is 25596, and the remaining 4 have to be in the values too.
        EXPECT_EQ(sum % 256, 0u);
    }
    std::array<uint32_t, kSimNoiseValueCount> explicitValues;
    // Each index gets a value of its own, from 0 up to 0x14141414 at index 20, so an entry that is
    // missing, moved or overwritten shows in the comparison.
    for (size_t i = 0; i < explicitValues.size(); ++i) explicitValues[i] = 0x01010101u * static_cast<uint32_t>(i);
    sim_.setValues(explicitValues);
    std::vector<uint32_t> v = Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}));
    EXPECT_EQ(v, std::vector<uint32_t>(explicitValues.begin(), explicitValues.end()));
}

// ---- faults ----

struct FaultCase {
    const char *name;
    // The one rule in force. A rule made without a code applies to any request, so cases that send
    // a second request need a rule tied to one code.
    SimFault fault;
    uint16_t code;                  // request sent
    std::vector<uint8_t> request;
    // Expected on the stream: a reply frame of this length and status, or
    // the exact byte count for raw results, or nothing.
    enum Expect { Reply, Nothing, PartialThenClose, Garbage, Closed } expect;
    // Its meaning depends on `expect`: the payload length for Reply, the payload bytes sent before
    // the end for PartialThenClose, and the number of bytes in all for Garbage. The other two do
    // not read it.
    uint16_t length;
    uint16_t status;
};

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, InjectsTheFault) {
    const FaultCase &c = GetParam();
    HarkdSimConfig config = BaseConfig();
    config.faults = {c.fault};
    Start(config);
    RawClient client;
    Connect(client);
    // Sends without waiting for an answer, because several of the faults give none or give bytes
    // that are not a frame.
    ASSERT_TRUE(client.Send(c.code, c.request));
    Frame f;
    std::vector<uint8_t> bytes;
    switch (c.expect) {
        case FaultCase::Reply:
            ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
            EXPECT_EQ(f.code, c.code | 0x8000);
            ASSERT_EQ(f.length, c.length);
            if (c.length >= 2) {
                EXPECT_EQ(Be16(&f.payload[0]), c.status);
            }
            break;
        case FaultCase::Nothing:
            // A request the fault does not cover is answered first.
            ASSERT_TRUE(client.Send(kSimMsgMicTest, {0, 1}));
            ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
            EXPECT_EQ(f.code, 0x8004);
            break;
        case FaultCase::PartialThenClose: {
            ASSERT_TRUE(client.WaitClosed(&bytes));
            // The header goes out whole, then only part of the payload. The length in the header
            // must be larger than that part, or the client would see a complete short frame.
            ASSERT_EQ(bytes.size(), 4u + c.length);
            EXPECT_EQ(Be16(&bytes[0]), c.code | 0x8000);
            EXPECT_GT(Be16(&bytes[2]), c.length);
            ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
            break;
        }
        case FaultCase::Closed:
            ASSERT_TRUE(client.WaitClosed(&bytes));
            EXPECT_TRUE(bytes.empty());
            ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
            break;
        case FaultCase::Garbage:
            // Exactly this many bytes come in place of the reply, with no header around them.
            // Reading one too few or too many would put the next frame out of step, which the
            // request below would show.
            ASSERT_EQ(client.ReadBytes(c.length, &bytes), Read::Ok);
            // Then the stream goes on with the next reply.
            ASSERT_TRUE(client.Send(kSimMsgMicTest, {0, 1}));
            ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
            EXPECT_EQ(f.code, 0x8004);
            break;
    }
    // One fault for the one request it was meant for: the extra requests in the Nothing and
    // Garbage cases must not have been counted.
    EXPECT_EQ(sim_.counters().faultsInjected, 1u);
}

// Short sets the payload length in either direction: 97 cuts the noise reply, 120 makes it longer
// than its 98 bytes, and 0 leaves not even a status. For PartialClose 0 means half of the payload,
// so 98 gives 49 and a status reply of 2 gives 1, while 10 is taken as it is.
INSTANTIATE_TEST_SUITE_P(
    Modes, FaultTest,
    ::testing::Values(
        FaultCase{"NoAnswer", SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgNoiseEstimate), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::Nothing, 0, 0},
        FaultCase{"StatusOnStatusReply", SimFaultRule(SimFaultMode::Status, 7), kSimMsgDockState, {0, 1}, FaultCase::Reply, 2,
                  7},
        FaultCase{"StatusOnNoise", SimFaultRule(SimFaultMode::Status, 0xFFFF), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::Reply, 98, 0xFFFF},
        FaultCase{"ShortNoise", SimFaultRule(SimFaultMode::Short, 97), kSimMsgNoiseEstimate, {0, 1}, FaultCase::Reply, 97, 0},
        FaultCase{"ShortKeyValue", SimFaultRule(SimFaultMode::Short, 9), kSimMsgKeyValue, {0, 0, 0, 1, 0, 0, 0, 2},
                  FaultCase::Reply, 9, 0},
        FaultCase{"NoStatusWord", SimFaultRule(SimFaultMode::Short, 0), kSimMsgMicTest, {0, 1}, FaultCase::Reply, 0, 0},
        FaultCase{"LongerNoise", SimFaultRule(SimFaultMode::Short, 120), kSimMsgNoiseEstimate, {0, 1}, FaultCase::Reply, 120,
                  0},
        FaultCase{"PartialHalf", SimFaultRule(SimFaultMode::PartialClose, 0), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::PartialThenClose, 49, 0},
        FaultCase{"PartialGiven", SimFaultRule(SimFaultMode::PartialClose, 10), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::PartialThenClose, 10, 0},
        FaultCase{"PartialStatusReply", SimFaultRule(SimFaultMode::PartialClose, 0), kSimMsgLoadFirmware, {},
                  FaultCase::PartialThenClose, 1, 0},
        FaultCase{"Garbage", SimFaultRule(SimFaultMode::Garbage, 33, kSimMsgNoiseEstimate), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::Garbage, 33, 0},
        FaultCase{"Close", SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate), kSimMsgNoiseEstimate, {0, 1},
                  FaultCase::Closed, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(SimTest, FaultAppliesOnlyToItsCodeAndWindow) {
    // The rule passes over the first matching request and then hits two. Five noise requests
    // therefore get the statuses 0, 3, 3, 0, 0.
    SimFault f = SimFaultRule(SimFaultMode::Status, 3, kSimMsgNoiseEstimate);
    f.skip = 1;
    f.times = 2;
    StartWithFault(f);
    RawClient client;
    Connect(client);
    // Other codes are never hit.
    EXPECT_EQ(StatusOf(Ask(client, kSimMsgMicTest, {0, 1})), 0);
    const uint16_t expected[] = {0, 3, 3, 0, 0};
    // The microphone request sent before these must not use up the skipped place; if it did, the
    // first status here would already be 3.
    for (uint16_t status : expected) EXPECT_EQ(StatusOf(Ask(client, kSimMsgNoiseEstimate, {0, 1})), status);
    EXPECT_EQ(sim_.counters().faultsInjected, 2u);
}

TEST_F(SimTest, FirstMatchingRuleWinsAndRulesChangeAtRunTime) {
    Start();
    RawClient client;
    Connect(client);
    // The microphone request matches both rules and gets status 1 from the first. The dock request
    // matches only the second, which has no code, and gets 2.
    sim_.setFaults({SimFaultRule(SimFaultMode::Status, 1, kSimMsgMicTest), SimFaultRule(SimFaultMode::Status, 2)});
    EXPECT_EQ(StatusOf(Ask(client, kSimMsgMicTest, {0, 1})), 1);
    EXPECT_EQ(StatusOf(Ask(client, kSimMsgDockState, {0, 1})), 2);
    sim_.setFaults({});
    EXPECT_EQ(StatusOf(Ask(client, kSimMsgMicTest, {0, 1})), 0);
}

TEST_F(SimTest, GarbageIsReproducibleFromTheSeed) {
    HarkdSimConfig c = BaseConfig();
    c.faults = {SimFaultRule(SimFaultMode::Garbage, 64)};
    c.seed = 42;
    Start(c);
    std::vector<std::vector<uint8_t>> runs;
    // Giving the configuration again restarts the random sequence from its seed. The repeated 42
    // must bring back the same 64 bytes, and 43 different ones, which rules out a fixed pattern.
    for (uint32_t seed : {42u, 42u, 43u}) {
        c.seed = seed;
        sim_.setConfig(c);
        RawClient client;
        Connect(client);
        ASSERT_TRUE(client.Send(kSimMsgDspVersion));
        std::vector<uint8_t> bytes;
        ASSERT_EQ(client.ReadBytes(64, &bytes), Read::Ok);
        runs.push_back(bytes);
        client.Close();
        // The next round changes the configuration, so this one waits until the simulator is done
        // with its client.
        ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

TEST_F(SimTest, DelayHoldsTheReplyAndKeepsTheOrder) {
    // No mode is set, so the rule only holds the reply back and leaves its content alone.
    SimFault f;
    f.delayMs = 300;
    f.code = kSimMsgNoiseEstimate;
    StartWithFault(f);
    RawClient client;
    Connect(client);
    // Taken before the request is sent, so the measured time covers the whole delay. Only the
    // lower bound is checked, since a loaded machine may add any amount on top.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(kSimMsgNoiseEstimate, {0, 1}));
    ASSERT_TRUE(client.Send(kSimMsgMicTest, {0, 1}));
    Frame first, second;
    ASSERT_EQ(client.ReadFrame(&first), Read::Ok);
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(client.ReadFrame(&second), Read::Ok);
    EXPECT_EQ(first.code, 0x800A);
    EXPECT_EQ(first.length, 98);
    // The microphone request has no delay of its own, but its reply must wait behind the one held
    // back; sent at once, it would have been read first.
    EXPECT_EQ(second.code, 0x8004);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(SimTest, DelayCombinesWithAFault) {
    // Checks that the delayed reply is still the altered one: the status is 9 after the wait and
    // not 0.
    SimFault f = SimFaultRule(SimFaultMode::Status, 9);
    f.delayMs = 50;
    StartWithFault(f);
    RawClient client;
    Connect(client);
    EXPECT_EQ(StatusOf(Ask(client, kSimMsgLoadFirmware)), 9);
}

// A daemon that goes away a while after the request: the connection ends
// no sooner than the delay, with nothing sent, and the next client is served.
TEST_F(SimTest, DelayedCloseEndsTheConnectionAfterTheDelay) {
    SimFault f = SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate);
    f.delayMs = 100;
    StartWithFault(f);
    RawClient client;
    Connect(client);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(kSimMsgNoiseEstimate, {0, 1}));
    std::vector<uint8_t> rest;
    ASSERT_TRUE(client.WaitClosed(&rest));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
    EXPECT_TRUE(rest.empty());
    // The simulator serves one client at a time, so it has to let go of this one before the next
    // can get an answer.
    ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
    RawClient next;
    Connect(next);
    EXPECT_EQ(Ask(next, kSimMsgMicTest, {0, 1}).code, 0x8004);
}

TEST_F(SimTest, ClosesAfterTheConfiguredNumberOfFrames) {
    HarkdSimConfig c = BaseConfig();
    // The count belongs to a connection and starts at zero with each new one, which is why the
    // second round gets its two replies as well.
    c.closeAfter = 2;
    Start(c);
    for (int round = 0; round < 2; ++round) {
        RawClient client;
        Connect(client);
        // Three requests in one go: two are answered, then the connection ends.
        std::vector<uint8_t> burst;
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> one = sim_test::MakeFrame(kSimMsgMicTest, {0, static_cast<uint8_t>(i)});
            burst.insert(burst.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(client.SendBytes(burst));
        Frame f;
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        std::vector<uint8_t> rest;
        ASSERT_TRUE(client.WaitClosed(&rest));
        EXPECT_TRUE(rest.empty());
        ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
    }
    EXPECT_EQ(sim_.connectionCount(), 2u);
    // Two rounds of two. The third request of each burst was sent but must not be recorded, or
    // this would be 6.
    EXPECT_EQ(sim_.frameCount(kSimMsgMicTest), 4u);
}

// ---- connections ----

TEST_F(SimTest, DropClientThenAReconnectIsServed) {
    Start();
    RawClient first;
    Connect(first);
    // The reply proves that the simulator has accepted this client. Without it dropClient could
    // run while the connection is still in the queue and find no one to drop.
    Ask(first, kSimMsgMicTest, {0, 1});
    sim_.dropClient();
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));

    RawClient second;
    Connect(second);
    EXPECT_EQ(Ask(second, kSimMsgNoiseEstimate, {0, 1}).length, 98);
    EXPECT_EQ(sim_.connectionCount(), 2u);
}

TEST_F(SimTest, ALaterClientIsServedOnceTheCurrentOneLeaves) {
    Start();
    RawClient first, second;
    Connect(first);
    Ask(first, kSimMsgMicTest, {0, 1});
    Connect(second);  // queued in the backlog
    ASSERT_TRUE(second.Send(kSimMsgDockState, {0, 1}));
    // The first client is still the one being served.
    Ask(first, kSimMsgMicTest, {0, 2});
    EXPECT_EQ(sim_.connectionCount(), 1u);
    // The second client's request is already in its socket buffer, but the simulator has not
    // accepted that connection, so it has neither counted the client nor read the frame.
    EXPECT_EQ(sim_.frameCount(kSimMsgDockState), 0u);
    // Makes room for the queued client. Its request, sent long before, is then answered without
    // being sent again.
    first.Close();
    Frame f;
    ASSERT_EQ(second.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, 0x8009);
    EXPECT_EQ(sim_.connectionCount(), 2u);
}

TEST_F(SimTest, StopIsPromptWithAReplyHeldBack) {
    SimFault f;
    // Ten minutes, far beyond any waiting time in the test, so a stop that waited for the reply
    // could not be mistaken for a slow one.
    f.delayMs = 600000;
    StartWithFault(f);
    RawClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(kSimMsgNoiseEstimate, {0, 1}));
    // Makes sure that the request has been read and its reply is being held before stop is called;
    // otherwise there might be nothing to hold back yet.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, kWaitMs));
    const auto begin = std::chrono::steady_clock::now();
    sim_.stop();
    // Far from the reply's ten-minute hold, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_FALSE(sim_.running());
    std::vector<uint8_t> rest;
    EXPECT_TRUE(client.WaitClosed(&rest));
    // The held reply is dropped at the stop and not sent early.
    EXPECT_TRUE(rest.empty());
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0) << "socket file left behind";
}

TEST_F(SimTest, StopListensNoMoreBeforeItClosesTheClient) {
    Start();
    RawClient client;
    Connect(client);
    // The client must be accepted first. One still in the queue would be cut off by the closing of
    // the listener itself, and the order of the two steps could not be seen.
    ASSERT_TRUE(sim_.waitForConnections(1, kWaitMs));
    // stop runs in a thread of its own so that this one can react to the closed connection while
    // the stop may still be under way. Until the join only EXPECT is used: a return with the
    // thread still joinable would end the whole test program.
    std::thread stopper([this] { sim_.stop(); });
    // A client that reconnects the moment its connection ends finds no
    // daemon, not a place in the backlog of one going away.
    EXPECT_TRUE(client.WaitClosed());
    RawClient late;
    EXPECT_FALSE(late.Connect(path_));
    stopper.join();
}

TEST_F(SimTest, StopWithAClientThatNeverReads) {
    Start();
    RawClient client;
    Connect(client);
    // Fill the client's receive buffer and the simulator's queue.
    std::vector<uint8_t> request;
    // Each request takes 6 bytes and each reply 102, so 120,000 bytes going in ask for about 2 MB
    // coming back, which the client leaves unread.
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> one = sim_test::MakeFrame(kSimMsgNoiseEstimate, {0, 1});
        request.insert(request.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.SendBytes(request));
    // Once a hundred requests have been taken, the simulator is at work on replies that no one
    // reads, which is the state in which the stop has to succeed.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 100, kWaitMs));
    const auto begin = std::chrono::steady_clock::now();
    sim_.stop();
    // Stuck for good, not slow, beyond this.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

TEST_F(SimTest, StartReplacesAStaleSocketButNoOtherFile) {
    // A stale socket is a socket file with no listener behind it, as a daemon that was killed
    // leaves it. It is the only kind of file that may be replaced.
    ASSERT_TRUE(hushtone_test::MakeStaleSocket(path_));
    Start();
    RawClient client;
    Connect(client);
    Ask(client, kSimMsgMicTest, {0, 1});
    client.Close();
    sim_.stop();

    const std::string plain = dir_.file("plain");
    { std::ofstream(plain) << "keep me"; }
    HarkdSimConfig c = BaseConfig();
    c.socketPath = plain;
    // A second simulator, so the failures below do not involve the one already used. It is started
    // twice, which shows that a failed start leaves it fit for another try.
    HarkdSim other;
    std::string error;
    EXPECT_FALSE(other.start(c, &error));
    EXPECT_NE(error.find("non-socket"), std::string::npos) << error;
    std::ifstream in(plain);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");

    // A Unix socket address has room for 108 bytes on Linux, and the file name alone is longer.
    // The path must be refused, not cut short, since a shortened one would name another file.
    c.socketPath = dir_.path() + "/" + std::string(120, 'x');
    EXPECT_FALSE(other.start(c, &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// A socket that a running daemon listens on is never taken over, whether
// that daemon accepts or its backlog is full; the running one serves on.
struct LiveSocketCase {
    const char *name;
    SimConnectionFault fault;
    // Queues connections first, so that the second simulator's test for a running daemon meets a
    // full queue. That must count as in use just like a connection that succeeds.
    bool fillBacklog;
};

class LiveSocketTest : public SimTest, public ::testing::WithParamInterface<LiveSocketCase> {};

TEST_P(LiveSocketTest, StartRefusesASocketInUse) {
    StartWith(GetParam().fault);
    std::vector<int> queued;
    if (GetParam().fillBacklog) {
        // Connects until one finds the backlog full (the first may be
        // accepted, the others wait in the queue).
        int e = 0;
        // Keeps the connections open, since a closed one could free its place in the queue. It
        // ends at the first error; the limit of 64 stops it if the queue never fills.
        for (int i = 0; i < 64 && e == 0; ++i) e = ConnectNonBlocking(&queued);
        ASSERT_EQ(e, EAGAIN) << strerror(e);
    }
    struct stat before;
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);

    HarkdSim second;
    std::string error;
    EXPECT_FALSE(second.start(BaseConfig(), &error));
    EXPECT_EQ(error, path_ + " is in use by a running daemon");
    EXPECT_FALSE(second.running());
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    // The same inode means that the file was not removed and made again. A replaced socket would
    // leave the first simulator listening where no client can find it.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the socket file was replaced";

    // The first simulator still owns the socket and serves.
    for (int fd : queued) close(fd);
    // Ends the connection fault, if the case has one, so that the queue drains. The queued
    // connections are closed by now and have to be worked off before a new client gets its turn.
    sim_.setConfig(BaseConfig());
    ASSERT_TRUE(sim_.waitForNoClient(kWaitMs));
    RawClient client;
    Connect(client);
    EXPECT_EQ(Ask(client, kSimMsgMicTest, {0, 1}).code, 0x8004);
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, LiveSocketTest,
    ::testing::Values(LiveSocketCase{"Accepting", SimConnectionFault::None, false},
                      LiveSocketCase{"ServingAnotherClient", SimConnectionFault::None, true},
                      LiveSocketCase{"BacklogFull", SimConnectionFault::NeverAccept, true}),
    [](const ::testing::TestParamInfo<LiveSocketCase> &info) { return std::string(info.param.name); });

TEST_F(SimTest, RestartsAfterStop) {
    // Each round needs what the stop before it must have done: the path is free again and no old
    // client or listener is left in the object.
    for (int i = 0; i < 3; ++i) {
        Start();
        RawClient client;
        Connect(client);
        EXPECT_EQ(Ask(client, kSimMsgMicTest, {0, 1}).code, 0x8004);
        sim_.stop();
    }
}

// ---- connection faults ----

TEST_F(SimTest, NeverAcceptLetsTheBacklogFill) {
    StartWith(SimConnectionFault::NeverAccept);
    // One connection fits in the queue; the next finds it full at once.
    RawClient queued;
    Connect(queued);
    ASSERT_TRUE(queued.Send(kSimMsgMicTest, {0, 1}));
    EXPECT_TRUE(BacklogIsFull());
    // A connection counts when it is accepted, not when it enters the queue, and the request sent
    // on it stays unread in the socket's buffer.
    EXPECT_EQ(sim_.connectionCount(), 0u);
    EXPECT_EQ(sim_.counters().framesReceived, 0u);
    // Back to normal at run time: the queued client is accepted and served.
    sim_.setConfig(BaseConfig());
    Frame f;
    ASSERT_EQ(queued.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, 0x8004);
    EXPECT_EQ(sim_.connectionCount(), 1u);
    EXPECT_FALSE(BacklogIsFull());
}

TEST_F(SimTest, StopReadingLetsTheClientsSendsFill) {
    StartWith(SimConnectionFault::StopReading);
    RawClient client;
    Connect(client);
    // Separates this fault from NeverAccept: here the connection is accepted and counted, and only
    // its requests stay unread.
    ASSERT_TRUE(sim_.waitForConnections(1, kWaitMs));
    // Requests go out until the socket's buffer is full; none is read.
    const std::vector<uint8_t> request = sim_test::MakeFrame(kSimMsgNoiseEstimate, {0, 1});
    size_t sent = 0;
    bool full = false;
    while (!full && sent < 1000000) {
        ssize_t n = send(client.fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(request.size())) {
            ++sent;
        } else {
            // A 6-byte request goes out whole or not at all here. Any error but a full buffer,
            // such as a closed connection, fails the test at once.
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
            full = true;
        }
    }
    EXPECT_TRUE(full) << sent << " requests and still room";
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(sim_.counters().framesReceived, 0u);
    EXPECT_TRUE(sim_.clientConnected());
    // A notification still reaches the client, and its going away is seen.
    ASSERT_TRUE(sim_.sendNotify(1));
    Frame f;
    ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
    EXPECT_EQ(f.code, kSimMsgNotify);
    client.Close();
    EXPECT_TRUE(sim_.waitForNoClient(kWaitMs));
}

TEST_F(SimTest, FloodSendsNotificationsAndStillAnswers) {
    StartWith(SimConnectionFault::FloodNotify);
    RawClient client;
    Connect(client);
    Frame f;
    // Five thousand frames read in step show that no notification is cut or mixed with another
    // when the client's buffer fills and the simulator has to wait for room.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok) << i;
        ASSERT_EQ(f.code, kSimMsgNotify);
        ASSERT_EQ(f.payload, (std::vector<uint8_t>{0, 1}));
    }
    // A request's reply comes in whole, between notifications.
    ASSERT_TRUE(client.Send(kSimMsgNoiseEstimate, {0, 1}));
    size_t notifications = 0;
    for (;;) {
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        // The first frame that is not a notification must be the reply. The limit below ends the
        // loop with a failure if the flood crowds the reply out for good.
        if (f.code != kSimMsgNotify) break;
        ASSERT_EQ(f.length, 2);
        ASSERT_LT(++notifications, 1000000u) << "no reply among the notifications";
    }
    EXPECT_EQ(f.code, 0x800A);
    EXPECT_EQ(f.length, 98);
    EXPECT_GE(sim_.counters().notificationsSent, 5000u);
    // A client that stops reading holds the flood back; stop is prompt.
    const auto begin = std::chrono::steady_clock::now();
    sim_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

TEST_F(SimTest, CloseOnAcceptEndsEveryConnectionAtOnce) {
    StartWith(SimConnectionFault::CloseOnAccept);
    for (int i = 0; i < 3; ++i) {
        RawClient client;
        Connect(client);
        std::vector<uint8_t> rest;
        ASSERT_TRUE(client.WaitClosed(&rest));
        EXPECT_TRUE(rest.empty());
    }
    // The connections are counted even though each one ends at once and no frame is read from it.
    EXPECT_TRUE(sim_.waitForConnections(3, kWaitMs));
    EXPECT_TRUE(sim_.waitForNoClient(kWaitMs));
    EXPECT_EQ(sim_.counters().framesReceived, 0u);
}

// ---- unasked frames ----

TEST_F(SimTest, NotificationsAndRawBytesReachTheClient) {
    Start();
    // With no client there is no one to send to, and the notification is not kept for later: the
    // first frame read below is the one sent in the loop, and the counter ends at 2.
    EXPECT_FALSE(sim_.sendNotify(1)) << "no client yet";
    RawClient client;
    Connect(client);
    // connect() succeeds as soon as the client is in the queue, so its return does not mean that
    // the simulator has a client yet. Without this wait sendNotify could still return false.
    ASSERT_TRUE(sim_.waitForConnections(1, kWaitMs));
    for (uint8_t kind : {1, 2}) {
        ASSERT_TRUE(sim_.sendNotify(kind));
        Frame f;
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        EXPECT_EQ(f.code, kSimMsgNotify);
        EXPECT_EQ(f.payload, (std::vector<uint8_t>{0, kind}));
    }
    EXPECT_EQ(sim_.counters().notificationsSent, 2u);
    // Sent as they are, with no header added. They happen to have the form of a frame (code
    // 0x800D, length 1, one byte 0xff), but are read by count to compare every byte.
    const std::vector<uint8_t> raw = {0x80, 0x0d, 0x00, 0x01, 0xff};
    ASSERT_TRUE(sim_.sendRaw(raw));
    std::vector<uint8_t> got;
    ASSERT_EQ(client.ReadBytes(raw.size(), &got), Read::Ok);
    EXPECT_EQ(got, raw);
}

// ---- log ----

// ---- the room over the ring's time ----

// The raw value of a noise reply.
uint32_t RawOf(const std::vector<uint32_t> &values) {
    // Needs at least 9 values, which Values() ensures even for a short reply. The sum is in units
    // of 1/256: 256000 gives 1000.
    uint32_t sum = 0;
    for (size_t i = 3; i <= 8; ++i) sum += values[i];
    return sum >> 8;
}

// The room follows the ring's audio time as reported, not the clock.
TEST_F(SimTest, TimelineFollowsTheRingsReportedTime) {
    HarkdSimConfig c = BaseConfig();
    // Each step holds from its second on until the next one begins, and the last has no end.
    c.roomTimeline = {{0, 30}, {8, 45}, {15.5, 25}};
    Start(c);
    RawClient client;
    Connect(client);
    // Frame counts are at 48 kHz. Frame 383999 is the last before second 8 and still belongs to
    // level 30, while 384000 is already 45. 744000 is exactly 15.5 s, so a step at a fraction of a
    // second is met on its frame too.
    const struct {
        uint64_t frames;
        int level;
    } steps[] = {{0, 30}, {48000 * 8 - 1, 30}, {48000 * 8, 45}, {48000 * 15, 45}, {744000, 25}, {48000 * 100, 25}};
    for (const auto &step : steps) {
        sim_.reportRingTime(step.frames);
        const Frame f = Ask(client, kSimMsgNoiseEstimate, {0, 1});
        EXPECT_EQ(RawOf(Values(f)), harkd_sim_raw_for_level(step.level)) << step.frames;
    }
    // 4,800,000 frames over 48000 is 100, a number that a double holds exactly, so it can be
    // compared for equality.
    EXPECT_EQ(sim_.ringSeconds(), 100.0);
}

// The coupling adds 10^(dB/10) times the mean square of the ring's last
// second of output, weighted by frames; older output counts no more.
TEST_F(SimTest, CouplingAddsTheRingsLastSecondOfOutput) {
    HarkdSimConfig c = BaseConfig();
    c.level = 30;
    c.coupling = true;
    // 50 dB makes the factor 10^5, and level 30 is a raw 1000. A mean square of 0.01 therefore
    // adds 100000 * 0.01 = 1000, which gives the 2000 below.
    c.couplingDb = 50;
    Start(c);
    RawClient client;
    Connect(client);
    EXPECT_EQ(RawOf(Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}))), 1000u) << "no output yet";
    sim_.reportRingOutput(48000, 0.01);  // a second at -20 dBFS RMS: a room at level 30
    EXPECT_EQ(RawOf(Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}))), 2000u);
    // The two halves fill the second and push out the 0.01 reported before. Their mean is (24000 *
    // 0.04 + 24000 * 0) / 48000 = 0.02, which adds 2000 to the room's 1000.
    sim_.reportRingOutput(24000, 0.04);  // half a second louder
    sim_.reportRingOutput(24000, 0.0);   // and half a second of silence: the first second is past
    EXPECT_EQ(RawOf(Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}))), 3000u);
    // The same number without a request, so the accessor and the reply have to use the same
    // calculation.
    EXPECT_EQ(sim_.roomRawNow(), 3000u);
}

// The ring's reports through the control socket: lines as the runner writes
// them, read before the request that follows them; a line it does not
// understand is dropped; the socket goes with the simulator.
TEST_F(SimTest, RingControlSocketTakesTheReports) {
    HarkdSimConfig c = BaseConfig();
    c.roomTimeline = {{0, 30}, {2, 40}};
    c.coupling = true;
    c.ringControlPath = sim_ring_control_path(path_);
    Start(c);
    struct stat st;
    ASSERT_EQ(lstat(c.ringControlPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    RawClient ring;
    ASSERT_TRUE(ring.Connect(c.ringControlPath));
    RawClient client;
    Connect(client);
    // All three lines go out in one send, so the simulator has to split them itself, and the
    // middle one it does not know must not cost it the last.
    const std::string lines = sim_ring_out_line(48000, 0.001) + "bogus 12\n" + sim_ring_at_line(3 * 48000);
    ASSERT_EQ(send(ring.fd(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    // The request comes after the lines: the reply reads them.
    EXPECT_EQ(RawOf(Values(Ask(client, kSimMsgNoiseEstimate, {0, 1}))), 10000u + 100u);
    // Only the two lines that were understood are counted.
    EXPECT_EQ(sim_.counters().ringReports, 2u);
    sim_.stop();
    EXPECT_NE(lstat(c.ringControlPath.c_str(), &st), 0) << "removed";
}

TEST_F(SimTest, RingControlSocketNeverReplacesAFile) {
    const std::string ringPath = sim_ring_control_path(path_);
    { std::ofstream(ringPath) << "the user's"; }
    HarkdSimConfig c = BaseConfig();
    c.coupling = true;
    c.ringControlPath = ringPath;
    std::string error;
    // The ring's path holds a plain file, so the start must fail as a whole. The checks below make
    // sure that the file keeps its text and that the daemon's own socket is gone again.
    EXPECT_FALSE(sim_.start(c, &error));
    EXPECT_NE(error.find("refusing to replace " + ringPath), std::string::npos) << error;
    std::ifstream kept(ringPath);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "the user's");
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0) << "the daemon's socket is not left behind";
    unlink(ringPath.c_str());
}

TEST(SimRoomTest, TimelinesParseAndPrintBack) {
    std::vector<SimRoomStep> steps;
    std::string error;
    ASSERT_TRUE(parse_room_timeline("0:30,8:45,15:25", &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(format_room_timeline(steps), "0:30,8:45,15:25");
    // A step begins exactly at its own second: 7.99 still has the level before it, 8.0 the new
    // one. Beyond the last step its level stays.
    EXPECT_EQ(room_level_at(steps, 7.99), 30);
    EXPECT_EQ(room_level_at(steps, 8.0), 45);
    EXPECT_EQ(room_level_at(steps, 1e9), 25);
    ASSERT_TRUE(parse_room_timeline("0:20,0.25:50", &steps, &error)) << error;
    EXPECT_EQ(format_room_timeline(steps), "0:20,0.25:50");
    // Refused are an empty text, a comma with nothing after it, a first step that is not at 0,
    // times that do not rise, levels 19 and 51, just outside the range, and number forms such as
    // 1e1 or +4 that the C library's parser would accept.
    for (const char *bad : {"", "0:30,", "1:30", "0:30,5:40,5:41", "0:30,x:40", "0:19", "0:30,.:40",
                            "0:30,4..5:40", "0:30,1e1:40", "0:30,+4:40", "0:30 8:45", "0:51"}) {
        EXPECT_FALSE(parse_room_timeline(bad, &steps, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST_F(SimTest, LogsOneLinePerReceivedFrame) {
    HarkdSimConfig c = BaseConfig();
    c.quiet = false;
    c.logPath = dir_.file("sim.log");
    Start(c);
    RawClient client;
    Connect(client);
    Ask(client, kSimMsgNoiseEstimate, {0, 1});
    Ask(client, kSimMsgDspVersion);
    Ask(client, kSimMsgAcousticModel, std::vector<uint8_t>(40, 0xab));
    // Stopping first makes sure that every line is in the file before it is read.
    sim_.stop();
    std::ifstream in(c.logPath);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_NE(text.find("recv code=0x000A len=2 data=00 01\n"), std::string::npos) << text;
    EXPECT_NE(text.find("recv code=0x000B len=0 data=-\n"), std::string::npos) << text;
    // The log shows at most 16 bytes of a payload and marks the rest with "..", while `len` still
    // gives all 40. An empty payload is shown as "-".
    EXPECT_NE(text.find("recv code=0x0100 len=40 data=ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ..\n"),
              std::string::npos)
        << text;
}

// With verbose, every frame the simulator sends is logged as it goes out:
// replies, a cut reply, one held back, notifications and raw bytes; without
// it, none.
TEST_F(SimTest, VerboseLogsEveryFrameSent) {
    // The same exchange runs twice and each line is expected only in the verbose run, so a line
    // logged regardless of the setting fails in the second.
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "not verbose");
        HarkdSimConfig c = BaseConfig();
        c.quiet = false;
        c.verbose = verbose;
        // Each run has a log file of its own; a shared one would let lines of the verbose run turn
        // up in the other.
        c.logPath = dir_.file(verbose ? "verbose.log" : "plain.log");
        // A rule without a fault, so the reply is unchanged. One millisecond is enough to take it
        // through the path for delayed replies, whose log line ends in "held back".
        SimFault delayed = SimFaultRule(SimFaultMode::None, 0, kSimMsgModeTimes);
        delayed.delayMs = 1;
        c.faults = {SimFaultRule(SimFaultMode::Short, 3, kSimMsgMicTest), delayed,
                    SimFaultRule(SimFaultMode::PartialClose, 5, kSimMsgDspVersion)};
        Start(c);
        RawClient client;
        Connect(client);
        Ask(client, kSimMsgNoiseEstimate, {0, 1});
        Ask(client, kSimMsgMicTest, {0, 1});
        Ask(client, kSimMsgModeTimes);
        ASSERT_TRUE(sim_.sendNotify(1));
        Frame f;
        ASSERT_EQ(client.ReadFrame(&f), Read::Ok);
        ASSERT_TRUE(sim_.sendRaw({0x80, 0x0d, 0x00, 0x01, 0xff}));
        std::vector<uint8_t> raw;
        ASSERT_EQ(client.ReadBytes(5, &raw), Read::Ok);
        // This request comes last because its fault ends the connection after 5 bytes.
        ASSERT_TRUE(client.Send(kSimMsgDspVersion));
        ASSERT_TRUE(client.WaitClosed());
        sim_.stop();
        std::ifstream in(c.logPath);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        // Data is what goes out and `len` what the header says, so the cut version reply shows 5
        // bytes but len=16. The microphone reply, 2 bytes by nature, is filled up to 3 with a
        // zero. Raw bytes are logged with their first four read as a header.
        const char *const sent[] = {
            "send code=0x800A len=98 data=00 00 00 00 00 00 00 00 00 f0 00 00 00 f0 00 01 ..\n",
            "send code=0x8004 len=3 data=00 00 00\n",
            "send code=0x800E len=14 data=00 00 00 00 03 e8 00 00 07 d0 00 00 0b b8, held back\n",
            "send code=0x0001 len=2 data=00 01 (notification)\n",
            "send code=0x800D len=1 data=ff (raw bytes)\n",
            "send code=0x800B len=16 data=00 00 68 61 72, cut after 5 of its bytes\n",
        };
        for (const char *line : sent) {
            // Compares being found with `verbose`, so one check demands the line in the first run
            // and its absence in the second.
            EXPECT_EQ(text.find(line) != std::string::npos, verbose) << line << "\n" << text;
        }
        EXPECT_NE(text.find("recv code=0x000A len=2 data=00 01\n"), std::string::npos) << text;
    }
}

}  // namespace
