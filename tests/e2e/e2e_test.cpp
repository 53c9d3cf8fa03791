// The whole ringtone path through the library as the framework loads it:
// dlopen, the AELI record, create_effect, and the audio server's command
// sequence and buffers through the interface table, with the daemon
// simulator answering on a private socket.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "platform/android_log.h"
#include "platform/audio_effect.h"
#include "tests/command/effect_commands.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;

const char kTag[] = "EffectHushtone";
const char kDisconnectLine[] = "received DSP disconnect callback";
constexpr size_t kFrames = 256;
constexpr int16_t kInputSample = 6400;  // times gain L/64 gives 100 * L

// The library, opened once for the process and never closed: its client's
// reader thread may outlive any one test.
struct Library {
    void *handle = nullptr;
    audio_effect_library_t *record = nullptr;
    void (*disconnect)(void) = nullptr;

    static Library &Get() {
        static Library library = Open();
        return library;
    }

private:
    static Library Open() {
        Library l;
        l.handle = dlopen(HUSHTONE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) return l;
        l.record = static_cast<audio_effect_library_t *>(
            dlsym(l.handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
        l.disconnect = reinterpret_cast<void (*)(void)>(dlsym(l.handle, "harkd_disconnect"));
        return l;
    }
};

bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = 10000) {
    return WaitFor(condition, timeoutMs);
}

std::string Session(effect_handle_t h) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%p", static_cast<void *>(h));
    return buffer;
}

size_t CountTimeOuts() {
    size_t n = 0;
    for (const LogLine &line : LogLines()) {
        if (line.tag == kTag &&
            line.text.find("timed out waiting for estimate") != std::string::npos)
            ++n;
    }
    return n;
}

// A command whose 4-byte status reply is its result, as the audio server
// takes it: the reply word is not cleared first (the runner fills it with a
// pattern), and the word must say what the call returned.
int32_t ServerStatus(effect_handle_t h, const EffectCommand &command) {
    CommandResult r = RunCommand(h, command, Reply(4));
    EXPECT_EQ(r.replySize, 4u);
    EXPECT_EQ(ReplyWord(r), r.status) << "command " << command.code;
    return ReplyWord(r);
}

// SET_VOLUME as the server sends it to a volume-controlling effect: 8
// bytes of command, an 8-byte reply it applies only if the size stays 8.
void ExpectUnityVolumeAnswer(effect_handle_t h, uint32_t volume) {
    EffectCommand command{EFFECT_CMD_SET_VOLUME, {}};
    uint32_t requested[2] = {volume, volume};
    AppendBytes(command.data, requested, sizeof(requested));
    CommandResult r = RunCommand(h, command, Reply(8));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.replySize, 8u);
    EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 0)), 0x1000000u);
    EXPECT_EQ(static_cast<uint32_t>(ReplyWord(r, 1)), 0x1000000u);
}

