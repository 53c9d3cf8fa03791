/*
 * Simulates the daemon on a Unix socket: one thread serves one client at a time, answers its
 * framed requests, and can spoil replies or connections by configured faults. start() opens the
 * sockets and launches run(); stop() wakes and joins it, then removes the socket files. Public
 * methods change state or queue work under mutex_ and write to a pipe where the thread must notice
 * at once. In the thread, bytes pass from readClient() through handleFrame() and deliver() to the
 * output buffer that flushClient() drains. An optional second socket brings ring time and output
 * reports, from which noise answers can be computed.
 */
#include "host/harkd-sim/harkd_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "harkd/harkd_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
constexpr size_t kHeaderSize = 4;
constexpr uint32_t kMaxRaw = 0xFFFFFFu;  // raw * 256 must fit in 32 bits
constexpr uint32_t kPreEnableValue = 2000000;
constexpr size_t kLoggedBytes = 16;
// Backlog of the listening socket: a few clients queue while one is served;
// a simulator that never accepts keeps the smallest queue (Linux holds one
// connection in it), so that the next connect finds it full.
constexpr int kBacklog = 8;
constexpr int kNeverAcceptBacklog = 0;
// Notifications of a flood are queued this many at a time, whenever fewer
// than that many are still waiting to be written.
constexpr size_t kFloodBatch = 256;

// Writes big-endian, the byte order of both header fields. The vector must already hold at + 2
// bytes; nothing is grown or checked here.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The header's length is passed apart from n, the bytes really attached, so that a frame can
// announce more than it carries; the partial reply in deliver() depends on this. With n == 0 the
// payload pointer is not touched, so it may be null.
std::vector<uint8_t> makeFrame(uint16_t code, uint16_t length, const uint8_t *payload, size_t n) {
    std::vector<uint8_t> f(kHeaderSize + n);
    put16(f, 0, code);
    put16(f, 2, length);
    if (n > 0) memcpy(&f[kHeaderSize], payload, n);
    return f;
}

// A control request: the one a pre-enable reply lets follow.
bool isControlCode(uint16_t code) {
    const HarkdMessage *m = harkd_find_message(code);
    return m != nullptr && harkd_is_control_layout(m->request);
}

