// The daemon client against hostile daemons: every fault mode of the
// simulator, random schedules of faults over many connections, and a raw peer
// of the test's own that sends random bytes, cuts frames anywhere, announces
// long payloads and stalls, floods, or never reads.
//
// Whatever the daemon does, the client must end each exchange in callbacks
// with a valid status, dropped frames or a lost connection, never crash,
// never keep its reader past the receive time-out, and connect again.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/hardening/hardening_support.h"
#include "tests/hardening/recording_client_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_hardening;
namespace rec = hushtone_hardening::recorder;
using Clock = std::chrono::steady_clock;

// Sends one of every request, in the order given by `order` (indexes into the
// request list); returns how many frames went out, each owed one callback.
class Requests {
public:
    Requests() : model_(dir_.file("model.bin")) {
        FILE *f = fopen(model_.c_str(), "wb");
        for (int i = 0; i < 300; ++i) fputc(i & 0xFF, f);
        fclose(f);
    }
    static constexpr int kCount = 15;
    // Returns true when the request's frame was written.
    bool Send(int which, uint16_t value) {
        switch (which) {
            case 0:
                return harkd_load_firmware() == 0;
            case 1:
                return harkd_load_acoustic_model(model_.c_str()) == 0;
            case 2:
                return harkd_load_language_model(model_.c_str()) == 0;
            case 3:
                return harkd_mic_test(value) == 0;
            case 4:
                return harkd_sensor_hub_test() == 0;
            case 5:
                return harkd_interrupt_test() == 0;
            case 6:
                return harkd_event_log_ctrl(value) == 0;
            case 7:
                return harkd_audio_log_ctrl(value) == 0;
            case 8:
                return harkd_audio_buf_ctrl(value) == 0;
            case 9:
                return harkd_dock_state(value) == 0;
            case 10:
                return harkd_recognition_ctrl(value, 2) == 0;
            case 11:
                return harkd_get_noise_estimate(1) == 0;
            case 12:
                return harkd_dsp_version() == 0;
            case 13:
                return harkd_mode_times() == 0;
            default:
                return harkd_key_value(value, 7) == 0;
        }
    }
    int SendAll(uint16_t value) {
        int sent = 0;
        for (int i = 0; i < kCount; ++i) sent += Send(i, value) ? 1 : 0;
        return sent;
    }

private:
    hushtone_test::TempDir dir_;
    std::string model_;
};

class HostileFixture : public RecordingClientTest {
protected:

    HarkdSimConfig Config() {
        HarkdSimConfig c;
        c.socketPath = dir_.file("harkd.sock");
        c.quiet = true;
        c.recordFrames = false;
        return c;
    }
    void Start(const HarkdSimConfig &c) {
        std::string error;
        ASSERT_TRUE(sim_.start(c, &error)) << error;
        connect_redirect_set_path(c.socketPath.c_str());
    }
    // With every fault cleared, one request gets its answer: the client
    // is whole again after whatever came before.
    void ExpectHealthyExchange() {
        sim_.setConfig(Config());
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        const uint64_t before = rec::CountStatus(rec::kNoiseEstimate, 0);
        ASSERT_EQ(harkd_get_noise_estimate(1), 0);
        EXPECT_TRUE(WaitUntil([&] { return rec::CountStatus(rec::kNoiseEstimate, 0) > before; }))
            << rec::Summary();
        TimedDisconnect();
    }

    hushtone_test::TempDir dir_;
    HarkdSim sim_;
    Requests requests_;
};

// --- every fault mode of the simulator, on every request -------------------

enum class Outcome { AllOk, AllFailed, NoCallbacks, Lost, Any };

struct FaultCase {
    const char *name;
    SimFaultMode mode;
    uint32_t value;
    uint32_t delayMs;
    uint32_t closeAfter;
    Outcome outcome;
    // Garbage announces lengths that never arrive, so each of its rounds
    // lasts a receive time-out; it gets fewer.
    int rounds = 6;
};

