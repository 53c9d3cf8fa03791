// harkd-sim: a stand-in for the DSP daemon, for tests and the host runner.
//
// Listens on a Unix-domain stream socket, serves one client at a time on its
// own thread and answers every request of the daemon protocol with one frame
// of the request's code | 0x8000. Faults (no answer, failed status, short
// reply, partial frame then close, close instead of a reply, delay, garbage,
// close after N frames) can be scheduled per request code through a small
// table of rules; a connection fault (never accept, stop reading, flood
// notifications, close on accept) shapes every connection.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harkd/harkd.h"
#include "host/harkd-sim/sim_faults.h"
#include "host/harkd-sim/sim_room.h"
#include "noise/noise_level.h"

// Message codes of the daemon protocol (harkd/harkd.h) under the simulator's
// names.
constexpr uint16_t kSimMsgLoadFirmware = HARKD_MSG_LOAD_FIRMWARE;
constexpr uint16_t kSimMsgNotify = HARKD_MSG_NOTIFY;
constexpr uint16_t kSimMsgAcousticModel = HARKD_MSG_ACOUSTIC_MODEL;
constexpr uint16_t kSimMsgLanguageModel = HARKD_MSG_LANGUAGE_MODEL;
constexpr uint16_t kSimMsgMicTest = HARKD_MSG_MIC_TEST;
constexpr uint16_t kSimMsgSensorHubTest = HARKD_MSG_SENSOR_HUB_TEST;
constexpr uint16_t kSimMsgInterruptTest = HARKD_MSG_INTERRUPT_TEST;
constexpr uint16_t kSimMsgEventLogCtrl = HARKD_MSG_EVENT_LOG_CTRL;
constexpr uint16_t kSimMsgAudioLogCtrl = HARKD_MSG_AUDIO_LOG_CTRL;
constexpr uint16_t kSimMsgAudioBufCtrl = HARKD_MSG_AUDIO_BUF_CTRL;
constexpr uint16_t kSimMsgPreEnable = HARKD_MSG_PRE_ENABLE;
constexpr uint16_t kSimMsgDockState = HARKD_MSG_DOCK_STATE;
constexpr uint16_t kSimMsgRecognitionCtrl = HARKD_MSG_RECOGNITION_CTRL;
constexpr uint16_t kSimMsgNoiseEstimate = HARKD_MSG_NOISE_ESTIMATE;
constexpr uint16_t kSimMsgDspVersion = HARKD_MSG_DSP_VERSION;
constexpr uint16_t kSimMsgModeTimes = HARKD_MSG_MODE_TIMES;
constexpr uint16_t kSimMsgKeyValue = HARKD_MSG_KEY_VALUE;
constexpr uint16_t kSimResponseFlag = 0x8000;

constexpr size_t kSimNoiseReplySize = 98;
constexpr size_t kSimNoiseValueCount = 21;
constexpr size_t kSimKeyValueReplySize = 10;
// Version bytes of the DSP version reply, NUL included.
constexpr char kSimVersionText[] = "harkd-sim 1.0";
// Values of the mode times reply.
constexpr std::array<uint32_t, 3> kSimModeTimes = {1000, 2000, 3000};

// The levels the effect takes (noise/noise_level.h).
constexpr int kSimMinLevel = HUSHTONE_MIN_LEVEL;
constexpr int kSimMaxLevel = HUSHTONE_MAX_LEVEL;

// True for the request codes the daemon answers (every code of the table
// that the client sends).
bool harkd_sim_is_request_code(uint16_t code);

struct HarkdSimConfig;
// The answer to a request before any fault: the reply's payload, status word
// 0 first (sim_answers.cpp, one row per request code).
std::vector<uint8_t> harkd_sim_answer(uint16_t code, const std::vector<uint8_t> &request,
                                      const HarkdSimConfig &config);

// Raw noise value for a level: round(10^(level/10)).
uint32_t harkd_sim_raw_for_level(int level);
// The 21 values of a noise reply whose values 3..8 add up to raw * 256,
// spread as evenly as possible (so their sum >> 8 is raw). The other values
// carry a filler that a client summing the wrong indexes would notice.
std::array<uint32_t, kSimNoiseValueCount> harkd_sim_values_for_raw(uint32_t raw);

// Returns the mode's command-line name ("none", "no-answer", ...).
const char *harkd_sim_fault_name(SimFaultMode mode);

constexpr int32_t kSimAnyCode = -1;