// One effect instance as the framework holds it: a handle and its table,
// created, initialised and configured for 16-bit stereo, output accumulated,
// as a server does that offers 16-bit samples (the float offer, which the
// server makes first, is PlatformSequence's).
class Instance {
public:
    explicit Instance(int32_t session) {
        audio_effect_library_t *lib = Library::Get().record;
        EXPECT_EQ(lib->create_effect(&kImplementationUuid, session, 1, &handle_), 0);
        if (handle_ == nullptr) return;
        EXPECT_EQ(ServerStatus(handle_, Plain(EFFECT_CMD_INIT)), 0);
        EXPECT_EQ(ServerStatus(handle_, SetConfig(PlatformConfig())), 0);
    }
    ~Instance() { Release(); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    effect_handle_t handle() const { return handle_; }

    int32_t Release() {
        if (handle_ == nullptr) return 0;
        int32_t status = Library::Get().record->release_effect(handle_);
        handle_ = nullptr;
        return status;
    }

    // ENABLE, then the volume the server tells a volume-controlling effect.
    int32_t Enable() {
        int32_t status = ServerStatus(handle_, hushtone_test::Enable());
        if (status == 0) ExpectUnityVolumeAnswer(handle_, 0x1000000);
        return status;
    }
    int32_t Disable() { return ServerStatus(handle_, hushtone_test::Disable()); }

    int32_t Send(const EffectCommand &command) { return SendWithStatusReply(handle_, command); }

    // The level's gain is L/64 and its speaker level L + 0.9, so the output
    // of a known input tells the level.
    void SetGainTable() {
        for (int level = 20; level <= 50; ++level) {
            ASSERT_EQ(Send(SetParamGain(level, level / 64.0f, level + 0.9f)), 0);
        }
    }

    // Processes one buffer of kInputSample into silence; returns the call's
    // status and fills the output.
    int32_t Process(std::vector<int16_t> *out) {
        std::vector<int16_t> in(2 * kFrames, kInputSample);
        out->assign(2 * kFrames, 0);
        audio_buffer_t inBuffer{kFrames, {in.data()}};
        audio_buffer_t outBuffer{kFrames, {out->data()}};
        return (*handle_)->process(handle_, &inBuffer, &outBuffer);
    }

    // The level that one buffer was processed with in software; -1 when
    // the samples were not all equal.
    int ProcessedLevel() {
        std::vector<int16_t> out;
        EXPECT_EQ(Process(&out), 0);
        for (int16_t s : out) {
            if (s != out[0]) return -1;
        }
        return out[0] % 100 == 0 ? out[0] / 100 : -1;
    }

private:
    effect_handle_t handle_ = nullptr;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Library::Get().handle, nullptr) << dlerror();
        ASSERT_NE(Library::Get().record, nullptr);
        ASSERT_NE(Library::Get().disconnect, nullptr);
        socketPath_ = dir_.file("harkd.sock");
        connect_redirect_set_path(socketPath_.c_str());
        kivra_stub_reset();
        kivra_stub_set_ringtone_mode(0);
        ClearLogLines();
    }

    void TearDown() override { StopDaemon(); }

    HarkdSimConfig Config(int level) {
        HarkdSimConfig config;
        config.socketPath = socketPath_;
        config.level = level;
        config.quiet = true;
        return config;
    }

    void StartDaemon(const HarkdSimConfig &config) {
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }

    // Stops the daemon and waits until the library has logged the lost
    // connection; the next enable must then connect again at once.
    void StopDaemon() {
        if (!sim_.running()) return;
        bool hadClient = sim_.clientConnected();
        size_t before = CountLogLinesWithPrefix(kTag, kDisconnectLine);
        sim_.stop();
        if (hadClient) {
            EXPECT_TRUE(
                WaitUntil([&] { return CountLogLinesWithPrefix(kTag, kDisconnectLine) > before; }));
        }
    }

    TempDir dir_;
    std::string socketPath_;
    HarkdSim sim_;
};

std::vector<std::pair<int, int32_t>> HelperCalls(int function) {
    std::vector<std::pair<int, int32_t>> calls;
    for (size_t i = 0; i < kivra_stub_call_count(); ++i) {
        int f = 0;
        int32_t arg = 0;
        kivra_stub_call(i, &f, &arg);
        if (function == 0 || f == function) calls.emplace_back(f, arg);
    }
    return calls;
}

TEST_F(EndToEnd, LoadsAsTheFrameworkDoes) {
    audio_effect_library_t *lib = Library::Get().record;
    EXPECT_EQ(lib->tag, AUDIO_EFFECT_LIBRARY_TAG);
    EXPECT_EQ(lib->tag, 0x41454C54u);
    EXPECT_EQ(EFFECT_API_VERSION_MAJOR(lib->version), 3u);
    EXPECT_STREQ(lib->name, "Hushtone Effects Library");
    EXPECT_STREQ(lib->implementor, "Kivra");

    effect_descriptor_t d;
    ASSERT_EQ(lib->get_descriptor(&kImplementationUuid, &d), 0);
    EXPECT_EQ(memcmp(&d.uuid, &kImplementationUuid, sizeof(effect_uuid_t)), 0);
    EXPECT_EQ(memcmp(&d.type, &kTypeUuid, sizeof(effect_uuid_t)), 0);
    EXPECT_EQ(d.apiVersion, EFFECT_CONTROL_API_VERSION);
    EXPECT_EQ(d.flags, 0x50u);
    EXPECT_STREQ(d.name, "Hushtone Effects");
    EXPECT_EQ(lib->get_descriptor(&kTypeUuid, &d), -22);

    effect_handle_t h = nullptr;
    EXPECT_EQ(lib->create_effect(&kTypeUuid, 1, 1, &h), -22);
    ASSERT_EQ(lib->create_effect(&kImplementationUuid, 1, 1, &h), 0);
    effect_descriptor_t fromInstance;
    ASSERT_EQ((*h)->get_descriptor(h, &fromInstance), 0);
    EXPECT_EQ(memcmp(&fromInstance, &d, sizeof(d)), 0);
    EXPECT_EQ((*h)->process_reverse, nullptr);
    EXPECT_EQ(lib->release_effect(h), 0);
}

