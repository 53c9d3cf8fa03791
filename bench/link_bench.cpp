// The road of an estimate, end to end through the library's entry points:
// enable an instance, the request goes to the in-process simulator, which
// answers at once, and the reader thread delivers the level. Timed against a
// bare Unix-socket ping-pong of the same sizes, interleaved in the same run.
// Also one reply delivered to 10, 100 and 1000 enabled instances.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "effect/EffectHushtone.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/level_handover.h"

namespace hushtone_bench {

namespace {

// Sizes of a noise-estimate request and reply frame, header included.
constexpr size_t kRequestBytes = 6;
constexpr size_t kReplyBytes = 4 + kSimNoiseReplySize;

// A private folder for the simulator's socket, removed afterwards.
class SocketDir {
public:
    SocketDir() {
        char name[] = "/tmp/hushtone-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) abort();
        path_ = name;
    }
    ~SocketDir() {
        unlink(socket().c_str());
        rmdir(path_.c_str());
    }
    std::string socket() const { return path_ + "/harkd.sock"; }

private:
    std::string path_;
};

// The simulator on its own thread and the library's connection redirected
// to it, for the life of one benchmark.
class SimulatedDaemon {
public:
    SimulatedDaemon() {
        HarkdSimConfig config;
        config.socketPath = dir_.socket();
        config.level = 35;
        config.quiet = true;
        config.recordFrames = false;
        std::string error;
        ok_ = sim_.start(config, &error);
        error_ = error;
        connect_redirect_set_path(dir_.socket().c_str());
        kivra_stub_set_recording(0);
    }
    ~SimulatedDaemon() {
        sim_.stop();
        connect_redirect_set_path(nullptr);
    }
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    HarkdSim &sim() { return sim_; }

private:
    SocketDir dir_;
    HarkdSim sim_;
    bool ok_ = false;
    std::string error_;
};

struct Instance {
    effect_handle_t handle = nullptr;
    android::EffectHushtoneContext *context() const {
        return reinterpret_cast<android::EffectHushtoneContext *>(handle);
    }
};

bool create(Instance *instance) {
    return EffectCreate(&gEffectHushtoneDescriptor.uuid, 1, 1, &instance->handle) == 0;
}

int32_t command(const Instance &instance, uint32_t code) {
    int32_t reply = -1;
    uint32_t replySize = sizeof(reply);
    const int32_t status = Effect_command(instance.handle, code, 0, nullptr, &replySize, &reply);
    return status != 0 ? status : reply;
}

bool ready(const Instance &instance) {
    return level_handover_ready(&instance.context()->handover);
}

// Waits for the level, spinning (the latency of a wake-up is not ours to
// count); false after a second.
bool spin_until_ready(const Instance &instance) {
    const double limit = now_ns() + 1e9;
    while (!ready(instance)) {
        if (now_ns() > limit) return false;
    }
    return true;
}

// The bare round trip: a request's bytes to a peer thread that answers with
// a reply's bytes, over a connected pair of Unix stream sockets.
class PingPong {
public:
    PingPong() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) abort();
        peer_ = std::thread([this] {
            char request[kRequestBytes];
            char reply[kReplyBytes] = {};
            while (recv(fds_[1], request, sizeof(request), MSG_WAITALL) ==
                   static_cast<ssize_t>(sizeof(request))) {
                if (send(fds_[1], reply, sizeof(reply), MSG_NOSIGNAL) != sizeof(reply)) break;
            }
        });
    }
    ~PingPong() {
        shutdown(fds_[0], SHUT_RDWR);
        peer_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    bool round_trip() {
        char request[kRequestBytes] = {0, 0x0A, 0, 2, 0, 1};
        char reply[kReplyBytes];
        return send(fds_[0], request, sizeof(request), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof(request)) &&
               recv(fds_[0], reply, sizeof(reply), MSG_WAITALL) ==
                   static_cast<ssize_t>(sizeof(reply));
    }

private:
    int fds_[2];
    std::thread peer_;
};

void bench_enable_to_delivery(benchmark::State &state) {
    SimulatedDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError(("simulator: " + daemon.error()).c_str());
        return;
    }
    Instance instance;
    if (!create(&instance)) {
        state.SkipWithError("EffectCreate failed");
        return;
    }
    // The first enable connects and starts the reader; not timed.
    if (command(instance, EFFECT_CMD_ENABLE) != 0 || !spin_until_ready(instance)) {
        state.SkipWithError("no level after the first enable");
        EffectRelease(instance.handle);
        return;
    }
    command(instance, EFFECT_CMD_DISABLE);
    PingPong pingPong;
    for (int i = 0; i < 50; ++i) pingPong.round_trip();