// Advances the caller's state in place, so the same seed gives the same sequence. A state of 0
// would stay 0 for good, since shifts and XORs of zero give zero; seedState() therefore replaces a
// seed of 0.
uint32_t xorshift32(uint32_t &state) {
    uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

uint32_t seedState(uint32_t seed) { return seed == 0 ? 0x9E3779B9u : seed; }

// The first kLoggedBytes bytes in hex, ".." after them when there are more,
// "-" for none: how the log shows a payload.
std::string hexPreview(const uint8_t *bytes, size_t n) {
    if (n == 0) return "-";
    std::string text;
    // Room for a space, two hex digits and the terminating null.
    char byte[4];
    for (size_t i = 0; i < n && i < kLoggedBytes; ++i) {
        snprintf(byte, sizeof(byte), i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    if (n > kLoggedBytes) text += " ..";
    return text;
}

}  // namespace

// True only for codes in the message table that a client may send: an unknown code and one marked
// DaemonOnly both give false. handleFrame() leaves such frames unanswered.
bool harkd_sim_is_request_code(uint16_t code) {
    const HarkdMessage *m = harkd_find_message(code);
    return m != nullptr && m->request != HarkdRequest::DaemonOnly;
}

uint32_t harkd_sim_raw_for_level(int level) {
    if (level <= 0) return 1;
    if (level >= 72) return kMaxRaw;
    double raw = round(pow(10.0, level / 10.0));
    return raw >= kMaxRaw ? kMaxRaw : static_cast<uint32_t>(raw);
}

std::array<uint32_t, kSimNoiseValueCount> harkd_sim_values_for_raw(uint32_t raw) {
    std::array<uint32_t, kSimNoiseValueCount> v{};
    // Gives each slot a distinct filler that shows its own index; slots 3 to 8 are overwritten
    // below.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0x00F00000u + static_cast<uint32_t>(i);
    const uint32_t total = std::min(raw, kMaxRaw) * 256u;
    // Splits the total over six slots without losing the remainder. Raw 1 gives a total of 256:
    // 256 / 6 is 42 with 4 left over, so the first four slots get 43 and the last two 42, and
    // their sum is 256 again.
    for (uint32_t i = 0; i < 6; ++i) v[3 + i] = total / 6 + (i < total % 6 ? 1 : 0);
    return v;
}

const char *harkd_sim_fault_name(SimFaultMode mode) { return sim_fault_name(mode); }

const char *harkd_sim_connection_fault_name(SimConnectionFault fault) {
    switch (fault) {
        case SimConnectionFault::None: return "none";
        case SimConnectionFault::NeverAccept: return "never-accept";
        case SimConnectionFault::StopReading: return "stop-reading";
        case SimConnectionFault::FloodNotify: return "flood";
        case SimConnectionFault::CloseOnAccept: return "close-on-accept";
    }
    return "?";
}

namespace {

enum class SocketUse { Stale, Live, Gone, Unknown };

// Whether a daemon listens on the socket file at `path`: a connect that
// succeeds, or that finds the backlog full, reaches one; only a refused
// connect proves the file stale. Non-blocking, so a full backlog cannot
// hold the caller.
SocketUse probe_socket(const std::string &path, int *error) {
    const int fd = harkd_sim_connect_nonblocking(path);
    // errno is saved before close(), which may change it.
    const int e = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    *error = e;
    // On a Unix stream socket a non-blocking connect fails with EAGAIN when the backlog is full,
    // so somebody is listening even though no connection was made.
    if (fd >= 0 || e == EAGAIN || e == EINPROGRESS) return SocketUse::Live;
    if (e == ECONNREFUSED) return SocketUse::Stale;
    if (e == ENOENT) return SocketUse::Gone;
    return SocketUse::Unknown;
}

}  // namespace

// Returns a connected non-blocking descriptor that the caller must close, or -1 with errno telling
// why; probe_socket() and harkd_sim_fill_backlog() both decide by that errno. A path that would
// leave no room for the terminating null is refused with ENAMETOOLONG.
int harkd_sim_connect_nonblocking(const std::string &path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Keeps the errno of connect() for the caller across the close().
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Opens connections until one is refused for a full backlog, and returns true only then. The
// descriptors stay open in held, since they are what keeps the backlog full, and the caller must
// close them, also after a false return. Another error, or 1024 successful connects, gives false.
bool harkd_sim_fill_backlog(const std::string &path, std::vector<int> *held) {
    for (int i = 0; i < 1024; ++i) {
        const int fd = harkd_sim_connect_nonblocking(path);
        if (fd < 0) return errno == EAGAIN;
        held->push_back(fd);
    }
    return false;
}

// State of the one client being served, used only by the simulator's thread and therefore without
// mutex_. Bytes in `in` are received but not yet handled, perhaps ending inside a frame; in `out`,
// those before outPos are already sent. Other threads never write here: their bytes go to
// pendingOut_, which run() moves over.
struct HarkdSim::Connection {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outPos = 0;
    // Once set, no more frames are read or handled, and run() closes the connection when the rest
    // of `out` is written.
    bool closeAfterFlush = false;
    uint64_t frames = 0;
    // Set after a pre-enable request that was answered with no fault mode, and cleared by the next
    // control request, which counts as a completed pre-enable.
    bool expectingControl = false;
    // A reply held back by a delay; no further frame is handled until it is
    // released, so replies keep the order of their requests.
    bool hasDelayed = false;
    // Valid only while hasDelayed is set, as are the fields after it. pollTimeoutMs() sleeps until
    // this time and releaseDelayed() then sends the bytes.
    Clock::time_point due;
    std::vector<uint8_t> delayedBytes;
    bool delayedClose = false;
    bool delayedGarbage = false;
};

HarkdSim::HarkdSim() = default;

HarkdSim::~HarkdSim() { stop(); }

bool HarkdSim::start(const HarkdSimConfig &config, std::string *error) {
    auto fail = [&](const std::string &msg) {
        if (error != nullptr) *error = msg;
        if (listenFd_ >= 0) close(listenFd_);
        if (wakeRead_ >= 0) close(wakeRead_);
        if (wakeWrite_ >= 0) close(wakeWrite_);
        listenFd_ = wakeRead_ = wakeWrite_ = -1;
        return false;
    };
    if (running()) return fail("already running");
    const std::string &path = config.socketPath;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty()) return fail("no socket path");
    if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size());

    struct stat st;
    // lstat() looks at the path itself, so a symbolic link is refused as a non-socket, even if it
    // points to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail("refusing to replace non-socket file " + path);
        int e = 0;
        switch (probe_socket(path, &e)) {
            case SocketUse::Live:
                return fail(path + " is in use by a running daemon");
            case SocketUse::Unknown:
                return fail("cannot tell whether " + path + " is in use: " + strerror(e));
            case SocketUse::Gone:
                break;
            case SocketUse::Stale:
                // ENOENT is accepted because the file may vanish between the probe and the unlink;
                // the path is then free, which is all bind() needs.
                if (unlink(path.c_str()) != 0 && errno != ENOENT)
                    return fail("cannot remove stale socket " + path + ": " + strerror(errno));
                break;
        }
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return fail(std::string("socket: ") + strerror(errno));
    if (bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
        return fail("bind " + path + ": " + strerror(errno));
    const int backlog =
        config.connectionFault == SimConnectionFault::NeverAccept ? kNeverAcceptBacklog : kBacklog;
    if (listen(listenFd_, backlog) != 0) {
        int e = errno;
        unlink(path.c_str());
        return fail(std::string("listen: ") + strerror(e));
    }
    // The inode number is kept in socketInode_, by which stop() recognises the file this run
    // created.
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        return fail("stat " + path + ": " + strerror(e));
    }
    int fds[2];
    // Both ends are non-blocking: run() drains the pipe until read() finds nothing, and wake()
    // must not block on a full pipe while its caller holds mutex_.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        unlink(path.c_str());
        return fail(std::string("pipe: ") + strerror(e));
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];

    if (!config.logPath.empty()) {
        // Appends to an existing log, and the "e" keeps the descriptor from being inherited across
        // exec.
        log_ = fopen(config.logPath.c_str(), "ae");
        if (log_ == nullptr) {
            int e = errno;
            unlink(path.c_str());
            return fail("cannot open log " + config.logPath + ": " + strerror(e));
        }
        ownLog_ = true;
    } else {
        log_ = stderr;
        ownLog_ = false;
    }
    socketPath_ = path;
    socketInode_ = st.st_ino;
    backlog_ = backlog;
    quiet_ = config.quiet;
    verbose_ = config.verbose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        // ruleHits_ runs parallel to config_.faults, one count for each rule, so the two must be
        // replaced together.
        ruleHits_.assign(config.faults.size(), 0);
        frames_.clear();
        counters_ = SimCounters{};
        pendingOut_.clear();
        dropRequested_ = stopRequested_ = clientConnected_ = false;
        running_ = true;
    }
    rngState_ = seedState(config.seed);
    if (!config.ringControlPath.empty() && !openRingControl(config.ringControlPath, error)) {
        unlink(path.c_str());
        if (ownLog_ && log_ != nullptr) fclose(log_);
        log_ = nullptr;
        ownLog_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        return fail(error != nullptr ? *error : "cannot open the ring control socket");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ringFrames_ = 0;
        ringOutput_.clear();
    }
    // Started last, because the thread reads the descriptors, the log and the backlog value
    // without taking mutex_.
    thread_ = std::thread(&HarkdSim::run, this);
    return true;
}

