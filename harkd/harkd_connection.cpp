// The connection to the daemon and the reader thread that receives every
// frame, hands it to the dispatcher and notices the loss of the connection.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "harkd/harkd_internal.h"
#include "platform/android_log.h"

namespace {

const int kStartupPolls = 100;
const useconds_t kStartupPollSleepUs = 1000;
// Extra bytes ahead of a mode times payload so that its values, at payload
// offset 2, land 4-byte aligned in the malloc block.
const size_t kModeTimesHeadroom = 2;
// Bound of a reconnecting caller's wait for the reader to clear a lost
// connection: about a second.
const int kLossWaitPolls = 1000;
const useconds_t kLossWaitPollSleepUs = 1000;

// Closes the socket and clears the registration, under the send lock so
// that no sender is between loading the descriptor and writing to it.
void close_registered_socket() {
    pthread_mutex_lock(&gHarkdSendLock);
    int fd = gHarkdSocket.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
    gHarkdSocket.store(-1, std::memory_order_relaxed);
    gHarkdCallbacks.store(nullptr, std::memory_order_relaxed);
    gHarkdLossPending.store(0, std::memory_order_release);
    pthread_mutex_unlock(&gHarkdSendLock);
}

// The receive time-out, and the same bound for writes: a daemon that stops
// reading fills the socket's buffer, and a send must then fail rather than
// block its caller (the audio server's command thread) for good. Failures
// are ignored: the socket then works without a time-out.
void set_time_outs(int fd) {
    struct timeval timeout;
    timeout.tv_sec = 1;
    timeout.tv_usec = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

bool on_reader_thread() {
    pthread_mutex_lock(&gHarkdReaderLock);
    bool reader = gHarkdThreadJoinable &&
                  pthread_equal(gHarkdThread.load(std::memory_order_relaxed), pthread_self());
    pthread_mutex_unlock(&gHarkdReaderLock);
    return reader;
}

// A lost connection stays registered while its disconnect_cb runs, and for
// the few steps after it until the reader has closed it. A caller on another
// thread that reconnects as soon as it has heard of the loss waits for those
// steps (bounded by kLossWaitPolls) instead of being refused with -106.
void wait_for_reported_loss() {
    if (gHarkdLossPending.load(std::memory_order_acquire) == 0 || on_reader_thread()) return;
    for (int i = 0; i < kLossWaitPolls; ++i) {
        if (gHarkdLossPending.load(std::memory_order_acquire) == 0) return;
        usleep(kLossWaitPollSleepUs);
    }
}

// True when harkd_disconnect is stopping this very reader.
bool disconnect_is_joining_me() {
    pthread_mutex_lock(&gHarkdReaderLock);
    bool joining = gHarkdJoining && gHarkdThreadJoinable &&
                   pthread_equal(gHarkdThread.load(std::memory_order_relaxed), pthread_self());
    pthread_mutex_unlock(&gHarkdReaderLock);
    return joining;
}

// A reader that ended on a lost connection detaches itself, unless
// harkd_disconnect has meanwhile started to join it.
void reclaim_lost_reader() {
    pthread_mutex_lock(&gHarkdReaderLock);
    bool mine = pthread_equal(gHarkdThread.load(std::memory_order_relaxed), pthread_self());
    if (!(mine && gHarkdJoining)) {
        pthread_detach(pthread_self());
        if (mine) gHarkdThreadJoinable = false;
    }
    pthread_mutex_unlock(&gHarkdReaderLock);
}

void install_stop_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = harkd_on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait ends interrupted
    sigaction(SIGINT, &sa, nullptr);
}

enum class FrameResult { Handled, Lost, Stop };

// Reads and dispatches one frame once the socket is readable.
FrameResult read_one_frame(int fd) {
    uint8_t header[HARKD_HEADER_SIZE];
    ssize_t got = recv(fd, header, sizeof(header), MSG_WAITALL);
    if (got != static_cast<ssize_t>(sizeof(header))) return FrameResult::Lost;

    uint16_t code = harkd_get_be16(header);
    uint16_t length = harkd_get_be16(header + 2);
    if (length == 0) {
        harkd_dispatch(code, nullptr, 0);
        return FrameResult::Handled;
    }

    size_t headroom =
        (code & ~HARKD_MSG_RESPONSE_FLAG) == HARKD_MSG_MODE_TIMES ? kModeTimesHeadroom : 0;
    // One zero byte after the payload, so that a callback that reads its
    // bytes as a string (the DSP version) stops inside the block.
    uint8_t *block = static_cast<uint8_t *>(malloc(headroom + length + 1));
    if (block == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                            "malloc failed. Unable to handle command response.");
        return FrameResult::Stop;
    }
    uint8_t *payload = block + headroom;
    payload[length] = 0;
    got = recv(fd, payload, length, MSG_WAITALL);
    if (got != static_cast<ssize_t>(length)) {
        free(block);
        return FrameResult::Lost;
    }
    harkd_dispatch(code, payload, length);
    free(block);
    return FrameResult::Handled;
}

void end_reader_flags() {
    gHarkdStopRequested.store(0, std::memory_order_relaxed);
    gHarkdReaderRunning.store(0, std::memory_order_release);
}

}  // namespace

void harkd_on_stop_signal(int) { gHarkdStopRequested.store(1, std::memory_order_relaxed); }