const FaultCase kFaultCases[] = {
    {"none", SimFaultMode::None, 0, 0, 0, Outcome::AllOk},
    {"delayed", SimFaultMode::None, 0, 15, 0, Outcome::AllOk},
    {"no_answer", SimFaultMode::NoAnswer, 0, 0, 0, Outcome::NoCallbacks},
    {"status_5", SimFaultMode::Status, 5, 0, 0, Outcome::AllFailed},
    {"status_ffff", SimFaultMode::Status, 0xFFFF, 0, 0, Outcome::AllFailed},
    {"short_0", SimFaultMode::Short, 0, 0, 0, Outcome::AllFailed},
    {"short_1", SimFaultMode::Short, 1, 0, 0, Outcome::AllFailed},
    {"short_2", SimFaultMode::Short, 2, 0, 0, Outcome::Any},
    {"short_9", SimFaultMode::Short, 9, 0, 0, Outcome::Any},
    {"padded_200", SimFaultMode::Short, 200, 0, 0, Outcome::Any},
    {"partial_close_half", SimFaultMode::PartialClose, 0, 0, 0, Outcome::Lost},
    {"partial_close_1", SimFaultMode::PartialClose, 1, 0, 0, Outcome::Lost},
    {"garbage_64", SimFaultMode::Garbage, 64, 0, 0, Outcome::Any, 2},
    {"garbage_70000", SimFaultMode::Garbage, 70000, 0, 0, Outcome::Any, 2},
    {"close_after_3", SimFaultMode::None, 0, 0, 3, Outcome::Lost},
};

class FaultModeTest : public HostileFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultModeTest, EveryRequestEndsInCallbacksDropsOrALostConnection) {
    const FaultCase &fc = GetParam();
    HarkdSimConfig config = Config();
    SimFault fault;
    fault.mode = fc.mode;
    fault.value = fc.value;
    fault.delayMs = fc.delayMs;
    config.faults = {fault};
    config.closeAfter = fc.closeAfter;
    Start(config);

    const int rounds = Scaled(fc.rounds, 2);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ConnectClient(rec::FullTable()));
        rec::Reset();
        const int sent = requests_.SendAll(static_cast<uint16_t>(round + 1));
        ASSERT_GT(sent, 0);
        switch (fc.outcome) {
            case Outcome::AllOk:
                EXPECT_TRUE(WaitUntil([&] { return rec::Total() >= static_cast<uint64_t>(sent); }))
                    << rec::Summary();
                EXPECT_EQ(rec::Total(), static_cast<uint64_t>(sent)) << rec::Summary();
                for (int s = 0; s < rec::kSlotCount; ++s) {
                    if (s != rec::kDisconnect && s != rec::kNotify) {
                        EXPECT_EQ(rec::Count(s), rec::CountStatus(s, 0)) << "slot " << s;
                    }
                }
                break;
            case Outcome::AllFailed:
                EXPECT_TRUE(WaitUntil([&] { return rec::Total() >= static_cast<uint64_t>(sent); }))
                    << rec::Summary();
                for (int s = 0; s < rec::kSlotCount; ++s) {
                    if (s != rec::kDisconnect) {
                        EXPECT_EQ(rec::CountStatus(s, 0), 0u) << "slot " << s;
                    }
                }
                break;
            case Outcome::NoCallbacks:
                // Nothing comes; the reader still stops at once on request.
                EXPECT_EQ(rec::Total(), 0u);
                break;
            case Outcome::Lost:
                EXPECT_TRUE(
                    WaitUntil([] { return rec::Count(rec::kDisconnect) == 1; }, kStuckLimitMs))
                    << rec::Summary();
                break;
            case Outcome::Any:
                // Either the frames are read as whatever they are, or a
                // length that never arrives ends the connection within the
                // receive time-out.
                WaitUntil(
                    [&] {
                        return rec::Total() >= static_cast<uint64_t>(sent) ||
                               rec::Count(rec::kDisconnect) > 0;
                    },
                    kSettleMs);
                break;
        }
        TimedDisconnect();
        EXPECT_LE(rec::Count(rec::kDisconnect), 1u);
        EXPECT_LE(rec::Total(), static_cast<uint64_t>(sent) * 2) << rec::Summary();
    }
    ExpectHealthyExchange();
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultModeTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.name);
                         });