// The ring control socket: a listening Unix socket at `path` (a stale one
// there replaced, anything else refused), one client at a time.
bool HarkdSim::openRingControl(const std::string &path, std::string *error) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        if (error != nullptr) *error = "ring control socket path too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        int e = 0;
        // Only a refused connect allows the file to be replaced; a live listener or an unclear
        // result leaves it alone.
        if (!S_ISSOCK(st.st_mode) || probe_socket(path, &e) != SocketUse::Stale) {
            if (error != nullptr) *error = "refusing to replace " + path;
            return false;
        }
        unlink(path.c_str());
    }
    ringListenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ringListenFd_ < 0 ||
        bind(ringListenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(ringListenFd_, 1) != 0 || stat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (ringListenFd_ >= 0) close(ringListenFd_);
        ringListenFd_ = -1;
        if (error != nullptr) *error = "ring control socket " + path + ": " + strerror(e);
        return false;
    }
    ringPath_ = path;
    ringInode_ = st.st_ino;
    return true;
}

void HarkdSim::acceptRingClient() {
    const int fd = accept4(ringListenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (ringClientFd_ >= 0) close(ringClientFd_);
    ringClientFd_ = fd;
    // A client that went away may have left half a line here; kept, it would be joined to the new
    // client's first line.
    ringIn_.clear();
    logLine("ring control client connected");
}

// Takes every whole line there is; a client that closes, or sends a line
// too long for the protocol, is let go.
void HarkdSim::readRingClient() {
    constexpr size_t kLongestLine = 128;
    // Reads until the socket is empty rather than once per poll, because handleFrame() relies on
    // all waiting reports being applied when this returns. With no client connected it does
    // nothing.
    while (ringClientFd_ >= 0) {
        char chunk[4096];
        const ssize_t n = recv(ringClientFd_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            close(ringClientFd_);
            ringClientFd_ = -1;
            logLine("ring control client gone");
            break;
        }
        ringIn_.append(chunk, static_cast<size_t>(n));
        size_t newline;
        while ((newline = ringIn_.find('\n')) != std::string::npos) {
            takeRingLine(ringIn_.substr(0, newline));
            ringIn_.erase(0, newline + 1);
        }
        // Whole lines are already taken out here, so what remains is one unfinished line; the
        // limit keeps a client that never sends a newline from growing the buffer without end.
        if (ringIn_.size() > kLongestLine) {
            logLine("ring control: a line too long; client dropped");
            close(ringClientFd_);
            ringClientFd_ = -1;
        }
    }
}

void HarkdSim::takeRingLine(const std::string &line) {
    unsigned long long frames = 0;
    double meanSquare = 0;
    char end = 0;
    // The trailing %c catches extra text: "at 480" converts one item and is accepted, while "at
    // 480x" converts two and is not. The "out" form works the same way with a count of 2, and its
    // range check also turns away a NaN.
    if (sscanf(line.c_str(), "at %llu%c", &frames, &end) == 1) {
        reportRingTime(frames);
    } else if (sscanf(line.c_str(), "out %llu %lf%c", &frames, &meanSquare, &end) == 2 &&
               meanSquare >= 0 && meanSquare < 1.0e6) {
        reportRingOutput(frames, meanSquare);
    } else {
        logLine("ring control: a line not understood: %.40s", line.c_str());
        return;
    }
    // Taken only now, since reportRingTime() and reportRingOutput() lock mutex_ themselves and it
    // is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.ringReports;
}

void HarkdSim::reportRingTime(uint64_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The report is an absolute position and replaces the old one, so a lost or repeated report
    // does no lasting harm to the time.
    ringFrames_ = frames;
}

void HarkdSim::reportRingOutput(uint64_t frames, double meanSquare) {
    if (frames == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ringOutput_.emplace_back(frames, meanSquare);
    // History is trimmed to about two coupling windows, more than roomRawLocked() looks at. The
    // oldest block goes only if the blocks left still cover that span, and the newest is never
    // dropped, however long it is.
    const uint64_t keep = static_cast<uint64_t>(2 * kSimCouplingWindowSeconds * kSimRingRate);
    uint64_t total = 0;
    for (const auto &block : ringOutput_) total += block.first;
    while (ringOutput_.size() > 1 && total - ringOutput_.front().first >= keep) {
        total -= ringOutput_.front().first;
        ringOutput_.pop_front();
    }
}

double HarkdSim::ringSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(ringFrames_) / kSimRingRate;
}

uint32_t HarkdSim::roomRawNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return roomRawLocked(config_);
}

