// Time the playback thread is blocked per call, with the daemon misbehaving.
//
// Drives the built libhushtone.so as the audio server does: dlopen, the
// AELI record, create_effect, INIT, SET_CONFIG (float stereo accumulated,
// 16-bit if float is refused), ENABLE and SET_VOLUME, then 480-frame buffers at
// 48 kHz through process(), ENABLE and process() from the same thread. The
// daemon is the in-process simulator on a private socket, reached through
// the connect redirect; each condition runs in a child process of its own,
// so that each starts as a fresh audio server would, unconnected.
//
// For each condition it reports, over repeated rings, the time each ENABLE
// call and each instance's first process() call took (p50, p99, max), and
// per ring the sum over its sessions (N sessions are enabled together on
// one thread, then each gets its first buffer in turn, as one playback
// thread serves several ringing sessions). One condition times the release
// of an instance whose first buffer is still waiting on another thread.
//
// Usage: hushtone_block_bench [--library PATH] [--rings N] [--budget-s S]
//                             [--timeout-s S] [--only NAME,...] [--markdown] [--list]
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/runner/session_config.h"
#include "host/testsupport/connect_redirect.h"
#include "platform/audio_effect.h"
#include "tests/harkd/thread_probe.h"

namespace {

using hushtone_bench::now_ns;
using hushtone_bench::percentile;

// The implementation UUID of device/audio_effects.xml, by which the factory
// creates the effect.
constexpr effect_uuid_t kImplementationUuid = {
    0xbce61ec2, 0xeca4, 0x445c, 0x9dcb, {0x91, 0xcc, 0x7c, 0xce, 0x01, 0xbb}};
constexpr size_t kFrames = 480;
constexpr size_t kChannels = 2;
// Buffers after the first one, to see that a running instance is not held.
constexpr int kSteadyBuffers = 5;
// Requests that fill the send buffer of a connection the daemon does not
// read, at most; about 270 do with Linux's default buffer size.
constexpr int kFillRequests = 100000;
// A flood lasts at most this long per ring: a call held by it for good is
// then let go, and shows as blocked for about this long.
constexpr int kFloodCapMs = 5000;

enum class Daemon {
    Healthy,         // answers at once
    BacklogFull,     // listening, never accepting, its backlog filled
    NotReading,      // accepted, never reads; the send buffer filled first
    DiesAfter100ms,  // closes the connection 100 ms after the request
    Refused,         // a stale socket file: connect refused
    FailureReply,    // answers with status 5
    Silent,          // never answers
    Flood,           // floods notifications on the link's own connection
    FloodOtherClient,  // floods while another in-process client holds the connection
    SilentRelease,   // never answers; each instance is released while its first buffer waits
};

struct Condition {
    const char *name;
    Daemon daemon;
    int sessions;
};

const Condition kConditions[] = {
    {"healthy", Daemon::Healthy, 1},
    {"backlog-full", Daemon::BacklogFull, 1},
    {"not-reading", Daemon::NotReading, 1},
    {"not-reading-8", Daemon::NotReading, 8},
    {"not-reading-32", Daemon::NotReading, 32},
    {"dies-100ms", Daemon::DiesAfter100ms, 1},
    {"connect-refused", Daemon::Refused, 1},
    {"failure-reply", Daemon::FailureReply, 1},
    {"silent-1", Daemon::Silent, 1},
    {"silent-2", Daemon::Silent, 2},
    {"silent-8", Daemon::Silent, 8},
    {"silent-32", Daemon::Silent, 32},
    {"flood", Daemon::Flood, 1},
    {"flood-other-client", Daemon::FloodOtherClient, 1},
    {"release-in-wait", Daemon::SilentRelease, 1},
};

struct Options {
    std::string library = HUSHTONE_LIBRARY_PATH;
    int rings = 20;
    double budgetS = 3.0;
    double timeoutS = 120.0;
    std::vector<std::string> only;
    bool markdown = false;
};

// What a child sends back: plain numbers, one record per condition.
struct Result {
    int ok = 0;
    int rings = 0;
    int calls = 0;  // sessions x rings
    double enableMs[3] = {};  // p50, p99, max
    double firstMs[3] = {};
    double ringMs[3] = {};    // sum over the sessions of ENABLE and first buffer: p50, p99, max
    double steadyMaxMs = 0;   // slowest later buffer
    double releaseMs[3] = {}; // release_effect while the first buffer waits: p50, p99, max
    int enableErrors = 0;     // ENABLE replies other than 0
    char note[200] = {};
};

// ---- the library as the audio server holds it ----

struct Library {
    void *handle = nullptr;
    audio_effect_library_t *record = nullptr;
    int (*connectVer)(int, const harkd_callbacks *) = nullptr;
    int (*noiseRequest)(uint16_t) = nullptr;
    void (*disconnect)(void) = nullptr;
};

bool open_library(const std::string &path, Library *lib, std::string *error) {
    lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr) {
        *error = dlerror();
        return false;
    }
    lib->record = static_cast<audio_effect_library_t *>(
        dlsym(lib->handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    if (lib->record == nullptr || lib->record->tag != AUDIO_EFFECT_LIBRARY_TAG ||
        EFFECT_API_VERSION_MAJOR(lib->record->version) != 3) {
        *error = "no effect library record of API 3 in " + path;
        return false;
    }
    effect_descriptor_t descriptor;
    if (lib->record->get_descriptor(&kImplementationUuid, &descriptor) != 0) {
        *error = "the library has no effect of the implementation UUID";
        return false;
    }
    lib->connectVer = reinterpret_cast<int (*)(int, const harkd_callbacks *)>(
        dlsym(lib->handle, "harkd_connect_ver"));
    lib->disconnect = reinterpret_cast<void (*)(void)>(dlsym(lib->handle, "harkd_disconnect"));
    lib->noiseRequest = reinterpret_cast<int (*)(uint16_t)>(
        dlsym(lib->handle, "harkd_get_noise_estimate"));
    // The host stand-ins the library loaded: keep no log lines in memory
    // and record no speaker helper calls, so that long runs do not grow.
    if (auto keep = reinterpret_cast<void (*)(int)>(dlsym(lib->handle, "hostlog_set_keep"))) keep(0);
    if (auto rec = reinterpret_cast<void (*)(int)>(dlsym(lib->handle, "kivra_stub_set_recording")))
        rec(0);
    return true;
}

int32_t command(effect_handle_t h, uint32_t code, uint32_t size = 0, void *data = nullptr,
                uint32_t replyBytes = 4) {
    int32_t reply[2] = {0x5A5A5A5A, 0x5A5A5A5A};
    uint32_t replySize = replyBytes;
    const int32_t status = (*h)->command(h, code, size, data, &replySize, reply);
    return status != 0 ? status : reply[0];
}

class Session {
public:
    Session(const Library &lib, int32_t sessionId) : lib_(lib) {
        if (lib_.record->create_effect(&kImplementationUuid, sessionId, 1, &handle_) != 0) {
            handle_ = nullptr;
            return;
        }
        command(handle_, EFFECT_CMD_INIT);
        // Float first, as the server offers it; its buffers then hold floats.
        effect_config_t config = hushtone_runner::platform_session_config(AUDIO_FORMAT_PCM_FLOAT);
        isFloat_ = command(handle_, EFFECT_CMD_SET_CONFIG, sizeof(config), &config) == 0;
        if (!isFloat_) {
            config = hushtone_runner::platform_session_config(AUDIO_FORMAT_PCM_16_BIT);
            command(handle_, EFFECT_CMD_SET_CONFIG, sizeof(config), &config);
        }
        in_.assign(kFrames * kChannels, 1000);
        out_.assign(kFrames * kChannels, 0);
        inFloat_.assign(kFrames * kChannels, 1000.0f / 32768.0f);
        outFloat_.assign(kFrames * kChannels, 0.0f);
    }
    ~Session() {
        if (handle_ == nullptr) return;
        command(handle_, EFFECT_CMD_DISABLE);
        lib_.record->release_effect(handle_);
    }
    // release_effect alone, timed; the session is gone afterwards.
    double release() {
        const double start = now_ns();
        lib_.record->release_effect(handle_);
        const double elapsed = now_ns() - start;
        handle_ = nullptr;
        return elapsed;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return handle_ != nullptr; }

    // ENABLE, timed; then the volume the server tells a volume-controlling
    // effect, not timed.
    double enable(int32_t *status) {
        const double start = now_ns();
        *status = command(handle_, EFFECT_CMD_ENABLE);
        const double elapsed = now_ns() - start;
        uint32_t volume[2] = {1u << 24, 1u << 24};
        command(handle_, EFFECT_CMD_SET_VOLUME, sizeof(volume), volume, 8);
        return elapsed;
    }
    void disable() { command(handle_, EFFECT_CMD_DISABLE); }

    double process() {
        audio_buffer_t in{kFrames, {isFloat_ ? static_cast<void *>(inFloat_.data()) : in_.data()}};
        audio_buffer_t out{kFrames, {isFloat_ ? static_cast<void *>(outFloat_.data()) : out_.data()}};
        const double start = now_ns();
        (*handle_)->process(handle_, &in, &out);
        return now_ns() - start;
    }

private:
    const Library &lib_;
    effect_handle_t handle_ = nullptr;
    bool isFloat_ = false;
    std::vector<int16_t> in_, out_;
    std::vector<float> inFloat_, outFloat_;
};

// ---- the daemon ----


// A socket file that nothing listens on: bound, then closed.
bool make_stale_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    const bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

HarkdSimConfig sim_config(Daemon daemon, const std::string &socketPath) {
    HarkdSimConfig config;
    config.socketPath = socketPath;
    config.level = 35;
    config.quiet = true;
    config.recordFrames = false;
    switch (daemon) {
        case Daemon::BacklogFull: config.connectionFault = SimConnectionFault::NeverAccept; break;
        case Daemon::NotReading: config.connectionFault = SimConnectionFault::StopReading; break;
        case Daemon::DiesAfter100ms: {
            SimFault close = SimFaultRule(SimFaultMode::Close, 0, kSimMsgNoiseEstimate);
            close.delayMs = 100;
            config.faults = {close};
            break;
        }
        case Daemon::FailureReply:
            config.faults = {SimFaultRule(SimFaultMode::Status, 5, kSimMsgNoiseEstimate)};
            break;
        case Daemon::Silent:
        case Daemon::SilentRelease: config.faults = {SimNoAnswerToNoise()}; break;
        case Daemon::Flood:
        case Daemon::FloodOtherClient: config.connectionFault = SimConnectionFault::FloodNotify; break;
        case Daemon::Healthy:
        case Daemon::Refused: break;
    }
    return config;
}

// The other in-process client of the flood condition: its own table, and
// whether it holds a connection (it connects again after a loss).
std::atomic<uint64_t> gOtherNotifications{0};
std::atomic<bool> gOtherConnected{false};
void other_notify() { gOtherNotifications.fetch_add(1, std::memory_order_relaxed); }
void other_disconnect() { gOtherConnected.store(false); }

// Stops the flood of `sim` (back to `calm`) if the enables of a ring have
// not finished within kFloodCapMs.
class FloodCap {
public:
    FloodCap(HarkdSim *sim, const HarkdSimConfig &calm) : sim_(sim), calm_(calm) {
        if (sim_ == nullptr) return;
        flood_ = sim_->config();
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::milliseconds(kFloodCapMs), [this] { return finished_; })) {
                sim_->setConfig(calm_);
                capped_ = true;
            }
        });
    }
    ~FloodCap() { finish(); }
    // True when the flood had to be stopped; it floods again afterwards.
    bool finish() {
        if (!thread_.joinable()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
        if (capped_) sim_->setConfig(flood_);
        return capped_;
    }

private:
    HarkdSim *sim_;
    HarkdSimConfig calm_, flood_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool capped_ = false;
    std::thread thread_;
};