// One buffer of the sequence below in either format: the chain's mix in the
// output, the effect's input beside it.
class SequenceBuffers {
public:
    SequenceBuffers(bool isFloat, size_t frames)
        : isFloat_(isFloat), in16_(2 * frames), out16_(2 * frames), inF_(2 * frames),
          outF_(2 * frames) {
        in_ = {frames, {isFloat ? static_cast<void *>(inF_.data()) : in16_.data()}};
        out_ = {frames, {isFloat ? static_cast<void *>(outF_.data()) : out16_.data()}};
    }
    // 16-bit values; a float buffer holds them as the server's float mix
    // does, value / 32768.
    void Fill(int16_t input, int16_t mix) {
        std::fill(in16_.begin(), in16_.end(), input);
        std::fill(out16_.begin(), out16_.end(), mix);
        std::fill(inF_.begin(), inF_.end(), input / 32768.0f);
        std::fill(outF_.begin(), outF_.end(), mix / 32768.0f);
    }
    // Output samples other than `value` (as a float: value / 32768 exactly).
    size_t CountOtherThan(int16_t value) const {
        size_t wrong = 0;
        if (isFloat_) {
            for (float sample : outF_) wrong += sample != value / 32768.0f;
        } else {
            for (int16_t sample : out16_) wrong += sample != value;
        }
        return wrong;
    }
    audio_buffer_t *in() { return &in_; }
    audio_buffer_t *out() { return &out_; }

private:
    bool isFloat_;
    std::vector<int16_t> in16_, out16_;
    std::vector<float> inF_, outF_;
    audio_buffer_t in_, out_;
};

class PlatformSequenceTest : public EndToEnd, public ::testing::WithParamInterface<uint8_t> {};

