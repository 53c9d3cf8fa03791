// Following the room: set-parameter -3 asks for a new noise estimate after
// each interval of the ring's own audio, counted in frames; one request
// serves every instance that asks; a failed or missing answer keeps the
// level; nothing goes out while the instance is not active or the setting is
// 0; and the guard keeps a ring that hears itself from climbing, while it
// still follows a real change of the room. Over real sockets against the
// daemon simulator, whose coupling adds the ring's output to its estimate.
// The test's thread is the audio thread; after each buffer it waits for the
// link's thread to have sent what the buffer asked and for the answer to be
// handed over, so that the ring's time, not the machine's speed, decides
// when a level changes.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "tests/link/link_fixture.h"
#include "tests/support/level_range.h"

namespace {

using namespace hushtone_test;
using android::EffectHushtoneContext;

constexpr size_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;
constexpr int kAnswerWatchdogMs = 10000;

// The runner's built-in gain curve: 0.25 (-12 dB) at the lowest level up
// to 1.0 at the highest, evenly in dB; and a steep one: 0.1 (-20 dB) at the
// lowest, 1.5 dB a level, unity from level 34 up.
float DefaultCurve(int32_t level) {
    return static_cast<float>(pow(0.25, 1.0 - (level - kLowestLevel) / double(kLevelCount - 1)));
}
float SteepCurve(int32_t level) {
    return static_cast<float>(std::min(1.0, 0.1 * pow(10.0, 1.5 * (level - kLowestLevel) / 20.0)));
}

// Ringtones: a steady tone (no pauses, -9 dBFS RMS), and a melody whose
// loudness moves from one second to the next: the runner's built-in one,
// notes that decay and rests between them, 2.85 s over and over.
enum class Tune { Steady, Melody };

struct Note {
    double hz;  // 0: a rest
    double seconds;
};

const Note kMelody[] = {
    {1318.5, 0.10}, {987.8, 0.10},  {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10},
    {987.8, 0.10},  {0, 0.20},      {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10},
    {987.8, 0.10},  {1318.5, 0.10}, {987.8, 0.10},  {0, 0.25},     {987.8, 0.18},
    {1318.5, 0.18}, {1174.7, 0.18}, {987.8, 0.36},  {0, 0.30},
};

float MelodySample(double t) {
    double start = 0;
    for (const Note &note : kMelody) start += note.seconds;
    t = fmod(t, start);
    for (const Note &note : kMelody) {
        if (t < note.seconds) {
            if (note.hz == 0) return 0.0f;
            return static_cast<float>(0.5 * exp(-3.0 * t) * sin(2 * kPi * note.hz * t));
        }
        t -= note.seconds;
    }
    return 0.0f;
}

float TuneSample(Tune tune, size_t frame) {
    const double t = static_cast<double>(frame) / kRate;
    if (tune == Tune::Steady) return static_cast<float>(0.5 * sin(2 * kPi * 1000.0 * t));
    return MelodySample(t);
}

class FollowRoomTest : public LinkFixture {
protected:
    // An instance through the library record, 16-bit at 48 kHz, with `curve`
    // in its table and following the room every `followMs`.
    effect_handle_t NewRing(float (*curve)(int32_t), int32_t followMs) {
        effect_handle_t h = NewInstance();
        EXPECT_EQ(SendWithStatusReply(h, SetConfig(PlatformConfig())), 0);
        for (int32_t level = kLowestLevel; level <= kHighestLevel; ++level) {
            EXPECT_EQ(SendWithStatusReply(h, SetParamGain(level, curve(level), 0.0f)), 0);
        }
        EXPECT_EQ(SendWithStatusReply(h, SetParamInt(android::HUSHTONE_PARAM_FOLLOW_ROOM, followMs)),
                  0);
        return h;
    }
    static EffectHushtoneContext *ContextOf(effect_handle_t h) {
        return reinterpret_cast<EffectHushtoneContext *>(h);
    }
    static int32_t LastLevel(effect_handle_t h) { return ContextOf(h)->lastLevel.load(); }

