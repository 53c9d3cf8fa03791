// The effect's use of the DSP daemon client: keeps the client connected,
// asks for a noise estimate when an instance is enabled, and turns the
// daemon's answer into a level for every waiting instance.
#include "noise/dsp_link.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "harkd/harkd.h"
#include "noise/level_handover.h"
#include "noise/noise_level.h"
#include "noise/noise_list.h"
#include "platform/android_log.h"

std::atomic<bool> gDspConnected{false};
std::atomic<uint32_t> gDspErrorCount{0};
std::atomic<uint32_t> gDspDisconnectCount{0};
harkd_callbacks gDspCallbacks = {};

namespace {

const char kTag[] = "EffectHushtone";

// Argument of every noise estimate request.
constexpr uint16_t kNoiseEstimateRequest = 1;

// For the effect's dump: requests written and replies received since load,
// when the latest request went out (monotonic nanoseconds; 0 once a reply
// has come after it, or before the first request), and the time from a
// request to the first reply after it, for the latest that had one (-1:
// none yet). Requests are written on enabling threads, replies counted on
// the reader thread.
std::atomic<uint32_t> gDspRequestCount{0};
std::atomic<uint32_t> gDspReplyCount{0};
std::atomic<int64_t> gDspRequestSentAt{0};
std::atomic<int64_t> gDspLastReplyNs{-1};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the dump reads these without a lock");

// Serialises the connect and request steps of enabling threads, so that one
// thread's failed attempt cannot disconnect the connection another has just
// made. Taken only on enabling threads, never in a callback: the callbacks
// run on the client's reader thread, which harkd_disconnect joins.
pthread_mutex_t gDspLinkLock = PTHREAD_MUTEX_INITIALIZER;

class LinkGuard {
public:
    LinkGuard() { pthread_mutex_lock(&gDspLinkLock); }
    ~LinkGuard() { pthread_mutex_unlock(&gDspLinkLock); }
    LinkGuard(const LinkGuard &) = delete;
    LinkGuard &operator=(const LinkGuard &) = delete;
};

uint32_t count_error() { return gDspErrorCount.fetch_add(1) + 1; }

// Never 0, so that 0 can mean "no request awaiting a reply".
int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return ns != 0 ? ns : 1;
}

// Sends the request, timed: the time is published before the frame goes
// out, so that a reply arriving at once finds it. A request that could not
// be written leaves the record as it was.
int send_timed_request() {
    const int64_t sentAt = monotonic_ns();
    const int64_t before = gDspRequestSentAt.exchange(sentAt);
    const int result = harkd_get_noise_estimate(kNoiseEstimateRequest);
    if (result == 0) {
        gDspRequestCount.fetch_add(1, std::memory_order_relaxed);
    } else {
        int64_t expected = sentAt;
        gDspRequestSentAt.compare_exchange_strong(expected, before);
    }
    return result;
}

// A reply, whatever its status: the latest request, if it still awaited
// one, has had it.
void count_reply() {
    gDspReplyCount.fetch_add(1, std::memory_order_relaxed);
    const int64_t sentAt = gDspRequestSentAt.exchange(0);
    if (sentAt != 0) gDspLastReplyNs.store(monotonic_ns() - sentAt, std::memory_order_relaxed);
}

// The table holds only these two slots. They are written only when they
// differ, so that a reader thread of an older connection never sees a store
// racing with its reads.
void fill_callbacks() {
    if (gDspCallbacks.disconnect_cb != dsp_disconnect_cb) {
        gDspCallbacks.disconnect_cb = dsp_disconnect_cb;
    }
    if (gDspCallbacks.noise_estimate_cb != dsp_noise_est_cb) {
        gDspCallbacks.noise_estimate_cb = dsp_noise_est_cb;
    }
}

// check_harkd_ok with gDspLinkLock held.
bool connect_if_needed() {
    if (gDspConnected.load()) return true;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "HARKD connection is stale.  Reconnecting...");
    fill_callbacks();
    int result = harkd_connect_ver(HARKD_LIB_VERSION, &gDspCallbacks);
    if (result == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "HARKD connected successfully");
        gDspConnected.store(true);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error %i connecting to HARKD", result);
        // Closes whatever the client still holds (a connection left from
        // before, when the result is -106).
        harkd_disconnect();
        gDspConnected.store(false);
        count_error();
    }
    return gDspConnected.load();
}

}  // namespace

bool check_harkd_ok() {
    LinkGuard guard;
    return connect_if_needed();
}

void dsp_get_noise_estimate(LevelHandover *handover) {
    LinkGuard guard;
    if (!connect_if_needed()) {
        level_handover_take_default(handover);  // not listed: no request went out
        return;
    }
    // Listed before the request goes out, so its reply always finds it. A
    // listed hand-over that takes the default below stays listed: a later
    // delivery still replaces the level.
    noise_list_join(handover);
    int result = send_timed_request();
    if (result == 0) return;

    uint32_t errors = count_error();
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "Error %i requesting noise estimate from DSP (error count %u)", result,
                        errors);
    if (result == -22) {
        // The client has no table registered: the connection went away
        // without telling the link. Reconnect once; no second request.
        harkd_disconnect();
        gDspConnected.store(false);
        connect_if_needed();
    }
    level_handover_take_default(handover);
}

void dsp_noise_est_cb(int status, uint32_t age, uint16_t /*field*/, uint32_t *values) {
    count_reply();
    int32_t level = HUSHTONE_DEFAULT_ESTIMATE;
    uint8_t source = HUSHTONE_LEVEL_DELIVERED;
    if (status != 0) {
        source = HUSHTONE_LEVEL_FAILED;
        age = 0;  // a failed reply carries no age
        uint32_t errors = count_error();
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "Error %i in noise estimate response from DSP (error count %u)", status,
                            errors);
    } else {
        level = compute_noise_estimate(values);
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Received noise estimate (age %u)", age);
    noise_list_deliver(level, source);
}

void dsp_disconnect_cb() {
    gDspConnected.store(false);
    uint32_t disconnects = gDspDisconnectCount.fetch_add(1) + 1;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "received DSP disconnect callback (disconnect count %u, error count %u)",
                        disconnects, gDspErrorCount.load());
}

void dsp_link_stats(DspLinkStats *stats) {
    stats->connected = gDspConnected.load(std::memory_order_relaxed);
    stats->errors = gDspErrorCount.load(std::memory_order_relaxed);
    stats->disconnects = gDspDisconnectCount.load(std::memory_order_relaxed);
    stats->requestsSent = gDspRequestCount.load(std::memory_order_relaxed);
    stats->repliesReceived = gDspReplyCount.load(std::memory_order_relaxed);
    const int64_t sentAt = gDspRequestSentAt.load(std::memory_order_relaxed);
    stats->pendingNs = sentAt != 0 ? monotonic_ns() - sentAt : -1;
    stats->lastReplyNs = gDspLastReplyNs.load(std::memory_order_relaxed);
}