    std::vector<double> enableUs, socketUs;
    enableUs.reserve(static_cast<size_t>(state.max_iterations));
    socketUs.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const double start = now_ns();
        const int32_t status = command(instance, EFFECT_CMD_ENABLE);
        const bool delivered = status == 0 && spin_until_ready(instance);
        const double elapsed = now_ns() - start;
        command(instance, EFFECT_CMD_DISABLE);
        if (!delivered) {
            state.SkipWithError("enable did not lead to a delivery");
            break;
        }
        const double pingStart = now_ns();
        if (!pingPong.round_trip()) {
            state.SkipWithError("socket ping-pong failed");
            break;
        }
        socketUs.push_back((now_ns() - pingStart) / 1000.0);
        enableUs.push_back(elapsed / 1000.0);
        state.SetIterationTime(elapsed * 1e-9);
    }
    EffectRelease(instance.handle);
    state.counters["enable_median_us"] = median(enableUs);
    state.counters["enable_p99_us"] = percentile(enableUs, 0.99);
    state.counters["socket_median_us"] = median(socketUs);
    state.counters["socket_p99_us"] = percentile(socketUs, 0.99);
    state.counters["x_socket"] = median(enableUs) / median(socketUs);
}

// N instances enabled while the simulator holds back its answers to all but
// the last request: its one reply serves every instance. The delivery walks
// the instances in ascending address order, so the time from the lowest
// address getting its level to the highest getting it, over N - 1, is the
// cost of each further instance on the real path; the reply's total is
// timed from the last enable, once the simulator has read the others.
void bench_fanout_reply(benchmark::State &state, size_t count) {
    SimulatedDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError(("simulator: " + daemon.error()).c_str());
        return;
    }
    std::vector<Instance> instances(count);
    for (Instance &instance : instances) {
        if (!create(&instance)) {
            state.SkipWithError("EffectCreate failed");
            return;
        }
    }
    std::vector<Instance> byAddress = instances;
    std::sort(byAddress.begin(), byAddress.end(), [](const Instance &a, const Instance &b) {
        return reinterpret_cast<uintptr_t>(a.handle) < reinterpret_cast<uintptr_t>(b.handle);
    });
    command(instances[0], EFFECT_CMD_ENABLE);  // connects
    spin_until_ready(instances[0]);
    command(instances[0], EFFECT_CMD_DISABLE);

    std::vector<double> perInstance, totals;
    perInstance.reserve(static_cast<size_t>(state.max_iterations));
    totals.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        SimFault holdBack;
        holdBack.mode = SimFaultMode::NoAnswer;
        holdBack.code = kSimMsgNoiseEstimate;
        holdBack.times = static_cast<uint32_t>(count - 1);
        daemon.sim().setFaults({holdBack});
        const uint64_t received = daemon.sim().counters().framesReceived;
        for (size_t i = 0; i + 1 < count; ++i) command(instances[i], EFFECT_CMD_ENABLE);
        // Let the simulator work off the held-back requests first.
        const double limit = now_ns() + 5e9;
        while (daemon.sim().counters().framesReceived < received + count - 1 && now_ns() < limit) {
            usleep(100);
        }
        const double start = now_ns();
        command(instances[count - 1], EFFECT_CMD_ENABLE);
        bool all = spin_until_ready(byAddress.front());
        const double first = now_ns();
        all = all && spin_until_ready(byAddress.back());
        const double last = now_ns();
        for (const Instance &instance : instances) all = all && ready(instance);
        for (const Instance &instance : instances) command(instance, EFFECT_CMD_DISABLE);
        daemon.sim().setFaults({});
        if (!all) {
            state.SkipWithError("an instance got no level");
            break;
        }
        totals.push_back(last - start);
        perInstance.push_back((last - first) / static_cast<double>(count - 1));
        state.SetIterationTime((last - start) * 1e-9);
    }
    for (Instance &instance : instances) EffectRelease(instance.handle);
    state.counters["ns_per_instance"] = median(perInstance);
    state.counters["us_per_reply"] = median(totals) / 1000.0;
    state.counters["instances"] = static_cast<double>(count);
}

}  // namespace

void register_link_benchmarks() {
    benchmark::RegisterBenchmark("enable_to_delivery", bench_enable_to_delivery)
        ->UseManualTime()
        ->Iterations(3000)
        ->Unit(benchmark::kMicrosecond);
    for (size_t count : {10u, 100u, 1000u}) {
        const std::string name = "fanout_reply/" + std::to_string(count);
        benchmark::RegisterBenchmark(
            name.c_str(), [count](benchmark::State &state) { bench_fanout_reply(state, count); })
            ->UseManualTime()
            ->Iterations(static_cast<int64_t>(count >= 1000 ? 100 : count >= 100 ? 300 : 1000))
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace hushtone_bench
