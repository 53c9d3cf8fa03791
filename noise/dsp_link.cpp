// The effect's use of the DSP daemon client: keeps the client connected,
// asks for a noise estimate when an instance is enabled, and turns the
// daemon's answer into a level for every waiting instance.
//
// Threads: the enabling thread (the audio server's playback thread) only
// queues its request and wakes the link's own thread, which connects and
// sends; so an enable never waits on the daemon. The link's thread is
// started at the first enable and then sleeps on a condition when idle.
// The answers and the loss of the connection come on the client's reader
// thread.
#include "noise/dsp_link.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "harkd/harkd.h"
#include "harkd/harkd_thread.h"
#include "harkd/harkd_users.h"
#include "harkd/harkd_write_bound.h"
#include "noise/level_handover.h"
#include "noise/noise_level.h"
#include "noise/noise_list.h"
#include "platform/android_log.h"

// A 32-bit target built with 64-bit time has only the time64 call; with no
// time-out given it is the same call.
#if !defined(SYS_futex) && defined(SYS_futex_time64)
#define SYS_futex SYS_futex_time64
#endif

std::atomic<bool> gDspConnected{false};
std::atomic<uint32_t> gDspErrorCount{0};
std::atomic<uint32_t> gDspDisconnectCount{0};
harkd_callbacks gDspCallbacks = {};

namespace {

const char kTag[] = "EffectHushtone";

// Argument of every noise estimate request.
constexpr uint16_t kNoiseEstimateRequest = 1;
// Bound of the write of each request on the link's thread: a 6-byte frame
// that cannot go out within it means a daemon that has left its socket's
// whole buffer unread, which will not answer in time either; the instance
// then takes the default at once instead of at its deadline.
constexpr int kRequestWriteBoundMs = 20;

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

// Serialises the connect and request steps of the link's thread with a
// check_harkd_ok on another thread, so that one thread's failed attempt
// cannot disconnect the connection the other has just made. Never taken in
// a callback (the callbacks run on the client's reader thread, which
// harkd_disconnect joins), nor by an enabling thread.
pthread_mutex_t gDspLinkLock = PTHREAD_MUTEX_INITIALIZER;

// The link's thread: whether it has been started, whether it is asleep with
// no request to serve, and the condition that tells a waiter it is idle.
// gLinkWakeLock is held only around these, never across a connect or a
// send; the list's lock may be taken inside it. The thread sleeps on
// gLinkWakeSeq, a futex word that every wake counts up: an enable and an
// audio thread wake it alike, the audio thread without a lock.
pthread_mutex_t gLinkWakeLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> gLinkWakeSeq{0};
pthread_cond_t gLinkIdleCond;
bool gLinkThreadStarted = false;
bool gLinkIdle = false;
pthread_once_t gLinkOnce = PTHREAD_ONCE_INIT;

// The disconnect count when the link last found itself connected: a loss
// reported since means that connection is gone, even if the callback came
// before the link had marked itself connected.
std::atomic<uint32_t> gDspConnectedAtLosses{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the wake word is a plain 32-bit futex word");

// Wakes the link's thread: lock-free, for any thread.
void wake_link_thread() {
    gLinkWakeSeq.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&gLinkWakeSeq), FUTEX_WAKE_PRIVATE, 1,
            nullptr, nullptr, 0);
}

// Sleeps while the wake word still holds `seen`.
void sleep_until_woken(uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&gLinkWakeSeq), FUTEX_WAIT_PRIVATE, seen,
            nullptr, nullptr, 0);
}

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

// The link's table is registered and the link believes it connected.
// Another caller's harkd_disconnect may have ended the connection of every
// user without telling the link (when the link's was the only table), so
// the registration itself is asked, not only the link's own flag.
bool registered_and_connected() {
    return gDspConnected.load() && harkd_table_registered(&gDspCallbacks);
}

// check_harkd_ok with gDspLinkLock held. A loss reported while the connect
// was under way (the daemon closing at once, a stale stop) is never taken
// for a live connection: the disconnect count is compared across it. The
// link only ever ends its own registration, never another user's.
bool connect_if_needed() {
    if (registered_and_connected()) return true;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "HARKD connection is stale.  Reconnecting...");
    // Registered on a connection the link has been told it lost: leave it,
    // so that the connect below registers on a live one.
    if (harkd_table_registered(&gDspCallbacks)) harkd_disconnect_callbacks(&gDspCallbacks);
    fill_callbacks();
    const uint32_t lossesBefore = gDspDisconnectCount.load();
    int result = harkd_connect_ver(HARKD_LIB_VERSION, &gDspCallbacks);
    if (result == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "HARKD connected successfully");
        gDspConnectedAtLosses.store(lossesBefore);
        gDspConnected.store(true);
        // dsp_disconnect_cb counts before it clears the flag: either the
        // count has moved here, or its clearing comes after the store above.
        if (gDspDisconnectCount.load() != lossesBefore) gDspConnected.store(false);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error %i connecting to HARKD", result);
        // Leaves whatever registration of its own the client still holds;
        // another user's connection stays as it is.
        harkd_disconnect_callbacks(&gDspCallbacks);
        gDspConnected.store(false);
        count_error();
    }
    return gDspConnected.load();
}