// ---- one condition, in the child ----

void fill_stats(const std::vector<double> &ns, double out[3]) {
    out[0] = percentile(ns, 0.5) / 1e6;
    out[1] = percentile(ns, 0.99) / 1e6;
    out[2] = ns.empty() ? 0.0 : *std::max_element(ns.begin(), ns.end()) / 1e6;
}

void append_note(Result *r, const std::string &text) {
    std::string note = r->note;
    if (!note.empty()) note += "; ";
    note += text;
    snprintf(r->note, sizeof(r->note), "%s", note.c_str());
}

Result run_condition(const Condition &c, const Options &options, const std::string &dir) {
    Result r;
    const std::string socketPath = dir + "/harkd.sock";
    connect_redirect_set_path(socketPath.c_str());
    setenv("HOSTLOG_QUIET", "1", 1);
    Library lib;
    std::string error;
    if (!open_library(options.library, &lib, &error)) {
        append_note(&r, error);
        return r;
    }

    HarkdSim sim;
    std::vector<int> backlog;
    if (c.daemon == Daemon::Refused) {
        if (!make_stale_socket(socketPath)) {
            append_note(&r, "cannot make a stale socket");
            return r;
        }
    } else if (!sim.start(sim_config(c.daemon, socketPath), &error)) {
        append_note(&r, "simulator: " + error);
        return r;
    }
    if (c.daemon == Daemon::BacklogFull) {
        // The queue's one place taken, so that every connect finds it full.
        harkd_sim_fill_backlog(socketPath, &backlog);
        append_note(&r, "backlog filled by " + std::to_string(backlog.size()) + " connection(s)");
    }
    if (c.daemon == Daemon::NotReading) {
        // One ring connects (its request is never read, so its first
        // buffer waits out its second); then noise requests of the process's
        // own, until one cannot go out: the send buffer is full. Not timed.
        {
            Session filler(lib, 999);
            int32_t status;
            filler.enable(&status);
            filler.process();
            filler.disable();
        }
        int requests = 0;
        int sent = 0;
        while (sent == 0 && lib.noiseRequest != nullptr && requests < kFillRequests) {
            sent = lib.noiseRequest(1);
            ++requests;
        }
        append_note(&r, std::to_string(requests) + " requests to fill the send buffer" +
                            (sent != 0 ? " (the last one failed)" : ""));
    }

    std::vector<double> enableNs, firstNs, ringNs, releaseNs;
    double steadyMax = 0;
    int otherHeld = 0;
    int floodsCapped = 0;
    const double begin = now_ns();
    int32_t nextSession = 1;
    for (int ring = 0; ring < options.rings; ++ring) {
        if (ring > 0 && now_ns() - begin >= options.budgetS * 1e9) break;
        if (c.daemon == Daemon::FloodOtherClient && lib.connectVer != nullptr) {
            // Another caller of the client in the same process holds the
            // connection with its own table before the ring (connected
            // first, and again after a loss); the link joins it.
            static const harkd_callbacks table = [] {
                harkd_callbacks t = {};
                t.notify_cb = other_notify;
                t.disconnect_cb = other_disconnect;
                return t;
            }();
            for (int attempt = 0; attempt < 100 && !gOtherConnected.load(); ++attempt) {
                const int rc = lib.connectVer(HARKD_LIB_VERSION, &table);
                if (rc == 0) gOtherConnected.store(true);
                if (rc != 0 && rc != -EISCONN) break;
                if (rc != 0) usleep(10000);
            }
            if (gOtherConnected.load()) ++otherHeld;
        }
        if (c.daemon == Daemon::SilentRelease) {
            // The first buffer waits on a thread of its own; the release
            // comes while it waits, and is timed until it returns.
            Session *s = new Session(lib, nextSession++);
            int32_t status;
            enableNs.push_back(s->enable(&status));
            if (status != 0) ++r.enableErrors;
            std::atomic<int> tid{0};
            std::thread audio([&] {
                tid.store(static_cast<int>(syscall(SYS_gettid)));
                firstNs.push_back(s->process());
            });
            while (tid.load() == 0) std::this_thread::yield();
            while (harkd_test::ThreadState(tid.load()) != 'S') usleep(100);
            releaseNs.push_back(s->release());
            audio.join();
            delete s;
            ringNs.push_back(enableNs.back() + firstNs.back());
            ++r.rings;
            continue;
        }
        std::vector<Session *> sessions;
        for (int i = 0; i < c.sessions; ++i) {
            sessions.push_back(new Session(lib, nextSession++));
            if (!sessions.back()->ok()) {
                append_note(&r, "create_effect failed");
                for (Session *s : sessions) delete s;
                return r;
            }
        }
        double total = 0;
        FloodCap cap(c.daemon == Daemon::Flood || c.daemon == Daemon::FloodOtherClient ? &sim : nullptr,
                     sim_config(Daemon::Healthy, socketPath));
        for (Session *s : sessions) {
            int32_t status;
            const double ns = s->enable(&status);
            if (status != 0) ++r.enableErrors;
            enableNs.push_back(ns);
            total += ns;
        }
        if (cap.finish()) ++floodsCapped;
        for (Session *s : sessions) {
            const double ns = s->process();
            firstNs.push_back(ns);
            total += ns;
        }
        for (int b = 0; b < kSteadyBuffers; ++b) {
            for (Session *s : sessions) steadyMax = std::max(steadyMax, s->process());
        }
        ringNs.push_back(total);
        for (Session *s : sessions) delete s;
        ++r.rings;
        if (c.daemon == Daemon::DiesAfter100ms) {
            // The next ring's ENABLE meets a daemon that is back.
            sim.waitForNoClient(5000);
        }
    }
    r.calls = static_cast<int>(enableNs.size());
    fill_stats(enableNs, r.enableMs);
    fill_stats(firstNs, r.firstMs);
    fill_stats(ringNs, r.ringMs);
    fill_stats(releaseNs, r.releaseMs);
    r.steadyMaxMs = steadyMax / 1e6;
    if (c.daemon == Daemon::SilentRelease) {
        char note[96];
        snprintf(note, sizeof(note), "release while the first buffer waits: %.3f / %.3f / %.3f ms",
                 r.releaseMs[0], r.releaseMs[1], r.releaseMs[2]);
        append_note(&r, note);
    }
    if (c.daemon == Daemon::FloodOtherClient) {
        append_note(&r, "the other client held the connection before " + std::to_string(otherHeld) +
                            " of " + std::to_string(r.rings) + " rings");
    }
    if (c.daemon == Daemon::Flood || c.daemon == Daemon::FloodOtherClient) {
        append_note(&r, std::to_string(sim.counters().notificationsSent) + " notifications queued");
        if (floodsCapped > 0) {
            append_note(&r, "the flood was stopped after " + std::to_string(kFloodCapMs / 1000) +
                                " s to end the ENABLEs of " + std::to_string(floodsCapped) + " ring(s)");
        }
    }
    for (int fd : backlog) close(fd);
    sim.stop();
    r.ok = 1;
    return r;
}