// The room at the ring's time, and the ring's output of its last second
// coupled in; mutex_ held.
uint32_t HarkdSim::roomRawLocked(const HarkdSimConfig &config) const {
    double raw;
    // The timeline comes first, then a raw value; otherwise the level is used, also when the
    // source is Values. handleFrame() does not come here for Values, whose answers are left as
    // configured.
    if (!config.roomTimeline.empty()) {
        const double seconds = static_cast<double>(ringFrames_) / kSimRingRate;
        raw = harkd_sim_raw_for_level(room_level_at(config.roomTimeline, seconds));
    } else if (config.noiseSource == SimNoiseSource::Raw) {
        raw = config.raw;
    } else {
        raw = harkd_sim_raw_for_level(config.level);
    }
    if (config.coupling) {
        const uint64_t window = static_cast<uint64_t>(kSimCouplingWindowSeconds * kSimRingRate);
        uint64_t frames = 0;
        double sum = 0;
        // Walks from the newest block back and stops before the block that would exceed the
        // window. The newest is counted even if it alone is longer, so a single large report still
        // has an effect.
        for (auto it = ringOutput_.rbegin(); it != ringOutput_.rend(); ++it) {
            if (frames > 0 && frames + it->first > window) break;
            frames += it->first;
            sum += it->second * static_cast<double>(it->first);
        }
        // The mean is weighted by block length: 100 frames at 0.5 and 300 at 0.1 give (50 + 30) /
        // 400 = 0.2. With no output reported nothing is added, which also avoids a division by
        // zero.
        if (frames > 0) raw += coupled_raw(config.couplingDb, sum / static_cast<double>(frames));
    }
    raw = round(raw);
    return raw >= kMaxRaw ? kMaxRaw : static_cast<uint32_t>(raw);
}

void HarkdSim::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit stop().
        if (!running_) return;
        stopRequested_ = true;
        wake();
    }
    // Joined without mutex_, which the thread needs for reaching its end; holding it here would
    // deadlock.
    if (thread_.joinable()) thread_.join();
    {
        // Other threads only wake the thread while running_ holds, under the
        // lock, so the pipe can be closed once it is cleared.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        clientConnected_ = false;
        changed_.notify_all();
    }
    // run() closes this descriptor as it ends and sets it to -1, so normally nothing is left to
    // close here.
    if (listenFd_ >= 0) close(listenFd_);
    close(wakeRead_);
    close(wakeWrite_);
    listenFd_ = wakeRead_ = wakeWrite_ = -1;
    if (ringClientFd_ >= 0) close(ringClientFd_);
    if (ringListenFd_ >= 0) close(ringListenFd_);
    ringClientFd_ = ringListenFd_ = -1;
    ringIn_.clear();

    // Remove the socket file only if it is still the one this run created.
    struct stat st;
    if (lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socketInode_)
        unlink(socketPath_.c_str());
    // The same inode check as above: a file that another process has since put at the path is left
    // in place.
    if (!ringPath_.empty() && lstat(ringPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == ringInode_) {
        unlink(ringPath_.c_str());
    }
    ringPath_.clear();
    if (ownLog_ && log_ != nullptr) fclose(log_);
    log_ = nullptr;
    ownLog_ = false;
}

bool HarkdSim::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// Called with mutex_ held.
void HarkdSim::wake() {
    if (wakeWrite_ < 0) return;
    const char b = 1;
    // A full pipe already holds a wake-up; nothing else can fail here.
    ssize_t r = write(wakeWrite_, &b, 1);
    (void)r;
}

// Only asks for the close: the thread does it on its next turn, so the client may still be
// connected when this returns. waitForNoClient() waits for the effect.
void HarkdSim::dropClient() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !clientConnected_) return;
        dropRequested_ = true;
        wake();
    }
}

// Returns false when no client is connected. True means queued, not sent: run() moves the bytes to
// the connection's output, and they are discarded if the client goes first. Notifications are
// counted here, at queuing.
bool HarkdSim::queueOutput(std::vector<uint8_t> bytes, bool isNotify) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !clientConnected_) return false;
        pendingOut_.insert(pendingOut_.end(), bytes.begin(), bytes.end());
        if (isNotify) ++counters_.notificationsSent;
        // Under the lock: stop() closes the log only once running_ is clear.
        logSent(bytes, isNotify ? " (notification)" : " (raw bytes)");
        wake();
    }
    return true;
}

bool HarkdSim::sendNotify(uint8_t kind) {
    const uint8_t payload[2] = {0, kind};
    return queueOutput(makeFrame(kSimMsgNotify, 2, payload, 2), true);
}

bool HarkdSim::sendRaw(const std::vector<uint8_t> &bytes) { return queueOutput(bytes, false); }

void HarkdSim::setConfig(const HarkdSimConfig &config) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The socket and the log were opened by start() from these paths, so the running values
        // are kept and those in the new configuration are ignored.
        const std::string path = config_.socketPath;
        const std::string logPath = config_.logPath;
        config_ = config;
        config_.socketPath = path;
        config_.logPath = logPath;
        // Rule counts begin again with the new rules, so their skip and times are measured from
        // this call.
        ruleHits_.assign(config_.faults.size(), 0);
        quiet_ = config_.quiet;
        verbose_ = config_.verbose;
        rngState_ = seedState(config_.seed);
    }
    // The thread may sleep with no time-out in a wait that the old
    // connection fault shaped (not accepting, not reading): it starts anew.
    wake();
}

HarkdSimConfig HarkdSim::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// Also switches the noise source, so the level takes effect even if raw noise or fixed values were
// set before. The thread needs no wake-up: handleFrame() copies the configuration for each frame.
void HarkdSim::setLevel(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.noiseSource = SimNoiseSource::Level;
    config_.level = level;
}

void HarkdSim::setRawNoise(uint32_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.noiseSource = SimNoiseSource::Raw;
    config_.raw = raw;
}

