// The whole ringtone path through the library as the framework loads it:
// dlopen, the AELI record, create_effect, commands and buffers through the
// interface table, with the daemon simulator answering on a private socket.
#include <dlfcn.h>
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

bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

// One effect instance as the framework holds it: a handle and its table.
class Instance {
public:
    explicit Instance(int32_t session) {
        audio_effect_library_t *lib = Library::Get().record;
        EXPECT_EQ(lib->create_effect(&kImplementationUuid, session, 1, &handle_), 0);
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

    static SimFault NoAnswer(uint32_t times) {
        SimFault f;
        f.mode = SimFaultMode::NoAnswer;
        f.code = kSimMsgNoiseEstimate;
        f.times = times;
        return f;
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

TEST_F(EndToEnd, RingtoneFollowsTheDaemon) {
    StartDaemon(Config(35));
    Instance ring(10);
    ring.SetGainTable();
    ASSERT_EQ(ring.Send(SetParamInt(-2, 20)), 0);  // audio latency
    ASSERT_EQ(ring.Send(Enable()), 0);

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

    ASSERT_EQ(ring.Send(Disable()), 0);
    ASSERT_EQ(ring.Process(&out), 0);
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
    config.faults = {NoAnswer(1)};
    StartDaemon(config);
    Instance a(1), b(2);
    a.SetGainTable();
    b.SetGainTable();
    ASSERT_EQ(a.Send(Enable()), 0);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
    ASSERT_EQ(b.Send(Enable()), 0);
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
        ASSERT_EQ(first.Send(Enable()), 0);
        EXPECT_EQ(first.ProcessedLevel(), 25);
        ASSERT_EQ(first.Send(Disable()), 0);
    }
    StopDaemon();
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "received DSP disconnect callback (disconnect count "),
              1u);
    StartDaemon(Config(45));

    Instance second(2);
    second.SetGainTable();
    ASSERT_EQ(second.Send(Enable()), 0);
    EXPECT_EQ(second.ProcessedLevel(), 45);
    EXPECT_EQ(CountLogLines(kTag, "HARKD connection is stale.  Reconnecting..."), 2u);
    EXPECT_EQ(CountLogLines(kTag, "HARKD connected successfully"), 2u);
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "Error"), 0u);
    EXPECT_EQ(sim_.connectionCount(), 1u) << "the restarted daemon took one new connection";
}

TEST_F(EndToEnd, NoDaemonFirstBufferWaitsThenPlaysAtFifty) {
    Instance ring(5);
    ring.SetGainTable();
    ASSERT_EQ(ring.Send(Enable()), 0);
    EXPECT_EQ(CountLogLines(kTag, "Error -1 connecting to HARKD", ANDROID_LOG_ERROR), 1u);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ring.ProcessedLevel(), 50);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(waited, 0.8);
    EXPECT_LT(waited, 5.0);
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
    config.faults = {NoAnswer(0)};
    StartDaemon(config);
    Instance ring(3);
    ring.SetGainTable();
    ASSERT_EQ(ring.Send(Enable()), 0);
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
        // Replies to these requests arrive while the instances go away.
        for (auto h : handles) EXPECT_EQ(Library::Get().record->release_effect(h), 0);
    }
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 120, 5000));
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
            EXPECT_EQ(instance->Send(Enable()), 0);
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