// One fault rule. A request is matched against the rules in order; the first
// rule whose code matches and whose window (skip, times) covers the request
// applies. Matching is counted per rule over the simulator's life (reset by
// setConfig).
struct SimFault {
    SimFaultMode mode = SimFaultMode::None;
    // Status word (Status), payload length (Short), payload bytes sent
    // (PartialClose; 0 = half the reply), byte count (Garbage).
    uint32_t value = 0;
    uint32_t delayMs = 0;        // wait before answering
    int32_t code = kSimAnyCode;  // request code, or kSimAnyCode for every one
    uint32_t skip = 0;           // matching requests answered normally first
    uint32_t times = 0;          // matching requests hit after that; 0 = all
};

// A rule of `mode` (with its value) for the request `code`, or every one.
inline SimFault SimFaultRule(SimFaultMode mode, uint32_t value = 0, int32_t code = kSimAnyCode) {
    SimFault f;
    f.mode = mode;
    f.value = value;
    f.code = code;
    return f;
}

// Noise estimate requests left unanswered: the first `times`, or all (0).
inline SimFault SimNoAnswerToNoise(uint32_t times = 0) {
    SimFault f = SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgNoiseEstimate);
    f.times = times;
    return f;
}

// What the simulator does with connections, whatever is asked on them.
enum class SimConnectionFault {
    None,           // accept, read and answer
    NeverAccept,    // listen with the smallest backlog (Linux queues one) and never accept
    StopReading,    // accept, then never read (the client's sends fill its buffer)
    FloodNotify,    // answer as usual and send notifications as fast as the client reads
    CloseOnAccept,  // accept each connection and close it at once
};

// Returns the connection fault's command-line name ("none", "never-accept", ...).
const char *harkd_sim_connection_fault_name(SimConnectionFault fault);

// A non-blocking connect to the socket at `path`: the connected socket, or
// -1 with errno set (EAGAIN: a listener whose backlog is full; ECONNREFUSED:
// nothing listens). For probes of a daemon that may not accept.
int harkd_sim_connect_nonblocking(const std::string &path);
// Non-blocking connects to `path` until one finds the backlog full: the
// connections made, which keep it full (the caller closes them). False
// when a connect fails otherwise, or the backlog never fills.
bool harkd_sim_fill_backlog(const std::string &path, std::vector<int> *held);

enum class SimNoiseSource { Level, Raw, Values };

struct HarkdSimConfig {
    std::string socketPath;
    SimNoiseSource noiseSource = SimNoiseSource::Level;
    int level = (kSimMinLevel + kSimMaxLevel) / 2;    // the middle of the range
    uint32_t raw = 0;                                 // raw noise value, for Raw
    std::array<uint32_t, kSimNoiseValueCount> values{};  // for Values
    uint32_t age = 0;                                 // estimate age, offset 4
    uint16_t noiseField = 0;                          // 16-bit field, offset 2
    std::array<uint16_t, 3> noiseTail{};              // fields at offsets 92..97
    std::vector<SimFault> faults;
    uint32_t closeAfter = 0;  // close a connection after answering N frames; 0 = never
    SimConnectionFault connectionFault = SimConnectionFault::None;
    uint32_t seed = 1;        // garbage bytes
    std::string logPath;      // empty: stderr
    bool quiet = false;
    bool verbose = false;     // also log every reply and notification sent
    bool recordFrames = true;  // keep every received frame for frames() and the waits
    // The room over the ring's time (empty: the noise source above, always)
    // and the coupling of the ring's output into the estimate
    // (host/harkd-sim/sim_room.h); both need the ring's audio time and
    // output, from reportRing* or the ring control socket. They apply to a
    // level or raw noise source (values are sent as given).
    std::vector<SimRoomStep> roomTimeline;
    bool coupling = false;
    double couplingDb = kSimDefaultCouplingDb;
    // Where to listen for the ring's reports (sim_room.h's lines); empty:
    // none (in-process users call reportRing* instead).
    std::string ringControlPath;
};

struct SimReceivedFrame {
    uint16_t code = 0;
    std::vector<uint8_t> payload;
};

struct SimCounters {
    uint64_t connections = 0;       // clients accepted
    uint64_t framesReceived = 0;
    uint64_t repliesSent = 0;       // complete, well-formed reply frames
    uint64_t faultsInjected = 0;    // requests answered by a fault other than None
    uint64_t notificationsSent = 0;  // sendNotify and the flood's frames
    uint64_t preEnableCompleted = 0;  // control requests that followed a pre-enable reply
    uint64_t unknownFrames = 0;     // frames of codes outside the protocol
    uint64_t ringReports = 0;       // lines of the ring's reports taken
};