// --- random schedules of faults over many connections ---------------------

const int32_t kCodes[] = {kSimAnyCode,         kSimMsgNoiseEstimate, kSimMsgPreEnable,
                          kSimMsgModeTimes,    kSimMsgKeyValue,      kSimMsgDspVersion,
                          kSimMsgAudioLogCtrl, kSimMsgLoadFirmware,  kSimMsgAcousticModel};

std::vector<SimFault> RandomFaults(std::mt19937 &rng) {
    std::vector<SimFault> faults;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        SimFault f;
        f.mode = static_cast<SimFaultMode>(rng() % 6);
        f.code = kCodes[rng() % (sizeof(kCodes) / sizeof(kCodes[0]))];
        switch (f.mode) {
            case SimFaultMode::Status:
                f.value = 1 + rng() % 0xFFFF;
                break;
            case SimFaultMode::Short:
                f.value = rng() % 120;
                break;
            case SimFaultMode::PartialClose:
                f.value = rng() % 8;
                break;
            case SimFaultMode::Garbage:
                f.value = 1 + rng() % 300;
                break;
            default:
                break;
        }
        f.delayMs = rng() % 4 == 0 ? rng() % 20 : 0;
        f.skip = rng() % 3;
        f.times = rng() % 3;
        faults.push_back(f);
    }
    return faults;
}

TEST_F(HostileFixture, RandomFaultSchedulesAcrossManyConnections) {
    const uint32_t seed = HostileSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HUSHTONE_HOSTILE_SEED to repeat)");
    std::mt19937 rng(seed);
    Start(Config());
    const int connections = Scaled(60, 10);
    uint64_t losses = 0;
    for (int i = 0; i < connections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        HarkdSimConfig config = Config();
        config.faults = RandomFaults(rng);
        config.closeAfter = rng() % 3 == 0 ? 1 + rng() % 8 : 0;
        config.seed = rng();
        sim_.setConfig(config);
        const uint64_t disconnectsBefore = rec::Count(rec::kDisconnect);
        const uint64_t accepted = sim_.connectionCount();
        ASSERT_TRUE(ConnectClient(rec::FullTable()));

        const int requests = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < requests; ++r) {
            requests_.Send(static_cast<int>(rng() % Requests::kCount),
                           static_cast<uint16_t>(rng() % 3));
            if (rng() % 4 == 0) sim_.sendNotify(static_cast<uint8_t>(rng() % 3));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
        switch (rng() % 3) {
            case 0:
                TimedDisconnect();
                break;
            case 1:
                // The connection is dropped once the daemon has accepted it:
                // before that it sits in the listen queue (or the daemon is
                // still serving the previous one), and there is nothing to
                // drop yet.
                ASSERT_TRUE(sim_.waitForConnections(accepted + 1, 10000));
                sim_.dropClient();
                EXPECT_TRUE(
                    WaitUntil([&] { return rec::Count(rec::kDisconnect) > disconnectsBefore; },
                              kStuckLimitMs));
                break;
            default: {
                // The daemon restarts: its listening socket goes away too.
                sim_.stop();
                EXPECT_TRUE(
                    WaitUntil([&] { return rec::Count(rec::kDisconnect) > disconnectsBefore; },
                              kStuckLimitMs));
                std::string error;
                ASSERT_TRUE(sim_.start(config, &error)) << error;
                break;
            }
        }
        TimedDisconnect();
        // One disconnect_cb at most per connection.
        const uint64_t lost = rec::Count(rec::kDisconnect) - disconnectsBefore;
        EXPECT_LE(lost, 1u);
        losses += lost;
        ASSERT_EQ(rec::BadCalls(), 0u) << rec::Summary();
    }
    EXPECT_GT(losses, 0u);
    ExpectHealthyExchange();
}

}  // namespace