// The audio server's sequence for the last effect of a session, step by
// step, with every status reply left as the server leaves it (not cleared):
// float offered first and accepted, or a server's 16-bit offer.
TEST_P(PlatformSequenceTest, RunsTheRingtone) {
    const uint8_t format = GetParam();
    const bool isFloat = format == AUDIO_FORMAT_PCM_FLOAT;
    StartDaemon(Config(35));
    audio_effect_library_t *lib = Library::Get().record;
    effect_handle_t h = nullptr;
    ASSERT_EQ(lib->create_effect(&kImplementationUuid, 17, 9, &h), 0);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(ServerStatus(h, Plain(EFFECT_CMD_INIT)), 0);
    EXPECT_EQ(ServerStatus(h, SetConfig(PlatformConfig(format))), 0);
    CommandResult config = RunCommand(h, GetConfig(), Reply(sizeof(effect_config_t)));
    ASSERT_EQ(config.status, 0);
    effect_config_t reported;
    memcpy(&reported, config.reply.data(), sizeof(reported));
    EXPECT_EQ(reported.inputCfg.format, format);
    EXPECT_EQ(reported.outputCfg.format, format);

    // What an app sets: the 31 levels (gain L/64), no forced gain, latency.
    for (int level = 20; level <= 50; ++level) {
        ASSERT_EQ(SendWithStatusReply(h, SetParamGain(level, level / 64.0f, level + 0.9f)), 0);
    }
    ASSERT_EQ(SendWithStatusReply(h, SetParamInt(-1, 0)), 0);
    ASSERT_EQ(SendWithStatusReply(h, SetParamInt(-2, 20)), 0);

    EXPECT_EQ(ServerStatus(h, Enable()), 0);
    ExpectUnityVolumeAnswer(h, 0x1000000);

    // One second of 10 ms buffers at 48 kHz, separate input and output; the
    // output holds the chain's mix, into which the effect accumulates. The
    // stream volume changes once, half-way.
    constexpr size_t kBufferFrames = 480;
    SequenceBuffers buffers(isFloat, kBufferFrames);
    size_t wrong = 0;
    for (int i = 0; i < 100; ++i) {
        if (i == 50) ExpectUnityVolumeAnswer(h, 0x800000);
        buffers.Fill(kInputSample, 1280);
        ASSERT_EQ((*h)->process(h, buffers.in(), buffers.out()), 0);
        // (6400 + 1280) * 35/64: the whole output scaled by level 35's gain
        // (exact in float as well).
        wrong += buffers.CountOtherThan(4200);
    }
    EXPECT_EQ(wrong, 0u);

    struct Report {
        int32_t id;
        int32_t value;
    };
    for (const Report &report : {Report{0, 35}, Report{1, 1}}) {
        SCOPED_TRACE(report.id);
        CommandResult r = RunCommand(h, GetParamCommand(report.id), Reply(20));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.replySize, 20u);
        EXPECT_EQ(ReplyWord(r, 0), 0) << "the parameter's status";
        EXPECT_EQ(ReplyWord(r, 2), 4) << "vsize";
        EXPECT_EQ(ReplyWord(r, 3), report.id);
        EXPECT_EQ(ReplyWord(r, 4), report.value);
    }

    EXPECT_EQ(ServerStatus(h, Disable()), 0);
    // After the disable the server calls process until it returns -ENODATA,
    // keeping the effect as the volume's controller meanwhile, and plays
    // that buffer as the effect left it: the input is added into the mix at
    // the stream volume the server asked for last (0.5 since half-way), not
    // at the effect's unity answer, and the ring's end is handed back at
    // once. From the next buffer on the server applies the volume itself.
    buffers.Fill(kInputSample, 1280);
    EXPECT_EQ((*h)->process(h, buffers.in(), buffers.out()), -ENODATA);
    EXPECT_EQ(buffers.CountOtherThan(kInputSample / 2 + 1280), 0u);
    // A new volume while it is still asked counts from the next buffer.
    ExpectUnityVolumeAnswer(h, 0x400000);
    buffers.Fill(kInputSample, 1280);
    EXPECT_EQ((*h)->process(h, buffers.in(), buffers.out()), -ENODATA);
    EXPECT_EQ(buffers.CountOtherThan(kInputSample / 4 + 1280), 0u);
    EXPECT_EQ((*h)->command(h, EFFECT_CMD_RESET, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lib->release_effect(h), 0);

    EXPECT_EQ(sim_.frameCount(kSimMsgNoiseEstimate), 1u);
    EXPECT_EQ(CountTimeOuts(), 0u);
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "Error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlatformSequenceTest,
                         ::testing::Values(uint8_t{AUDIO_FORMAT_PCM_FLOAT},
                                           uint8_t{AUDIO_FORMAT_PCM_16_BIT}),
                         [](const ::testing::TestParamInfo<uint8_t> &info) {
                             return std::string(info.param == AUDIO_FORMAT_PCM_FLOAT ? "FloatFirst"
                                                                                      : "Pcm16");
                         });