// Whether the connection the link found is still the one it has: no loss
// reported since, and its table still registered.
bool connection_still_up() {
    return registered_and_connected() &&
           gDspDisconnectCount.load() == gDspConnectedAtLosses.load();
}

// A request that could not be sent (`result`), with gDspLinkLock held: no
// answer is awaited for it; counted and logged. -22: no registered table
// takes the reply, so the link's registration went away without telling
// it; it reconnects once, with no second request. Otherwise the request
// could not be written: the daemon has left the connection's buffer
// unread, so no request queued behind it can go out or be answered either.
// They all take the default now, without a write (and its bound) each;
// listed, so that a later answer still replaces their level.
void request_failed(int result) {
    noise_list_expect_no_answer();
    uint32_t errors = count_error();
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "Error %i requesting noise estimate from DSP (error count %u)", result,
                        errors);
    if (result == -22) {
        harkd_disconnect_callbacks(&gDspCallbacks);
        gDspConnected.store(false);
        connect_if_needed();
    } else {
        noise_list_fail_queued_requests();
    }
}

// One request, on the link's thread: connect if need be, list the hand-over
// and send. Whenever no answer can come (no connection, a failed request,
// the connection lost as the request went out) the hand-over takes the
// default level at once, so that its first buffer does not wait for it.
void serve_request(LevelHandover *handover) {
    LinkGuard guard;
    if (!connect_if_needed()) {
        noise_list_finish_in_flight(handover, true);  // not listed: no request went out
        return;
    }
    // Listed before the request goes out, so its reply always finds it. A
    // listed hand-over that takes the default below stays listed: a later
    // delivery still replaces the level.
    if (!noise_list_list_in_flight(handover)) return;  // withdrawn meanwhile
    noise_list_expect_answer();
    int result = send_timed_request();
    if (result == 0) {
        const bool lost = !connection_still_up();
        if (lost) noise_list_expect_no_answer();
        noise_list_finish_in_flight(handover, lost);
        return;
    }

    request_failed(result);
    noise_list_finish_in_flight(handover, true);
}

// A request for a new estimate, on the link's thread: one request for
// every ring that asked since the last answer. Whenever no answer can come
// the rings keep their levels (a ring never falls back to the default in
// its middle).
void serve_refresh() {
    LinkGuard guard;
    if (!connect_if_needed()) {
        noise_list_drop_refreshes();
        return;
    }
    noise_list_expect_answer();
    int result = send_timed_request();
    if (result == 0) {
        if (!connection_still_up()) {
            noise_list_expect_no_answer();
            noise_list_drop_refreshes();
        }
        return;
    }
    noise_list_drop_refreshes();
    request_failed(result);
}

void set_idle(bool idle) {
    pthread_mutex_lock(&gLinkWakeLock);
    gLinkIdle = idle;
    if (idle) pthread_cond_broadcast(&gLinkIdleCond);
    pthread_mutex_unlock(&gLinkWakeLock);
}

// Serves what there is, oldest requests first, then the new estimates
// asked; sleeps when there is nothing, and tells waiters so. A wake that
// comes between the look and the sleep changes the word, so the sleep
// returns at once.
void *link_thread(void *) {
    harkd_thread_begin("hushtone-link");
    harkd_set_thread_write_bound_ms(kRequestWriteBoundMs);
    for (;;) {
        const uint32_t seen = gLinkWakeSeq.load(std::memory_order_acquire);
        if (LevelHandover *handover = noise_list_take_request()) {
            serve_request(handover);
            continue;
        }
        if (noise_list_take_refreshes()) {
            serve_refresh();
            continue;
        }
        set_idle(true);
        sleep_until_woken(seen);
        set_idle(false);
    }
    return nullptr;
}

void init_idle_cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&gLinkIdleCond, &attr);
    pthread_condattr_destroy(&attr);
}

// In a child of fork() the link's thread does not exist and the parent's
// connection is not the child's: the link starts unconnected, with fresh
// locks and conditions and no thread; the next enable starts one.
void reset_link_in_child() {
    pthread_mutex_init(&gLinkWakeLock, nullptr);
    gLinkWakeSeq.store(0);
    init_idle_cond();
    pthread_mutex_init(&gDspLinkLock, nullptr);
    gLinkThreadStarted = false;
    gLinkIdle = false;
    gDspConnected.store(false);
    noise_list_reset_in_child();
    harkd_clear_thread_write_bound();
}