void *harkd_reader_thread(void *) {
    // SIGINT stays blocked here except inside the wait, so a stop request
    // that arrives before the wait is delivered as the wait begins.
    sigset_t blockInt;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, &blockInt, &waitMask);
    sigdelset(&waitMask, SIGINT);

    install_stop_handler();
    gHarkdReaderRunning.store(1, std::memory_order_release);

    bool lost = false;
    while (gHarkdStopRequested.load(std::memory_order_relaxed) == 0) {
        struct pollfd pfd;
        pfd.fd = gHarkdSocket.load(std::memory_order_relaxed);
        pfd.events = POLLIN;
        pfd.revents = 0;
        int ready = ppoll(&pfd, 1, nullptr, &waitMask);
        // Only SIGINT stops the reader. Another signal whose handler ran on
        // this thread (a process-wide timer, say) interrupts the wait too;
        // the reader then waits again rather than leave its connection
        // without a reader for good.
        if (ready < 0 && errno == EINTR &&
            gHarkdStopRequested.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        if (ready <= 0) break;  // error, or stopped

        FrameResult result = read_one_frame(pfd.fd);
        if (result == FrameResult::Stop) break;
        if (result == FrameResult::Lost) {
            // A disconnect already under way closes the socket itself.
            if (disconnect_is_joining_me()) break;
            const harkd_callbacks *cb = gHarkdCallbacks.load(std::memory_order_acquire);
            gHarkdLossPending.store(1, std::memory_order_release);
            if (cb != nullptr && cb->disconnect_cb != nullptr) cb->disconnect_cb();
            lost = true;
            break;
        }
    }

    end_reader_flags();
    if (lost) {
        close_registered_socket();
        reclaim_lost_reader();
    }
    return nullptr;
}

namespace {

// harkd_connect_ver past its argument checks, with gHarkdConnectLock held.
int connect_locked(const harkd_callbacks *callbacks) {
    wait_for_reported_loss();
    if (gHarkdSocket.load(std::memory_order_relaxed) >= 0) return -EISCONN;

    // Close-on-exec: a program the host process starts never inherits the
    // daemon's connection.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    // Both time-outs before the connect: a Unix stream connect to a daemon
    // whose backlog is full waits at most the send time-out, then fails
    // with EAGAIN like any failed connect.
    set_time_outs(fd);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, HARKD_SOCKET_PATH, sizeof(addr.sun_path) - 1);
    socklen_t addrLen = static_cast<socklen_t>(2 + strlen(HARKD_SOCKET_PATH));
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), addrLen);
    if (rc < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return rc;
    }

    pthread_mutex_lock(&gHarkdSendLock);
    gHarkdSocket.store(fd, std::memory_order_relaxed);
    gHarkdCallbacks.store(callbacks, std::memory_order_release);
    pthread_mutex_unlock(&gHarkdSendLock);

    // The reader starts with SIGINT blocked, so a stop request sent before
    // its handler is installed can never take the default action.
    sigset_t blockInt;
    sigset_t saved;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blockInt, &saved);
    pthread_mutex_lock(&gHarkdReaderLock);
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, harkd_reader_thread, nullptr);
    if (err == 0) {
        gHarkdThread.store(thread, std::memory_order_relaxed);
        gHarkdThreadJoinable = true;
    }
    pthread_mutex_unlock(&gHarkdReaderLock);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    if (err != 0) {
        close_registered_socket();
        return -err;
    }

    for (int i = 0; i < kStartupPolls; ++i) {
        if (gHarkdReaderRunning.load(std::memory_order_acquire) != 0) break;
        usleep(kStartupPollSleepUs);
    }
    return 0;
}

void disconnect_locked() {
    pthread_t thread = pthread_t();
    bool join = false;
    pthread_mutex_lock(&gHarkdReaderLock);
    if (gHarkdThreadJoinable) {
        gHarkdJoining = true;
        thread = gHarkdThread.load(std::memory_order_relaxed);
        join = true;
    }
    pthread_mutex_unlock(&gHarkdReaderLock);

    if (join) {
        pthread_kill(thread, SIGINT);
        pthread_join(thread, nullptr);
        pthread_mutex_lock(&gHarkdReaderLock);
        gHarkdJoining = false;
        gHarkdThreadJoinable = false;
        pthread_mutex_unlock(&gHarkdReaderLock);
    }
    close_registered_socket();
}

}  // namespace

extern "C" int harkd_connect_ver(int version, const harkd_callbacks *callbacks) {
    if (version != HARKD_LIB_VERSION) {
        __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                            "Library version (%d) does not match client version (%d).",
                            HARKD_LIB_VERSION, version);
        return -ECONNREFUSED;
    }
    if (callbacks == nullptr || callbacks->disconnect_cb == nullptr) return -EINVAL;
    // Callbacks run while their connection is registered: a connect from
    // inside one is refused at once, without waiting for the connect lock
    // (whose holder may be waiting for this very reader).
    if (on_reader_thread()) return -EISCONN;
    pthread_mutex_lock(&gHarkdConnectLock);
    int result = connect_locked(callbacks);
    pthread_mutex_unlock(&gHarkdConnectLock);
    return result;
}

extern "C" void harkd_disconnect(void) {
    pthread_mutex_lock(&gHarkdConnectLock);
    disconnect_locked();
    pthread_mutex_unlock(&gHarkdConnectLock);
}