TEST_F(EndToEnd, RingtoneFollowsTheDaemon) {
    StartDaemon(Config(35));
    Instance ring(10);
    ring.SetGainTable();
    ASSERT_EQ(ring.Send(SetParamInt(-2, 20)), 0);  // audio latency
    ASSERT_EQ(ring.Enable(), 0);

    for (int i = 0; i < 5; ++i) EXPECT_EQ(ring.ProcessedLevel(), 35);
    EXPECT_EQ(CountTimeOuts(), 0u) << "the level came before the first buffer had to time out";
    // The request the daemon saw: code 0x000A with the value 1.
    std::vector<SimReceivedFrame> frames = sim_.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, kSimMsgNoiseEstimate);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0x00, 0x01}));

    // The speaker helper in ringtone mode takes the level; samples keep
    // their loudness.
    kivra_stub_set_ringtone_mode(1);
    std::vector<int16_t> out;
    ASSERT_EQ(ring.Process(&out), 0);
    EXPECT_EQ(out[0], kInputSample);
    EXPECT_EQ(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL), 35);
    // Unless software gain is forced.
    ASSERT_EQ(ring.Send(SetParamInt(-1, 1)), 0);
    EXPECT_EQ(ring.ProcessedLevel(), 35);

    ASSERT_EQ(ring.Disable(), 0);
    ASSERT_EQ(ring.Process(&out), -ENODATA);
    EXPECT_EQ(out[0], kInputSample) << "a disabled instance only accumulates";

    std::vector<std::pair<int, int32_t>> commandThreadCalls;
    for (const auto &call : HelperCalls(0)) {
        if (call.first != KIVRA_STUB_IS_RINGTONE_MODE &&
            call.first != KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) {
            commandThreadCalls.push_back(call);
        }
    }
    EXPECT_EQ(commandThreadCalls,
              (std::vector<std::pair<int, int32_t>>{{KIVRA_STUB_ENABLE_OVERRIDE, 0},
                                                    {KIVRA_STUB_SET_AUDIO_LATENCY, 20},
                                                    {KIVRA_STUB_DISABLE_OVERRIDE, 0}}));
    EXPECT_EQ(ring.Release(), 0);
}

TEST_F(EndToEnd, TwoInstancesAreServedByOneAnswer) {
    HarkdSimConfig config = Config(42);
    config.faults = {SimNoAnswerToNoise(1)};
    StartDaemon(config);
    Instance a(1), b(2);
    a.SetGainTable();
    b.SetGainTable();
    ASSERT_EQ(a.Enable(), 0);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
    ASSERT_EQ(b.Enable(), 0);
    ASSERT_TRUE(WaitUntil(
        [] { return CountLogLines(kTag, "noise list size: 2", ANDROID_LOG_DEBUG) == 1; }));
    EXPECT_EQ(a.ProcessedLevel(), 42);
    EXPECT_EQ(b.ProcessedLevel(), 42);
    EXPECT_EQ(sim_.counters().repliesSent, 1u);
    // The delivery marks an instance ready before it logs it, so a buffer
    // may already carry the level while the line is still being written.
    for (const Instance *i : {&a, &b}) {
        const std::string line =
            "dsp_noise_est_cb: session " + Session(i->handle()) + ", estimate received";
        EXPECT_TRUE(WaitUntil([&] { return CountLogLines(kTag, line) >= 1; })) << line;
        EXPECT_EQ(CountLogLines(kTag, line), 1u) << line;
    }
}

TEST_F(EndToEnd, DaemonRestartedBetweenRingtones) {
    StartDaemon(Config(25));
    {
        Instance first(1);
        first.SetGainTable();
        ASSERT_EQ(first.Enable(), 0);
        EXPECT_EQ(first.ProcessedLevel(), 25);
        ASSERT_EQ(first.Disable(), 0);
    }
    StopDaemon();
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "received DSP disconnect callback (disconnect count "),
              1u);
    StartDaemon(Config(45));

    Instance second(2);
    second.SetGainTable();
    ASSERT_EQ(second.Enable(), 0);
    EXPECT_EQ(second.ProcessedLevel(), 45);
    EXPECT_EQ(CountLogLines(kTag, "HARKD connection is stale.  Reconnecting..."), 2u);
    EXPECT_EQ(CountLogLines(kTag, "HARKD connected successfully"), 2u);
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "Error"), 0u);
    EXPECT_EQ(sim_.connectionCount(), 1u) << "the restarted daemon took one new connection";
}

// No daemon: no answer can come, so the level is 50 from the first buffer
// on, and the first buffer does not wait out its second: the link's failed
// connect ends the wait (a first buffer that comes before it may still log
// that it waits).
TEST_F(EndToEnd, NoDaemonPlaysAtFiftyWithoutTheFullWait) {
    Instance ring(5);
    ring.SetGainTable();
    ASSERT_EQ(ring.Enable(), 0);
    EXPECT_EQ(ring.ProcessedLevel(), 50);
    EXPECT_EQ(ring.ProcessedLevel(), 50);
    EXPECT_EQ(CountTimeOuts(), 0u) << "the wait ran its full second";
    EXPECT_EQ(CountLogLines(kTag, "Error -1 connecting to HARKD", ANDROID_LOG_ERROR), 1u);

    // Once a daemon listens, the next enable's request goes out and its
    // answer replaces the level.
    StartDaemon(Config(27));
    ASSERT_EQ(ring.Disable(), 0);
    ASSERT_EQ(ring.Enable(), 0);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
    EXPECT_TRUE(WaitUntil([&] { return ring.ProcessedLevel() == 27; }));
}