class HarkdSim {
public:
    HarkdSim();
    ~HarkdSim();  // stops
    HarkdSim(const HarkdSim &) = delete;
    HarkdSim &operator=(const HarkdSim &) = delete;

    // Binds and listens on config.socketPath and starts the thread. A stale
    // socket file there (connect refused) is removed first; a socket that a
    // running daemon listens on, and any other file, are refused and left
    // alone.
    bool start(const HarkdSimConfig &config, std::string *error);
    // Closes the listening and client sockets, joins the thread and removes
    // the socket file. Prompt whatever the client is doing.
    void stop();
    bool running() const;

    // Closes the current client connection; the next client is accepted.
    void dropClient();
    // Queues a notification frame (code 0x0001, payload 00 kind). False when
    // no client is connected.
    bool sendNotify(uint8_t kind);
    // Queues bytes as they stand. False when no client is connected.
    bool sendRaw(const std::vector<uint8_t> &bytes);

    // Run-time changes; the socket path stays as started.
    void setConfig(const HarkdSimConfig &config);
    HarkdSimConfig config() const;
    void setLevel(int level);
    void setRawNoise(uint32_t raw);
    void setValues(const std::array<uint32_t, kSimNoiseValueCount> &values);
    void setAge(uint32_t age);
    void setFaults(const std::vector<SimFault> &faults);

    // The ring, as its host reports it: its audio now reaches `frames`
    // frames (at kSimRingRate), and the output of its last `frames` frames
    // had the mean square `meanSquare`. A noise request reads the room at
    // the ring's time, plus the coupled output of its last second.
    void reportRingTime(uint64_t frames);
    void reportRingOutput(uint64_t frames, double meanSquare);
    // The ring's time in seconds, and the raw value a noise request would
    // read now (before any fault).
    double ringSeconds() const;
    uint32_t roomRawNow() const;

    SimCounters counters() const;
    uint64_t connectionCount() const;
    bool clientConnected() const;
    std::vector<SimReceivedFrame> frames() const;
    size_t frameCount(uint16_t code) const;
    void clearFrames();
    // Waits until at least n frames of `code` have been received (since the
    // last clearFrames). False on time-out.
    bool waitForFrames(uint16_t code, size_t n, int timeoutMs) const;
    // Waits until at least n connections have been accepted.
    bool waitForConnections(uint64_t n, int timeoutMs) const;
    // Waits until no client is connected.
    bool waitForNoClient(int timeoutMs) const;

private:
    struct Connection;
    void run();
    void wake();
    bool queueOutput(std::vector<uint8_t> bytes, bool isNotify);
    void acceptClient();
    void applyBacklog(SimConnectionFault fault);
    void topUpFlood();
    void closeClient(const char *why);
    bool readClient();
    bool flushClient();
    void handleFrame(uint16_t code, const std::vector<uint8_t> &payload);
    const SimFault *pickFault(uint16_t code, HarkdSimConfig &snapshot);
    void deliver(uint16_t code, std::vector<uint8_t> payload, const SimFault &fault);
    void logLine(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void logSent(const std::vector<uint8_t> &bytes, const char *note);
    int pollTimeoutMs() const;
    void releaseDelayed();
    bool openRingControl(const std::string &path, std::string *error);
    void acceptRingClient();
    void readRingClient();
    void takeRingLine(const std::string &line);
    uint32_t roomRawLocked(const HarkdSimConfig &config) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    HarkdSimConfig config_;
    // The ring's audio time and the output of its latest frames, newest
    // last (at most about the coupling's window); under mutex_.
    uint64_t ringFrames_ = 0;
    std::deque<std::pair<uint64_t, double>> ringOutput_;
    std::vector<uint32_t> ruleHits_;
    std::vector<SimReceivedFrame> frames_;
    SimCounters counters_;
    std::vector<uint8_t> pendingOut_;  // queued by other threads
    bool dropRequested_ = false;
    bool stopRequested_ = false;
    bool clientConnected_ = false;
    bool running_ = false;

    // Owned by the thread while it runs.
    std::thread thread_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string socketPath_;
    uint64_t socketInode_ = 0;
    int backlog_ = 0;
    FILE *log_ = nullptr;
    bool ownLog_ = false;
    std::atomic<bool> quiet_{false};
    std::atomic<bool> verbose_{false};
    std::unique_ptr<Connection> client_;
    uint32_t rngState_ = 1;
    // The ring control socket and its one client (the thread's).
    int ringListenFd_ = -1;
    int ringClientFd_ = -1;
    std::string ringIn_;
    std::string ringPath_;
    uint64_t ringInode_ = 0;
};