void HarkdSim::setValues(const std::array<uint32_t, kSimNoiseValueCount> &values) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.noiseSource = SimNoiseSource::Values;
    config_.values = values;
}

void HarkdSim::setAge(uint32_t age) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.age = age;
}

void HarkdSim::setFaults(const std::vector<SimFault> &faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.faults = faults;
    // Resets every count, even for rules that also stood in the old list.
    ruleHits_.assign(faults.size(), 0);
}

SimCounters HarkdSim::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

uint64_t HarkdSim::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_.connections;
}

bool HarkdSim::clientConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientConnected_;
}

std::vector<SimReceivedFrame> HarkdSim::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t HarkdSim::frameCount(uint16_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(),
                                             [code](const SimReceivedFrame &f) { return f.code == code; }));
}

void HarkdSim::clearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

// Counts all recorded frames with this code, including those that came before the call;
// clearFrames() gives a fresh start. Frames are recorded only while recordFrames is set, so
// without it a wait for a new frame ends in a time-out. Returns false on time-out.
bool HarkdSim::waitForFrames(uint16_t code, size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t seen = 0;
        for (const SimReceivedFrame &f : frames_) seen += f.code == code ? 1 : 0;
        return seen >= n;
    });
}

// n is a total since start(), not a number of further connections.
bool HarkdSim::waitForConnections(uint64_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return counters_.connections >= n; });
}

bool HarkdSim::waitForNoClient(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // True at once if no client is connected, even if none has ever been.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !clientConnected_; });
}

// With verbose, one line per frame in `bytes` as it is queued for the
// client: its code, length and first payload bytes, and how much of it
// goes out when the bytes end inside it.
void HarkdSim::logSent(const std::vector<uint8_t> &bytes, const char *note) {
    if (!verbose_ || quiet_) return;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeaderSize) {
            logLine("send %zu bytes of a frame header%s", bytes.size() - at, note);
            return;
        }
        const uint16_t code = get16(&bytes[at]);
        const uint16_t len = get16(&bytes[at + 2]);
        // The payload bytes really there, which can be fewer than the header announces. For 00 01
        // 00 02 00, len is 2 and present is 1, so the line reads "cut after 1 of its bytes".
        // Taking the smaller number also keeps the walk inside the buffer.
        const size_t present = std::min<size_t>(len, bytes.size() - at - kHeaderSize);
        const std::string data = hexPreview(&bytes[at + kHeaderSize], present);
        if (present < len) {
            logLine("send code=0x%04X len=%u data=%s, cut after %zu of its bytes%s", code, len, data.c_str(), present,
                    note);
        } else {
            logLine("send code=0x%04X len=%u data=%s%s", code, len, data.c_str(), note);
        }
        at += kHeaderSize + present;
    }
}

void HarkdSim::logLine(const char *fmt, ...) {
    if (quiet_ || log_ == nullptr) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    fprintf(log_, "harkd-sim: %s\n", line);
    // Flushed line by line, so the log can be followed while the simulator runs.
    fflush(log_);
}

// ---- the thread ----

void HarkdSim::run() {
    // Each turn takes over what other threads asked for under mutex_, acts on it, and only then
    // sleeps in poll(). A request made after the locked part has left a byte in the pipe, so
    // poll() returns at once and the next turn sees it.
    for (;;) {
        bool drop = false;
        SimConnectionFault fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopRequested_) break;
            fault = config_.connectionFault;
            drop = dropRequested_;
            dropRequested_ = false;
            // Appended after the bytes already queued, so a frame half written to the socket is
            // not broken by another. Without a client the bytes are discarded.
            if (client_ && !pendingOut_.empty()) {
                client_->out.insert(client_->out.end(), pendingOut_.begin(), pendingOut_.end());
            }
            pendingOut_.clear();
        }
        if (drop && client_) closeClient("dropped");
        applyBacklog(fault);
        if (client_) releaseDelayed();
        if (client_ && fault == SimConnectionFault::FloodNotify) topUpFlood();
        if (client_ && !flushClient()) closeClient("write failed");
        // A close waits for both a held-back reply and the unsent output, so the client receives
        // everything queued before the end.
        if (client_ && client_->closeAfterFlush && !client_->hasDelayed && client_->outPos >= client_->out.size())
            closeClient("closing as configured");

        struct pollfd pfds[3];
        pfds[0] = {wakeRead_, POLLIN, 0};
        // The ring's reports: its client's, or a client to come.
        pfds[2] = {ringClientFd_ >= 0 ? ringClientFd_ : ringListenFd_, POLLIN, 0};
        const bool accepting = fault != SimConnectionFault::NeverAccept;
        // While a client is served the listening socket is not polled, so further clients wait in
        // the backlog. A descriptor of -1 makes poll() skip the entry.
        pfds[1] = {client_ ? client_->fd : accepting ? listenFd_ : -1, POLLIN, 0};
        if (client_) {
            short events = 0;
            // Leaving out POLLIN stops reading, so unread data stays in the socket. poll() reports
            // a hang-up or an error even when it is not asked for, so a client that goes is still
            // noticed.
            if (!client_->hasDelayed && !client_->closeAfterFlush && fault != SimConnectionFault::StopReading)
                events |= POLLIN;
            // A flood writes whenever the client has made room.
            if (client_->outPos < client_->out.size() || fault == SimConnectionFault::FloodNotify)
                events |= POLLOUT;
            pfds[1].events = events;
        }
        int r = poll(pfds, 3, pollTimeoutMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            logLine("poll failed: %s", strerror(errno));
            break;
        }
        if (pfds[0].revents & POLLIN) {
            char buf[64];
            // Empties the pipe, so that many wake-ups cost one turn; the pipe is non-blocking,
            // which ends the loop.
            while (read(wakeRead_, buf, sizeof(buf)) > 0) {
            }
        }
        // The ring's reports first, so that a request finds the reports
        // written before it.
        if (pfds[2].fd >= 0 && (pfds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (pfds[2].fd == ringListenFd_) {
                acceptRingClient();
            } else {
                readRingClient();
            }
        }
        if (!client_) {
            if (pfds[1].revents & POLLIN) acceptClient();
            continue;
        }
        const short rev = pfds[1].revents;
        if ((rev & POLLOUT) && !flushClient()) {
            closeClient("write failed");
            continue;
        }
        if (rev & (POLLIN | POLLHUP | POLLERR)) {
            // When reading is on, a hang-up still goes through readClient(), which takes the data
            // left in the socket and reports the end when recv() returns 0. When reading is paused
            // nobody would see that end, so the connection is closed directly and a held-back
            // reply is lost.
            if (pfds[1].events & POLLIN) {
                if (!readClient()) closeClient("peer closed");
            } else if (rev & (POLLHUP | POLLERR)) {
                closeClient("peer gone");
            }
        }
    }
    // Stop listening before the client is closed: a client that reconnects
    // as soon as it sees the connection end finds no daemon, instead of a
    // place in the backlog of one that is going away.
    close(listenFd_);
    listenFd_ = -1;
    if (client_) closeClient("stopping");
}