    void EnableAndSettle(effect_handle_t h) {
        ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Enable()), 0);
        SettleLink();
        ASSERT_TRUE(WaitUntil([&] { return noise_list_size() == 0; }, kAnswerWatchdogMs));
    }

    // One buffer of `frames` of `tune` through `h`, as a host reports it to
    // the simulator: the ring's time at the buffer's end and the output of
    // the buffer before, then the call. Afterwards waits for the link to
    // have sent what the buffer asked and, when `answered`, for every
    // answer to be handed over. Returns the call's status.
    int32_t Buffer(effect_handle_t h, Tune tune, size_t frames, bool answered = true) {
        std::vector<int16_t> in(2 * frames), out(2 * frames, 0);
        for (size_t k = 0; k < frames; ++k) {
            const int16_t s = static_cast<int16_t>(lrint(TuneSample(tune, played_ + k) * 32767.0));
            in[2 * k] = in[2 * k + 1] = s;
        }
        if (lastFrames_ > 0) sim_.reportRingOutput(lastFrames_, lastPower_);
        sim_.reportRingTime(played_ + frames);
        audio_buffer_t inBuffer{frames, {in.data()}}, outBuffer{frames, {out.data()}};
        const int32_t status = (*h)->process(h, &inBuffer, &outBuffer);
        double sum = 0;
        for (int16_t s : out) sum += (s / 32768.0) * (s / 32768.0);
        lastPower_ = sum / static_cast<double>(out.size());
        lastFrames_ = frames;
        played_ += frames;
        SettleLink();
        if (answered) {
            EXPECT_TRUE(WaitUntil([&] { return noise_list_size() == 0; }, kAnswerWatchdogMs));
        }
        return status;
    }
    double Seconds() const { return static_cast<double>(played_) / kRate; }

    // The noise requests the simulator has seen.
    size_t Requests() { return sim_.frameCount(kSimMsgNoiseEstimate); }

    size_t played_ = 0;
    size_t lastFrames_ = 0;
    double lastPower_ = 0;
};

// ---- requests by the ring's audio time ---------------------------------------

struct CountCase {
    const char *name;
    int32_t followMs;
    size_t bufferFrames;
    size_t buffers;
    size_t requests;  // after the enable's
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class RequestCountTest : public FollowRoomTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RequestCountTest, OneRequestForEachIntervalOfAudio) {
    const CountCase &c = GetParam();
    StartSim(Config(30));
    effect_handle_t h = NewRing(DefaultCurve, c.followMs);
    EnableAndSettle(h);
    ASSERT_EQ(Requests(), 1u);
    std::vector<size_t> askedAfter;
    for (size_t b = 0; b < c.buffers; ++b) {
        const size_t before = Requests();
        ASSERT_EQ(Buffer(h, Tune::Steady, c.bufferFrames), 0);
        if (Requests() != before) askedAfter.push_back(b + 1);
    }
    EXPECT_EQ(Requests(), 1 + c.requests);
    // Each request came with the buffer that completed its interval.
    const size_t every = static_cast<size_t>(c.followMs) * kRate / 1000;
    for (size_t i = 0; i < askedAfter.size() && c.bufferFrames <= every; ++i) {
        EXPECT_EQ(askedAfter[i], ((i + 1) * every + c.bufferFrames - 1) / c.bufferFrames) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, RequestCountTest,
    ::testing::Values(CountCase{"EverySecond480", 1000, 480, 1000, 10},
                      CountCase{"EverySecond441", 1000, 441, 1100, 10},
                      CountCase{"EveryTwoAndAHalfSeconds", 2500, 480, 1000, 4},
                      CountCase{"BuffersOfTwoSeconds", 1000, 96000, 5, 5},
                      CountCase{"AMinute", 60000, 4800, 1300, 2}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

// ---- nothing while off or not active -------------------------------------------

TEST_F(FollowRoomTest, NoRequestWhileOffOrNotActive) {
    StartSim(Config(30));
    effect_handle_t off = NewRing(DefaultCurve, 0);
    EnableAndSettle(off);
    for (int b = 0; b < 500; ++b) ASSERT_EQ(Buffer(off, Tune::Steady, 480), 0);
    EXPECT_EQ(Requests(), 1u) << "off: one estimate a ring";

    effect_handle_t on = NewRing(DefaultCurve, 1000);
    EnableAndSettle(on);
    ASSERT_EQ(Requests(), 2u);
    for (int b = 0; b < 150; ++b) ASSERT_EQ(Buffer(on, Tune::Steady, 480), 0);
    ASSERT_EQ(Requests(), 3u);
    // Not active: after the disable, however much is processed.
    ASSERT_EQ(SendWithStatusReply(on, hushtone_test::Disable()), 0);
    for (int b = 0; b < 500; ++b) ASSERT_EQ(Buffer(on, Tune::Steady, 480), -ENODATA);
    EXPECT_EQ(Requests(), 3u);
    // The setting turned off in the middle of a ring.
    EnableAndSettle(on);
    ASSERT_EQ(Requests(), 4u);
    ASSERT_EQ(SendWithStatusReply(on, SetParamInt(android::HUSHTONE_PARAM_FOLLOW_ROOM, 0)), 0);
    for (int b = 0; b < 500; ++b) ASSERT_EQ(Buffer(on, Tune::Steady, 480), 0);
    EXPECT_EQ(Requests(), 4u);
}

// A request the audio thread made just before the disable goes no further.
TEST_F(FollowRoomTest, RequestOfARingThatEndedIsDropped) {
    StartSim(Config(30));
    effect_handle_t h = NewRing(DefaultCurve, 1000);
    EnableAndSettle(h);
    ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Disable()), 0);
    dsp_follow_room(&ContextOf(h)->handover, 0.01f);  // as an audio thread still inside its buffer
    SettleLink();
    EXPECT_EQ(Requests(), 1u);
}

// ---- one request for every instance that asks ------------------------------------

TEST_F(FollowRoomTest, OneRequestServesEveryFollowingInstance) {
    StartSim(Config(30));
    effect_handle_t a = NewRing(DefaultCurve, 1000);
    effect_handle_t b = NewRing(DefaultCurve, 1000);
    EnableAndSettle(a);
    EnableAndSettle(b);
    ASSERT_EQ(Requests(), 2u);
    // The first re-estimate is not answered: the second instance, asking
    // while it is awaited, is listed for the same answer.
    sim_.setFaults({SimNoAnswerToNoise(1)});
    for (int k = 0; k < 100; ++k) ASSERT_EQ(Buffer(a, Tune::Steady, 480, false), 0);
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 3, kAnswerWatchdogMs));
    played_ = lastFrames_ = 0;
    for (int k = 0; k < 100; ++k) ASSERT_EQ(Buffer(b, Tune::Steady, 480, false), 0);
    EXPECT_EQ(Requests(), 3u) << "the second instance's ask waits for the answer awaited";
    EXPECT_EQ(noise_list_size(), 2u);
    // An answer, here to a third ring's enable, serves both.
    sim_.setFaults({});
    sim_.setLevel(42);
    ClearLogLines();
    effect_handle_t c = NewRing(DefaultCurve, 0);
    EnableAndSettle(c);
    EXPECT_EQ(Requests(), 4u);
    for (effect_handle_t h : {a, b}) {
        EXPECT_EQ(CountLogLinesWithPrefix(kEffectTag, "dsp_noise_est_cb: session " +
                                                          PointerText(h) + ", room followed"),
                  1u);
        EXPECT_EQ(ContextOf(h)->handover.levelSource.load(), HUSHTONE_LEVEL_FOLLOWED);
    }
}