// ---- the parent: one child per condition, bounded ----

volatile sig_atomic_t gStopSignal = 0;
void on_stop_signal(int sig) { gStopSignal = sig; }

// Runs the condition in a child in its own process group (so that the
// terminal's Ctrl-C reaches only this process), waits for its record at
// most timeoutS, and kills it on time-out or on a stop signal.
bool run_in_child(const Condition &c, const Options &options, Result *result, std::string *why) {
    char dirName[] = "/tmp/hushtone-block-XXXXXX";
    if (mkdtemp(dirName) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    const std::string dir = dirName;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        rmdir(dir.c_str());
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(fds[0]);
        Result r = run_condition(c, options, dir);
        ssize_t n = write(fds[1], &r, sizeof(r));
        _exit(n == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
    }
    close(fds[1]);
    bool got = false;
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
    } else {
        setpgid(pid, pid);
        const double deadline = now_ns() + options.timeoutS * 1e9;
        size_t have = 0;
        char *bytes = reinterpret_cast<char *>(result);
        while (have < sizeof(*result) && !gStopSignal) {
            const double left = deadline - now_ns();
            if (left <= 0) {
                *why = "no result within " + std::to_string(static_cast<int>(options.timeoutS)) + " s";
                break;
            }
            struct pollfd p = {fds[0], POLLIN, 0};
            const int pr = poll(&p, 1, static_cast<int>(left / 1e6) + 1);
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) continue;
            const ssize_t n = read(fds[0], bytes + have, sizeof(*result) - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *why = "the child ended without a result";
                break;
            }
            have += static_cast<size_t>(n);
        }
        got = have == sizeof(*result);
        if (!got && gStopSignal) *why = "stopped";
        if (!got) kill(-pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    // What the child may have left: the socket files of this folder only.
    unlink((dir + "/harkd.sock").c_str());
    rmdir(dir.c_str());
    return got;
}

void print_header(bool markdown) {
    if (markdown) {
        printf("| condition | sessions | rings | ENABLE p50 / p99 / max ms | first buffer p50 / p99 / max ms "
               "| ring total p50 / max ms | later buffers max ms | notes |\n");
        printf("|---|---|---|---|---|---|---|---|\n");
    } else {
        printf("%-19s %3s %5s  %-26s  %-26s  %-19s %8s  %s\n", "condition", "N", "rings",
               "ENABLE ms p50/p99/max", "first buffer ms p50/p99/max", "ring total p50/max",
               "later max", "notes");
    }
}

void print_row(const Condition &c, const Result &r, bool markdown) {
    char enable[64], first[64], ring[64];
    snprintf(enable, sizeof(enable), "%.3f / %.3f / %.3f", r.enableMs[0], r.enableMs[1], r.enableMs[2]);
    snprintf(first, sizeof(first), "%.3f / %.3f / %.3f", r.firstMs[0], r.firstMs[1], r.firstMs[2]);
    snprintf(ring, sizeof(ring), "%.1f / %.1f", r.ringMs[0], r.ringMs[2]);
    std::string note = r.note;
    if (r.enableErrors != 0) note += (note.empty() ? "" : "; ") + std::to_string(r.enableErrors) + " ENABLE errors";
    if (markdown) {
        printf("| %s | %d | %d | %s | %s | %s | %.3f | %s |\n", c.name, c.sessions, r.rings, enable, first,
               ring, r.steadyMaxMs, note.c_str());
    } else {
        printf("%-19s %3d %5d  %-26s  %-26s  %-19s %8.3f  %s\n", c.name, c.sessions, r.rings, enable, first,
               ring, r.steadyMaxMs, note.c_str());
    }
    fflush(stdout);
}

[[noreturn]] void usage(int status) {
    fprintf(status == 0 ? stdout : stderr,
            "usage: hushtone_block_bench [--library PATH] [--rings N] [--budget-s S] [--timeout-s S]\n"
            "                            [--only NAME,...] [--markdown] [--list]\n"
            "  --library PATH  the effect library to load (default: the one built beside it)\n"
            "  --rings N       rings per condition at most (default 20)\n"
            "  --budget-s S    no further ring once a condition has run S seconds (default 3)\n"
            "  --timeout-s S   a condition still running after S seconds is killed (default 120)\n"
            "  --only LIST     the named conditions only (--list names them)\n");
    exit(status);
}

double parse_number(const char *option, const char *text, double min, double max) {
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) {
        fprintf(stderr, "hushtone_block_bench: bad value for %s: '%s'\n", option, text);
        exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "hushtone_block_bench: %s needs a value\n", arg.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(0);
        } else if (arg == "--library") {
            options.library = value();
        } else if (arg == "--rings") {
            options.rings = static_cast<int>(parse_number("--rings", value(), 1, 100000));
        } else if (arg == "--budget-s") {
            options.budgetS = parse_number("--budget-s", value(), 0, 3600);
        } else if (arg == "--timeout-s") {
            options.timeoutS = parse_number("--timeout-s", value(), 1, 36000);
        } else if (arg == "--only") {
            std::string list = value();
            size_t start = 0;
            for (;;) {
                const size_t comma = list.find(',', start);
                options.only.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (arg == "--markdown") {
            options.markdown = true;
        } else if (arg == "--list") {
            for (const Condition &c : kConditions) printf("%s\n", c.name);
            return 0;
        } else {
            fprintf(stderr, "hushtone_block_bench: unknown argument '%s'\n", arg.c_str());
            usage(2);
        }
    }
    std::vector<const Condition *> chosen;
    for (const Condition &c : kConditions) {
        bool wanted = options.only.empty();
        for (const std::string &name : options.only) wanted = wanted || name == c.name;
        if (wanted) chosen.push_back(&c);
    }
    for (const std::string &name : options.only) {
        bool known = false;
        for (const Condition &c : kConditions) known = known || name == c.name;
        if (!known) {
            fprintf(stderr, "hushtone_block_bench: unknown condition '%s' (see --list)\n", name.c_str());
            return 2;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("library: %s\nbuffers: %zu frames, 48 kHz stereo, float (16-bit where float is refused); "
           "at most %d rings or %.1f s a condition\n",
           options.library.c_str(), kFrames, options.rings, options.budgetS);
    print_header(options.markdown);
    int failures = 0;
    for (const Condition *c : chosen) {
        Result r;
        std::string why;
        if (run_in_child(*c, options, &r, &why) && r.ok) {
            print_row(*c, r, options.markdown);
        } else {
            ++failures;
            printf("%s: failed: %s%s\n", c->name, why.c_str(), r.note);
            fflush(stdout);
        }
        if (gStopSignal) break;
    }
    if (gStopSignal) return 128 + gStopSignal;
    return failures == 0 ? 0 : 1;
}