// Sleeps without limit unless a reply is held back. The cast cuts off fractions, so 4.6 ms left
// becomes 4 and the added 1 makes it 5; without it poll() would wake before the reply is due.
// Waits are capped at one hour, after which the loop simply computes the rest again.
int HarkdSim::pollTimeoutMs() const {
    if (!client_ || !client_->hasDelayed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client_->due - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000 * 60 * 60 ? 1000 * 60 * 60 : static_cast<int>(left) + 1;
}

// The listening socket's backlog follows the connection fault; listen() on a
// listening socket only changes its backlog.
void HarkdSim::applyBacklog(SimConnectionFault fault) {
    const int wanted = fault == SimConnectionFault::NeverAccept ? kNeverAcceptBacklog : kBacklog;
    if (wanted == backlog_) return;
    if (listen(listenFd_, wanted) == 0) {
        backlog_ = wanted;
    } else {
        logLine("listen: %s", strerror(errno));
        backlog_ = wanted;  // not tried again on every turn
    }
}

// Keeps at least one batch of notifications queued for the client, in
// whole frames after whatever is queued already, so that replies still go
// out between them.
void HarkdSim::topUpFlood() {
    Connection &c = *client_;
    if (c.closeAfterFlush) return;
    const size_t frameSize = kHeaderSize + 2;
    // With 6-byte frames the threshold is 256 * 6 = 1536 unsent bytes; below it a full batch is
    // added. This bounds the buffer when the client reads slowly.
    if (c.out.size() - c.outPos >= kFloodBatch * frameSize) return;
    // Drops the part already sent. flushClient() clears the buffer only when it is written out
    // completely, which a flood may never allow.
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
    c.outPos = 0;
    const uint8_t payload[2] = {0, 1};
    const std::vector<uint8_t> frame = makeFrame(kSimMsgNotify, 2, payload, 2);
    c.out.reserve(c.out.size() + kFloodBatch * frameSize);
    for (size_t i = 0; i < kFloodBatch; ++i) c.out.insert(c.out.end(), frame.begin(), frame.end());
    if (verbose_ && !quiet_) {
        logLine("send %zu notifications code=0x0001 len=2 data=00 01 (flood)", kFloodBatch);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.notificationsSent += kFloodBatch;
}

void HarkdSim::acceptClient() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The waiting client may have gone between poll() and accept; the loop then just polls again.
    if (fd < 0) return;
    client_.reset(new Connection);
    client_->fd = fd;
    uint64_t n;
    SimConnectionFault fault;
    {
        // The fault in force now, not when the wait began: a setConfig
        // that woke the wait applies to the connection it finds.
        std::lock_guard<std::mutex> lock(mutex_);
        fault = config_.connectionFault;
        n = ++counters_.connections;
        clientConnected_ = true;
        changed_.notify_all();
    }
    logLine("client connected (connection %llu)", static_cast<unsigned long long>(n));
    if (fault == SimConnectionFault::CloseOnAccept) {
        closeClient("closing on accept");
    } else if (fault == SimConnectionFault::StopReading) {
        logLine("reading nothing from this client");
    } else if (fault == SimConnectionFault::FloodNotify) {
        logLine("flooding this client with notifications");
    }
}

// Destroys the Connection, so references to it are invalid afterwards. The connected flag and
// pendingOut_ are cleared under one lock, so queueOutput() cannot leave bytes behind that the next
// client would receive.
void HarkdSim::closeClient(const char *why) {
    if (!client_) return;
    close(client_->fd);
    client_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clientConnected_ = false;
        pendingOut_.clear();
        changed_.notify_all();
    }
    logLine("client disconnected (%s)", why);
}

// Returns false only when the connection has failed. True can also mean that the socket is full
// and bytes remain, for which run() then asks for POLLOUT. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that could end the process.
bool HarkdSim::flushClient() {
    Connection &c = *client_;
    while (c.outPos < c.out.size()) {
        ssize_t n = send(c.fd, &c.out[c.outPos], c.out.size() - c.outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outPos += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            return false;
        }
    }
    c.out.clear();
    c.outPos = 0;
    return true;
}