void init_link_once() {
    init_idle_cond();
    pthread_atfork(nullptr, nullptr, reset_link_in_child);
}

// The signals a host process sends itself or gets from outside (the
// terminal's, timers, children, broken pipes): blocked in the link's
// thread, so that none meant for the host is ever handled there. Faults
// and the real-time signals that debuggers and profilers send to every
// thread stay open.
void host_signals(sigset_t *set) {
    static const int kHostSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH};
    sigemptyset(set);
    for (int sig : kHostSignals) sigaddset(set, sig);
}

// Starts the link's thread, detached, with the host's signals blocked and
// at normal priority (the first enable comes from the playback thread).
// gLinkWakeLock held.
int start_link_thread_locked() {
    sigset_t blocked;
    sigset_t saved;
    host_signals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    pthread_t thread;
    int err = harkd_start_thread(&thread, true, link_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err == 0) gLinkThreadStarted = true;
    return err;
}

// Wakes the link's thread for a queued request, starting it on first use.
// 0, or the error of a thread that could not be started.
int wake_link() {
    pthread_once(&gLinkOnce, init_link_once);
    pthread_mutex_lock(&gLinkWakeLock);
    int err = gLinkThreadStarted ? 0 : start_link_thread_locked();
    pthread_mutex_unlock(&gLinkWakeLock);
    if (err == 0) wake_link_thread();
    return err;
}

}  // namespace

bool check_harkd_ok() {
    LinkGuard guard;
    return connect_if_needed();
}

void dsp_get_noise_estimate(LevelHandover *handover) {
    noise_list_queue_request(handover);
    const int err = wake_link();
    if (err == 0) return;
    // No thread to serve the queue: no request can go out, so no answer can
    // come for any that waits in it.
    for (LevelHandover *h; (h = noise_list_take_request()) != nullptr;) {
        noise_list_finish_in_flight(h, true);
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Error %i connecting to HARKD", -err);
    count_error();
}

void dsp_follow_room(LevelHandover *handover, float power) {
    handover->requestPower.store(power, std::memory_order_relaxed);
    handover->refreshWanted.store(1, std::memory_order_release);
    wake_link_thread();
}

void dsp_ring_ended(LevelHandover *handover) { noise_list_end_ring(handover); }

bool dsp_link_wait_idle(int timeoutMs) {
    pthread_once(&gLinkOnce, init_link_once);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&gLinkWakeLock);
    bool idle = true;
    auto nothingLeft = [] {
        return gLinkIdle && noise_list_requests_pending() == 0 && !noise_list_refresh_wanted();
    };
    while (gLinkThreadStarted && !nothingLeft()) {
        if (pthread_cond_timedwait(&gLinkIdleCond, &gLinkWakeLock, &deadline) != 0) {
            idle = nothingLeft();
            break;
        }
    }
    pthread_mutex_unlock(&gLinkWakeLock);
    return idle;
}

void dsp_noise_est_cb(int status, uint32_t age, uint16_t /*field*/, uint32_t *values) {
    count_reply();
    int32_t level = HUSHTONE_DEFAULT_LEVEL;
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
    NoiseAnswer answer;
    answer.failed = source == HUSHTONE_LEVEL_FAILED;
    answer.raw = answer.failed ? 0 : noise_raw_value(values);
    answer.level = level;
    noise_list_deliver_answer(answer);
}

void dsp_disconnect_cb() {
    // Counted before the flag is cleared: see connect_if_needed.
    uint32_t disconnects = gDspDisconnectCount.fetch_add(1) + 1;
    gDspConnected.store(false);
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "received DSP disconnect callback (disconnect count %u, error count %u)",
                        disconnects, gDspErrorCount.load());
    // No answer can come for the requests that went out on that connection.
    noise_list_connection_lost();
}

void dsp_link_stats(DspLinkStats *stats) {
    const bool registered = harkd_table_registered(&gDspCallbacks);
    // Read apart from the registration, so a table that leaves in between
    // could make it -1.
    const int others = harkd_registered_tables() - (registered ? 1 : 0);
    stats->connected = registered && gDspConnected.load(std::memory_order_relaxed);
    stats->otherUsers = others > 0 ? static_cast<uint32_t>(others) : 0;
    stats->errors = gDspErrorCount.load(std::memory_order_relaxed);
    stats->disconnects = gDspDisconnectCount.load(std::memory_order_relaxed);
    stats->requestsSent = gDspRequestCount.load(std::memory_order_relaxed);
    stats->repliesReceived = gDspReplyCount.load(std::memory_order_relaxed);
    const int64_t sentAt = gDspRequestSentAt.load(std::memory_order_relaxed);
    stats->pendingNs = sentAt != 0 ? monotonic_ns() - sentAt : -1;
    stats->lastReplyNs = gDspLastReplyNs.load(std::memory_order_relaxed);
}
