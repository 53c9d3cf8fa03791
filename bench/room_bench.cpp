// Following the room, measured: the guard's level drift over a 60 s ring in
// a steady room at the simulator's documented coupling, and the time the
// ring takes to follow a room 10 levels louder and 10 levels quieter, for
// the built-in gain curve and a steep one, a melody and a steady tone.
//
// The library's objects run in this process against the daemon simulator
// on a private socket, as the tests run them; this thread is the audio
// thread. After each 10 ms buffer it waits for the link to have sent what
// the buffer asked and for the answer to be handed over, so the ring's
// audio time, not the machine's speed, says when a level changes (the
// figures are in audio time and the same on every run).
//
//   hushtone_room_bench [FOLLOW_MS]   (default 1000)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/log/hostlog.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"
#include "noise/noise_level.h"

namespace {

constexpr size_t kRate = 48000;
constexpr size_t kBuffer = 480;
constexpr double kPi = 3.14159265358979323846;

float DefaultCurve(int32_t level) {
    return static_cast<float>(
        pow(0.25, 1.0 - (level - HUSHTONE_MIN_LEVEL) / double(HUSHTONE_LEVEL_COUNT - 1)));
}
float SteepCurve(int32_t level) {
    return static_cast<float>(std::min(1.0, 0.1 * pow(10.0, 1.5 * (level - HUSHTONE_MIN_LEVEL) / 20.0)));
}

struct Note {
    double hz, seconds;
};
// The runner's built-in melody.
const Note kMelody[] = {{1318.5, 0.10}, {987.8, 0.10},  {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10},
                        {987.8, 0.10},  {0, 0.20},      {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10},
                        {987.8, 0.10},  {1318.5, 0.10}, {987.8, 0.10},  {0, 0.25},     {987.8, 0.18},
                        {1318.5, 0.18}, {1174.7, 0.18}, {987.8, 0.36},  {0, 0.30}};

float Sample(bool melody, size_t frame) {
    double t = static_cast<double>(frame) / kRate;
    if (!melody) return static_cast<float>(0.5 * sin(2 * kPi * 1000.0 * t));
    double length = 0;
    for (const Note &n : kMelody) length += n.seconds;
    t = fmod(t, length);
    for (const Note &n : kMelody) {
        if (t < n.seconds) return n.hz == 0 ? 0.0f : static_cast<float>(0.5 * exp(-3 * t) * sin(2 * kPi * n.hz * t));
        t -= n.seconds;
    }
    return 0.0f;
}

bool WaitUntil(bool (*done)(), int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

bool NothingListed() { return noise_list_size() == 0; }

// One ring: the levels of its buffers. Unguarded, the ring does not follow
// the room itself; instead, after each interval, the level of what the
// estimate reads (the room and the ring's output, as the simulator hears
// them) is handed to it directly, as a ring without the guard would take it.
std::vector<int32_t> Ring(const std::string &socket, const std::vector<SimRoomStep> &room,
                          float (*curve)(int32_t), bool melody, int32_t followMs, double seconds,
                          bool guarded = true) {
    HarkdSim sim;
    HarkdSimConfig config;
    config.socketPath = socket;
    config.quiet = true;
    config.recordFrames = false;
    config.roomTimeline = room;
    config.coupling = true;
    config.couplingDb = kSimDefaultCouplingDb;
    std::string error;
    if (!sim.start(config, &error)) {
        fprintf(stderr, "room_bench: %s\n", error.c_str());
        exit(1);
    }
    effect_handle_t h = nullptr;
    AELI.create_effect(&gEffectHushtoneDescriptor.uuid, 1, 1, &h);
    auto command = [&](uint32_t code, const void *data, uint32_t size) {
        int32_t reply = -1;
        uint32_t replySize = sizeof(reply);
        (*h)->command(h, code, size, const_cast<void *>(data), &replySize, &reply);
    };
    for (int32_t level = HUSHTONE_MIN_LEVEL; level <= HUSHTONE_MAX_LEVEL; ++level) {
        uint8_t param[24];
        const effect_param_t header = {0, 4, 8};
        const float value[2] = {curve(level), 0.0f};
        memcpy(param, &header, sizeof(header));
        memcpy(param + 12, &level, 4);
        memcpy(param + 16, value, 8);
        command(EFFECT_CMD_SET_PARAM, param, sizeof(param));
    }
    uint8_t follow[20];
    const effect_param_t header = {0, 4, 4};
    const int32_t id = android::HUSHTONE_PARAM_FOLLOW_ROOM;
    const int32_t setting = guarded ? followMs : 0;
    memcpy(follow, &header, sizeof(header));
    memcpy(follow + 12, &id, 4);
    memcpy(follow + 16, &setting, 4);
    command(EFFECT_CMD_SET_PARAM, follow, sizeof(follow));
    command(EFFECT_CMD_ENABLE, nullptr, 0);
    dsp_link_wait_idle(10000);
    WaitUntil(NothingListed, 10000);

    std::vector<int32_t> levels;
    std::vector<int16_t> in(2 * kBuffer), out(2 * kBuffer);
    double lastPower = 0;
    for (size_t played = 0; played < static_cast<size_t>(seconds * kRate); played += kBuffer) {
        for (size_t k = 0; k < kBuffer; ++k) {
            in[2 * k] = in[2 * k + 1] = static_cast<int16_t>(lrint(Sample(melody, played + k) * 32767.0));
        }
        std::fill(out.begin(), out.end(), 0);
        if (played > 0 && lastPower >= 0) sim.reportRingOutput(kBuffer, lastPower);
        sim.reportRingTime(played + kBuffer);
        audio_buffer_t inBuffer{kBuffer, {in.data()}}, outBuffer{kBuffer, {out.data()}};
        (*h)->process(h, &inBuffer, &outBuffer);
        double sum = 0;
        for (int16_t s : out) sum += (s / 32768.0) * (s / 32768.0);
        lastPower = sum / static_cast<double>(out.size());
        dsp_link_wait_idle(10000);
        WaitUntil(NothingListed, 10000);
        auto *context = reinterpret_cast<android::EffectHushtoneContext *>(h);
        const size_t every = static_cast<size_t>(followMs) * kRate / 1000;
        if (!guarded && (played + kBuffer) % every < kBuffer) {
            sim.reportRingOutput(kBuffer, lastPower);
            const double heard = 10.0 * log10(static_cast<double>(sim.roomRawNow()));
            level_handover_deliver(&context->handover, clamp_noise_level(static_cast<int32_t>(lround(heard))),
                                   HUSHTONE_LEVEL_DELIVERED);
            // Reported once already: the next buffer reports the one after.
            lastPower = -1;
        }
        levels.push_back(context->lastLevel.load());
    }
    command(EFFECT_CMD_DISABLE, nullptr, 0);
    AELI.release_effect(h);
    sim.stop();
    return levels;
}

// When the ring first stands within a level of `level` from `fromSeconds`
// on (and stays there to `untilSeconds`), in seconds after `fromSeconds`;
// -1 if it never does.
double SecondsToReach(const std::vector<int32_t> &levels, int32_t level, double fromSeconds, double untilSeconds) {
    const size_t from = static_cast<size_t>(fromSeconds * 100), until = static_cast<size_t>(untilSeconds * 100);
    for (size_t b = from; b < until && b < levels.size(); ++b) {
        bool stays = true;
        for (size_t k = b; k < until && k < levels.size(); ++k) stays = stays && abs(levels[k] - level) <= 1;
        if (stays) return static_cast<double>(b + 1 - from) / 100.0;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    const int32_t followMs = argc > 1 ? atoi(argv[1]) : 1000;
    hostlog_set_echo(0);
    hostlog_set_keep(0);
    char folder[] = "/tmp/room-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string socket = std::string(folder) + "/harkd.sock";
    connect_redirect_set_path(socket.c_str());
    printf("following the room every %d ms of audio, the simulator's coupling %.0f dB\n", followMs,
           kSimDefaultCouplingDb);
    printf("%-16s %-8s  %-34s  %-22s  %-22s  %s\n", "ringtone", "curve", "steady room 30, 60 s: end, drift",
           "+10 at 20.2 s: after", "-10 at 40.2 s: after", "no guard: 60 s at 30, at 20");
    for (bool melody : {true, false}) {
        for (int steep = 0; steep < 2; ++steep) {
            float (*curve)(int32_t) = steep ? SteepCurve : DefaultCurve;
            const std::vector<int32_t> steady = Ring(socket, {{0, 30}}, curve, melody, followMs, 60.0);
            int drift = 0;
            for (int32_t level : steady) drift = std::max(drift, abs(level - 30));
            const std::vector<int32_t> changes =
                Ring(socket, {{0, 30}, {20.2, 40}, {40.2, 30}}, curve, melody, followMs, 60.0);
            // The first estimate after each change: at the next interval.
            const double interval = followMs / 1000.0;
            const double nextUp = ceil(20.2 / interval) * interval;
            const double nextDown = ceil(40.2 / interval) * interval;
            const double up = SecondsToReach(changes, 40, nextUp, 40.2);
            const double down = SecondsToReach(changes, 30, nextDown, 60.0);
            const std::vector<int32_t> open30 = Ring(socket, {{0, 30}}, curve, melody, followMs, 60.0, false);
            const std::vector<int32_t> open20 = Ring(socket, {{0, 20}}, curve, melody, followMs, 60.0, false);
            char steadyText[64], upText[48], downText[48], openText[48];
            snprintf(openText, sizeof(openText), "ends at %d, at %d", open30.back(), open20.back());
            snprintf(steadyText, sizeof(steadyText), "%d, at most %d level%s off", steady.back(), drift,
                     drift == 1 ? "" : "s");
            snprintf(upText, sizeof(upText), "%.2f s of audio", up);
            snprintf(downText, sizeof(downText), "%.2f s of audio", down);
            printf("%-16s %-8s  %-34s  %-22s  %-22s  %s\n", melody ? "built-in melody" : "steady tone",
                   steep ? "steep" : "built-in", steadyText, upText, downText, openText);
            fflush(stdout);
        }
    }
    rmdir(folder);
    return 0;
}