// Reads what is there (one chunk) and handles every complete frame.
bool HarkdSim::readClient() {
    Connection &c = *client_;
    const size_t old = c.in.size();
    c.in.resize(old + kReadChunk);
    ssize_t n;
    do {
        n = recv(c.fd, &c.in[old], kReadChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Takes back the space added for the read, so that `in` again holds only received bytes.
        c.in.resize(old);
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.in.resize(old + static_cast<size_t>(n));
    if (n == 0) {
        if (!c.in.empty()) logLine("peer closed with %zu bytes of an unfinished frame", c.in.size());
        return false;
    }
    size_t pos = 0;
    // Checked again for each frame, because handleFrame() can hold back a reply or ask for a
    // close. The frames after it then stay in `in`: releaseDelayed() goes on with them, or they
    // are dropped with the connection.
    while (client_ && !client_->hasDelayed && !client_->closeAfterFlush && c.in.size() - pos >= kHeaderSize) {
        const uint16_t code = get16(&c.in[pos]);
        const uint16_t len = get16(&c.in[pos + 2]);
        // An incomplete frame waits for more data: a header announcing 4 payload bytes needs 8 in
        // all, so with 6 there nothing is consumed.
        if (c.in.size() - pos < kHeaderSize + len) break;
        std::vector<uint8_t> payload(c.in.begin() + static_cast<std::ptrdiff_t>(pos + kHeaderSize),
                                     c.in.begin() + static_cast<std::ptrdiff_t>(pos + kHeaderSize + len));
        pos += kHeaderSize + len;
        handleFrame(code, payload);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

// Sends a held-back reply once its time has come, then handles the frames
// that arrived meanwhile.
void HarkdSim::releaseDelayed() {
    Connection &c = *client_;
    if (!c.hasDelayed || Clock::now() < c.due) return;
    c.hasDelayed = false;
    // Garbage is logged by its size only, since logSent() would read its bytes as frame headers.
    if (c.delayedGarbage) {
        if (verbose_ && !quiet_) logLine("send %zu garbage bytes, held back", c.delayedBytes.size());
    } else {
        logSent(c.delayedBytes, ", held back");
    }
    c.out.insert(c.out.end(), c.delayedBytes.begin(), c.delayedBytes.end());
    c.delayedBytes.clear();
    if (c.delayedClose) c.closeAfterFlush = true;
    size_t pos = 0;
    // These frames have already left the socket, so poll() would not report them and they must be
    // handled here. One of them may hold back its own reply, which ends the loop and starts a new
    // wait.
    while (!c.hasDelayed && !c.closeAfterFlush && c.in.size() - pos >= kHeaderSize) {
        const uint16_t len = get16(&c.in[pos + 2]);
        if (c.in.size() - pos < kHeaderSize + len) break;
        const uint16_t code = get16(&c.in[pos]);
        std::vector<uint8_t> payload(c.in.begin() + static_cast<std::ptrdiff_t>(pos + kHeaderSize),
                                     c.in.begin() + static_cast<std::ptrdiff_t>(pos + kHeaderSize + len));
        pos += kHeaderSize + len;
        handleFrame(code, payload);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Returns the first rule that applies, or null. Each matching rule reached counts the frame, even
// if it does not apply; rules after the chosen one do not. With skip 1 and times 2, the first
// frame passes, the second and third are hit, and later ones go on to the next rule; times 0 means
// no end. The result points into the snapshot and lives only as long as it.
const SimFault *HarkdSim::pickFault(uint16_t code, HarkdSimConfig &snapshot) {
    // Called with mutex_ held; the snapshot holds the rules.
    for (size_t i = 0; i < snapshot.faults.size() && i < ruleHits_.size(); ++i) {
        const SimFault &rule = snapshot.faults[i];
        if (rule.code != kSimAnyCode && rule.code != static_cast<int32_t>(code)) continue;
        const uint32_t seen = ruleHits_[i]++;
        if (seen < rule.skip) continue;
        if (rule.times != 0 && seen - rule.skip >= rule.times) continue;
        return &rule;
    }
    return nullptr;
}

void HarkdSim::handleFrame(uint16_t code, const std::vector<uint8_t> &payload) {
    HarkdSimConfig cfg;
    SimFault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_.recordFrames) frames_.push_back(SimReceivedFrame{code, payload});
        ++counters_.framesReceived;
        // The reply is built from this copy, so a setter called meanwhile affects the next frame
        // and not half of this one.
        cfg = config_;
        if (harkd_sim_is_request_code(code)) {
            const SimFault *f = pickFault(code, cfg);
            if (f != nullptr) fault = *f;
        } else {
            ++counters_.unknownFrames;
        }
        changed_.notify_all();
    }
    Connection &c = *client_;
    ++c.frames;

    logLine("recv code=0x%04X len=%zu data=%s", code, payload.size(), hexPreview(payload.data(), payload.size()).c_str());

    if (!harkd_sim_is_request_code(code)) {
        logLine("no reply: code 0x%04X is not a request", code);
    } else {
        if (code == kSimMsgPreEnable && (payload.size() != 4 || get32(payload.data()) != kPreEnableValue))
            logLine("pre-enable request with an unexpected payload");
        // Any control request completes the pre-enable, however many other requests came between.
        // The flag is cleared, so one pre-enable counts at most once.
        if (isControlCode(code) && c.expectingControl) {
            c.expectingControl = false;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.preEnableCompleted;
        }
        if (code == kSimMsgNoiseEstimate &&
            (!cfg.roomTimeline.empty() || cfg.coupling) && cfg.noiseSource != SimNoiseSource::Values) {
            // Every report written before the request is in its socket by
            // now: the ring's host writes them before the buffer that asks
            // (and connected before the ring began).
            if (ringClientFd_ < 0 && ringListenFd_ >= 0) acceptRingClient();
            readRingClient();
            uint32_t raw;
            double seconds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                raw = roomRawLocked(cfg);
                seconds = static_cast<double>(ringFrames_) / kSimRingRate;
            }
            // Changes only the local copy: the answer is built from the computed value, while the
            // configuration keeps its own source for the next request.
            cfg.noiseSource = SimNoiseSource::Raw;
            cfg.raw = raw;
            logLine("noise at ring time %.3f s: raw %u", seconds, raw);
        }
        deliver(code, harkd_sim_answer(code, payload, cfg), fault);
        // A reply that is only delayed has fault mode None too, so it also lets a control request
        // complete the pre-enable.
        if (code == kSimMsgPreEnable && fault.mode == SimFaultMode::None) c.expectingControl = true;
    }
    // Counts every frame of this connection, including codes that get no reply. The close comes
    // after this frame's reply, so while that is held back the wish is stored with it; setting
    // closeAfterFlush now would also be seen before the reply is queued.
    if (cfg.closeAfter != 0 && c.frames >= cfg.closeAfter) {
        if (c.hasDelayed) {
            c.delayedClose = true;
        } else {
            c.closeAfterFlush = true;
        }
    }
}


// Builds the reply bytes for the fault mode, then either queues them or parks them in the
// connection until their time. Only replies whose length field matches their payload count as
// repliesSent, so partial replies and garbage do not.
void HarkdSim::deliver(uint16_t code, std::vector<uint8_t> payload, const SimFault &fault) {
    Connection &c = *client_;
    const uint16_t replyCode = static_cast<uint16_t>(code | kSimResponseFlag);
    std::vector<uint8_t> bytes;
    bool closeAfter = false;
    bool wellFormed = false;
    switch (fault.mode) {
        case SimFaultMode::None:
            bytes = makeFrame(replyCode, static_cast<uint16_t>(payload.size()), payload.data(), payload.size());
            wellFormed = true;
            break;
        case SimFaultMode::NoAnswer:
            logLine("fault: no answer to 0x%04X", code);
            break;
        case SimFaultMode::Status:
            // Overwrites the first two payload bytes and leaves the length and the rest as a
            // normal answer has them.
            put16(payload, 0, static_cast<uint16_t>(fault.value));
            bytes = makeFrame(replyCode, static_cast<uint16_t>(payload.size()), payload.data(), payload.size());
            logLine("fault: status %u for 0x%04X", fault.value & 0xFFFFu, code);
            wellFormed = true;
            break;
        case SimFaultMode::Short: {
            // Cuts the payload, or pads it with zeros when the value is larger, up to the 65535
            // bytes the length field can express. The header states the new size, so the frame
            // itself stays complete.
            payload.resize(std::min<uint32_t>(fault.value, 0xFFFF), 0);
            bytes = makeFrame(replyCode, static_cast<uint16_t>(payload.size()), payload.data(), payload.size());
            logLine("fault: %zu-byte reply to 0x%04X", payload.size(), code);
            wellFormed = true;
            break;
        }
        case SimFaultMode::PartialClose: {
            // For a 40-byte payload, a value of 10 sends 10 bytes; 0, 40 or more sends half, 20.
            // The header still announces 40, so the client is left waiting for the rest when the
            // connection ends.
            size_t sent = fault.value > 0 && fault.value < payload.size() ? fault.value : payload.size() / 2;
            bytes = makeFrame(replyCode, static_cast<uint16_t>(payload.size()), payload.data(), sent);
            closeAfter = true;
            logLine("fault: partial reply to 0x%04X (%zu of %zu bytes), then close", code, sent, payload.size());
            break;
        }
        case SimFaultMode::Close:
            closeAfter = true;
            logLine("fault: closing instead of answering 0x%04X", code);
            break;
        case SimFaultMode::Garbage: {
            bytes.resize(fault.value);
            // rngState_ needs the lock because setConfig() can reseed it from another thread.
            std::lock_guard<std::mutex> lock(mutex_);
            for (uint8_t &b : bytes) b = static_cast<uint8_t>(xorshift32(rngState_) >> 24);
            break;
        }
    }
    if (fault.mode == SimFaultMode::Garbage) logLine("fault: %u garbage bytes for 0x%04X", fault.value, code);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault.mode != SimFaultMode::None) ++counters_.faultsInjected;
        if (wellFormed) ++counters_.repliesSent;
    }
    // A missing answer is not delayed, since holding back nothing would only stall the frames
    // behind it. A Close fault can be delayed: it parks no bytes, only the wish to close.
    if (fault.delayMs > 0 && fault.mode != SimFaultMode::NoAnswer) {
        logLine("delaying the reply to 0x%04X by %u ms", code, fault.delayMs);
        c.hasDelayed = true;
        c.due = Clock::now() + std::chrono::milliseconds(fault.delayMs);
        c.delayedBytes = std::move(bytes);
        c.delayedClose = closeAfter;
        c.delayedGarbage = fault.mode == SimFaultMode::Garbage;
        return;
    }
    if (fault.mode == SimFaultMode::Garbage) {
        if (verbose_ && !quiet_ && !bytes.empty()) {
            logLine("send %zu garbage bytes: %s", bytes.size(), hexPreview(bytes.data(), bytes.size()).c_str());
        }
    } else {
        logSent(bytes, "");
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    if (closeAfter) c.closeAfterFlush = true;
}