// ---- a failed or missing answer keeps the level ------------------------------------

struct FailCase {
    const char *name;
    SimFault fault;
    bool reachesLink;  // a failed reply or a lost connection, which the test waits for
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class FailedEstimateTest : public FollowRoomTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedEstimateTest, KeepsTheLevelAndFollowsAgainAfter) {
    StartSim(Config(33));
    effect_handle_t h = NewRing(DefaultCurve, 1000);
    EnableAndSettle(h);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(Buffer(h, Tune::Steady, 480), 0);
    ASSERT_EQ(LastLevel(h), 33);
    SimFault fault = GetParam().fault;
    fault.code = kSimMsgNoiseEstimate;
    fault.times = 1;
    sim_.setFaults({fault});
    sim_.setLevel(44);
    // The interval's request fails; the ring plays on at its level. The
    // failure is seen before the next buffer, as on a device where an
    // interval of audio takes its own time.
    for (int k = 10; k < 150; ++k) {
        ASSERT_EQ(Buffer(h, Tune::Steady, 480, GetParam().reachesLink), 0);
        ASSERT_EQ(LastLevel(h), 33) << "buffer " << k;
    }
    EXPECT_NE(ContextOf(h)->handover.level.load(), kDefaultLevel);
    // The next interval's is answered and followed, whatever became of the
    // connection meanwhile.
    for (int k = 150; k < 260; ++k) ASSERT_EQ(Buffer(h, Tune::Steady, 480, false), 0);
    ASSERT_TRUE(WaitUntil([&] { return noise_list_size() == 0; }, kAnswerWatchdogMs));
    ASSERT_EQ(Buffer(h, Tune::Steady, 480), 0);
    EXPECT_EQ(LastLevel(h), 44);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedEstimateTest,
    ::testing::Values(FailCase{"FailedStatus", SimFaultRule(SimFaultMode::Status, 5), true},
                      FailCase{"NoAnswer", SimFaultRule(SimFaultMode::NoAnswer), false},
                      FailCase{"ConnectionClosed", SimFaultRule(SimFaultMode::Close), true},
                      FailCase{"ShortReply", SimFaultRule(SimFaultMode::Short, 10), true}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

// ---- the guard against the ring's own sound -------------------------------------------

struct GuardCase {
    const char *name;
    float (*curve)(int32_t);
    Tune tune;
};

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

const GuardCase kGuardCases[] = {
    {"DefaultCurveSteadyTone", DefaultCurve, Tune::Steady},
    {"DefaultCurveMelody", DefaultCurve, Tune::Melody},
    {"SteepCurveSteadyTone", SteepCurve, Tune::Steady},
    {"SteepCurveMelody", SteepCurve, Tune::Melody},
};

class GuardTest : public FollowRoomTest, public ::testing::WithParamInterface<GuardCase> {
protected:
    HarkdSimConfig Coupled(const std::vector<SimRoomStep> &timeline) {
        HarkdSimConfig config = Config();
        config.roomTimeline = timeline;
        config.coupling = true;
        config.couplingDb = kSimDefaultCouplingDb;
        config.recordFrames = true;
        return config;
    }
    // Plays `seconds` of the ring in 10 ms buffers; the level of each buffer.
    std::vector<int32_t> Ring(effect_handle_t h, double seconds) {
        std::vector<int32_t> levels;
        while (Seconds() < seconds) {
            EXPECT_EQ(Buffer(h, GetParam().tune, 480), 0);
            levels.push_back(LastLevel(h));
        }
        return levels;
    }
    // The level from `seconds` on.
    static int32_t LevelAt(const std::vector<int32_t> &levels, double seconds) {
        return levels[static_cast<size_t>(seconds * 100.0) - 1];
    }
};

// A steady room, and a ring at the documented coupling (whose own sound
// alone reads several levels above a room at 30): after a minute the ring
// is within 2 levels of where it began, and never strayed further. The
// estimate itself, ring included, reads higher: the guard holds the level.
TEST_P(GuardTest, SteadyRoomHoldsTheLevelOverAMinute) {
    StartSim(Coupled({{0, 30}}));
    effect_handle_t h = NewRing(GetParam().curve, 1000);
    EnableAndSettle(h);
    const std::vector<int32_t> levels = Ring(h, 60.0);
    EXPECT_EQ(levels.front(), 30);
    for (size_t i = 0; i < levels.size(); ++i) {
        ASSERT_LE(abs(levels[i] - 30), 2) << "at " << (i + 1) / 100.0 << " s";
    }
    EXPECT_LE(abs(levels.back() - 30), 2);
    EXPECT_GE(Requests(), 60u);
    const double heard = 10.0 * log10(static_cast<double>(sim_.roomRawNow()));
    EXPECT_GT(heard, 30.5) << "the simulator hears the ring";
}

// A room 10 levels louder in the middle of the ring is followed within 3 s
// of audio after the next estimate; 10 levels quieter, within 5 s.
TEST_P(GuardTest, FollowsARealChangeOfTheRoom) {
    StartSim(Coupled({{0, 30}, {20.2, 40}, {40.2, 30}}));
    effect_handle_t h = NewRing(GetParam().curve, 1000);
    EnableAndSettle(h);
    const std::vector<int32_t> levels = Ring(h, 50.0);
    EXPECT_LE(abs(LevelAt(levels, 20.0) - 30), 2);
    // The next estimates are at 21 s and 41 s of the ring.
    EXPECT_LE(abs(LevelAt(levels, 21.0 + 3.0) - 40), 1) << "louder: at 24 s";
    EXPECT_LE(abs(LevelAt(levels, 41.0 + 5.0) - 30), 1) << "quieter: at 46 s";
}

// A room that changes before the first new estimate, while the guard has
// only the ring's first estimate to go by. A louder room is followed; so is
// a quieter one with a ringtone whose loudness moves (a melody). With a
// steady tone a quieter room that the ring's own share of the estimate can
// hide may be taken for a weaker coupling: the ring then holds its first
// level, but it never moves away from the room.
TEST_P(GuardTest, RoomChangingWhileItLearnsMisleadsItBoundedly) {
    for (const int32_t to : {40, 35, 24}) {
        SCOPED_TRACE(to);
        StartSim(Coupled({{0, 30}, {0.5, to}}));
        played_ = lastFrames_ = 0;
        effect_handle_t h = NewRing(GetParam().curve, 1000);
        EnableAndSettle(h);
        const std::vector<int32_t> levels = Ring(h, 20.0);
        const bool hidden = to < 30 && GetParam().tune == Tune::Steady;
        if (hidden) {
            for (int32_t level : levels) ASSERT_TRUE(level >= to - 2 && level <= 30) << level;
        } else {
            EXPECT_LE(abs(levels.back() - to), 2) << "at the end of the ring";
        }
        ASSERT_EQ(SendWithStatusReply(h, hushtone_test::Disable()), 0);
        // The next ring's daemon is a new one: the link has seen this one go.
        const uint32_t disconnects = gDspDisconnectCount.load();
        sim_.stop();
        WaitForDisconnect(disconnects);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, GuardTest, ::testing::ValuesIn(kGuardCases),
    [](const ::testing::TestParamInfo<GuardCase> &info) { return std::string(info.param.name); });

}  // namespace