// A daemon that takes the request and never answers: the request went out,
// so the first buffer makes its one wait and then plays at 50.
TEST_F(EndToEnd, UnansweredRequestFirstBufferWaitsThenPlaysAtFifty) {
    HarkdSimConfig config = Config(30);
    config.faults = {SimNoAnswerToNoise(0)};
    StartDaemon(config);
    Instance ring(6);
    ring.SetGainTable();
    ASSERT_EQ(ring.Enable(), 0);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));

    EXPECT_EQ(ring.ProcessedLevel(), 50);
    std::string session = Session(ring.handle());
    EXPECT_EQ(
        CountLogLines(kTag, "EffectHushtone_process: session " + session + ", waiting for estimate",
                      ANDROID_LOG_DEBUG),
        1u);
    EXPECT_EQ(
        CountLogLines(
            kTag, "EffectHushtone_process: session " + session + ", timed out waiting for estimate",
            ANDROID_LOG_ERROR),
        1u);
    // The wait is made once.
    EXPECT_EQ(ring.ProcessedLevel(), 50);
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "EffectHushtone_process: session"), 2u);
}

TEST_F(EndToEnd, ReleaseWhileTheFirstBufferWaits) {
    HarkdSimConfig config = Config(30);
    config.faults = {SimNoAnswerToNoise(0)};
    StartDaemon(config);
    Instance ring(3);
    ring.SetGainTable();
    ASSERT_EQ(ring.Enable(), 0);
    std::string waiting =
        "EffectHushtone_process: session " + Session(ring.handle()) + ", waiting for estimate";

    int32_t processStatus = -1;
    std::vector<int16_t> out;
    std::thread audio([&] { processStatus = ring.Process(&out); });
    ASSERT_TRUE(WaitUntil([&] { return CountLogLines(kTag, waiting) == 1; }));
    EXPECT_EQ(ring.Release(), 0);
    audio.join();
    EXPECT_EQ(processStatus, 0);
    EXPECT_EQ(CountTimeOuts(), 0u) << "the withdrawal woke the wait";
}

TEST_F(EndToEnd, ReleaseDuringDeliveries) {
    StartDaemon(Config(33));
    for (int round = 0; round < 40; ++round) {
        std::vector<effect_handle_t> handles(3, nullptr);
        for (auto &h : handles) {
            ASSERT_EQ(Library::Get().record->create_effect(&kImplementationUuid, round, 1, &h), 0);
            ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);
        }
        // Once the requests have gone out, their replies arrive while the
        // instances go away.
        ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 3 * (round + 1), 5000));
        for (auto h : handles) EXPECT_EQ(Library::Get().record->release_effect(h), 0);
    }
}

TEST_F(EndToEnd, ConcurrentEnablesOnTwoThreads) {
    StartDaemon(Config(38));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round starts with the daemon gone away and back.
        StopDaemon();
        StartDaemon(Config(38));
        size_t connected = CountLogLines(kTag, "HARKD connected successfully");
        Instance a(1), b(2);
        a.SetGainTable();
        b.SetGainTable();
        std::atomic<int> arrived{0};
        auto enable = [&](Instance *instance) {
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
            EXPECT_EQ(instance->Enable(), 0);
        };
        std::thread ta(enable, &a), tb(enable, &b);
        ta.join();
        tb.join();
        EXPECT_EQ(a.ProcessedLevel(), 38);
        EXPECT_EQ(b.ProcessedLevel(), 38);
        EXPECT_EQ(CountLogLines(kTag, "HARKD connected successfully"), connected + 1);
        EXPECT_EQ(CountLogLinesWithPrefix(kTag, "Error"), 0u);
        EXPECT_EQ(CountTimeOuts(), 0u);
    }
}

}  // namespace
