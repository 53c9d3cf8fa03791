// The connection to the daemon, the users that join and leave it, and the
// reader thread that receives every frame, hands it to the dispatcher and
// notices the loss of the connection.
#include <errno.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_thread.h"
#include "harkd/harkd_write_bound.h"
#include "platform/android_log.h"

namespace {

// The reader reports within about 0.1 s: polled every 100 µs, so that a
// connect returns soon after the reader has started (it blocks the enabling
// thread until then).
const int kStartupPolls = 1000;
const useconds_t kStartupPollSleepUs = 100;
// Extra bytes ahead of a mode times payload so that its values, at payload
// offset 2, land 4-byte aligned in the malloc block.
const size_t kModeTimesHeadroom = 2;
// Bound of a reconnecting caller's wait for the reader to clear a lost
// connection: about a second.
const int kLossWaitPolls = 1000;
const useconds_t kLossWaitPollSleepUs = 1000;

// Closes the socket and clears the registration of every table, under the
// registry lock, so that no table joins a connection on its way out, and
// the socket under the send lock too, so that no sender is between loading
// the descriptor and writing to it.
void close_registered_socket() {
    pthread_mutex_lock(&gHarkdRegistryLock);
    pthread_mutex_lock(&gHarkdSendLock);
    int fd = gHarkdSocket.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
    gHarkdSocket.store(-1, std::memory_order_relaxed);
    pthread_mutex_unlock(&gHarkdSendLock);
    harkd_registry_clear_locked();
    gHarkdCallbacks.store(nullptr, std::memory_order_relaxed);
    gHarkdLossPending.store(0, std::memory_order_release);
    pthread_mutex_unlock(&gHarkdRegistryLock);
}

// The receive time-out, and the same bound for writes, as a second guard
// beside the deadlines of every read and write (the socket is non-blocking):
// a daemon that stops reading fills the socket's buffer, and a send must
// then fail rather than block its caller for good. Failures are ignored.
void set_time_outs(int fd) {
    struct timeval timeout;
    timeout.tv_sec = HARKD_FRAME_TIMEOUT_MS / 1000;
    timeout.tv_usec = (HARKD_FRAME_TIMEOUT_MS % 1000) * 1000;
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

// SIGINT's disposition is the host's unless the host left it at the
// default: only then is the stop handler installed, asked again every time
// a reader starts (a host may set its own between two connections), and
// left alone when it is already the client's. A host's own handler and
// SIG_IGN are kept. SA_RESTART, so that a call of the host that the
// handler interrupts goes on; the reader's waits do not depend on it, as
// the handler wakes them through the stop descriptor. True when SIGINT's
// handler is the client's afterwards.
bool install_stop_handler() {
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    const bool plainHandler = (current.sa_flags & SA_SIGINFO) == 0;
    if (plainHandler && current.sa_handler == harkd_on_stop_signal) return true;
    if (!plainHandler || current.sa_handler != SIG_DFL) return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = harkd_on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0;
}

// Asks the reader to stop: the flag, then the wake-up its waits poll.
// Async-signal-safe: the SIGINT handler does just this.
void request_stop() {
    gHarkdStopRequested.store(1, std::memory_order_relaxed);
    const int fd = gHarkdStopFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof(one));
        (void)n;  // the counter only saturates; the flag is what counts
    }
}

// Empties the stop wake-up, so that the next reader's waits block.
void drain_stop_fd() {
    const int fd = gHarkdStopFd.load(std::memory_order_relaxed);
    uint64_t count;
    while (fd >= 0 && read(fd, &count, sizeof(count)) > 0) {
    }
}

// The stop wake-up, made once and kept: a handler may write it at any
// moment, so it is never closed while the process may still use it.
int ensure_stop_fd() {
    if (gHarkdStopFd.load(std::memory_order_relaxed) >= 0) return 0;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    gHarkdStopFd.store(fd, std::memory_order_relaxed);
    return 0;
}

// A stop asked for before this reader was started (a SIGINT while no
// reader ran, say) is stale: cleared, so it cannot end the new connection.
void clear_stale_stop() {
    gHarkdStopRequested.store(0, std::memory_order_relaxed);
    drain_stop_fd();
}

bool stop_requested() { return gHarkdStopRequested.load(std::memory_order_relaxed) != 0; }

enum class ReadResult { Complete, Closed, Failed, TimedOut, Stopped };

// Why the reader ended, and where in the stream: the connection's last
// problem when the end is a loss.
struct ReaderEnd {
    ReadResult result = ReadResult::Stopped;
    int error = 0;              // errno of a failed read or wait
    uint16_t code = 0;          // the frame's header, once it came whole
    uint16_t length = 0;
    uint32_t bytes = 0;         // bytes of the frame that came, header included
    bool noMemory = false;      // no buffer for the payload
};

// A read that failed because the daemon closed its end (with bytes of ours
// unread, or as we wrote) is a close, not a failure of ours.
bool is_peer_close(int error) { return error == ECONNRESET || error == EPIPE; }

// The problem a lost connection's end stands for.
harkd_problem problem_of(const ReaderEnd &end) {
    int32_t kind = HARKD_PROBLEM_READ_FAILED;
    const bool inFrame = end.bytes > 0;
    switch (end.result) {
        case ReadResult::Closed:
            kind = inFrame ? HARKD_PROBLEM_CLOSED_IN_FRAME : HARKD_PROBLEM_DAEMON_CLOSED;
            break;
        case ReadResult::Failed:
            if (is_peer_close(end.error)) {
                kind = inFrame ? HARKD_PROBLEM_CLOSED_IN_FRAME : HARKD_PROBLEM_DAEMON_CLOSED;
            }
            break;
        case ReadResult::TimedOut: kind = HARKD_PROBLEM_FRAME_TIME_OUT; break;
        case ReadResult::Stopped: kind = HARKD_PROBLEM_INTERRUPTED; break;
        case ReadResult::Complete: break;
    }
    if (end.noMemory) kind = HARKD_PROBLEM_NO_MEMORY;
    harkd_problem p = harkd_problem_make(kind);
    p.error = end.result == ReadResult::Failed ? end.error : 0;
    p.code = end.code;
    p.length = end.length;
    p.bytes = end.bytes;
    return p;
}

// Reads exactly `size` bytes before the deadline; *done counts them. Signals
// resume the read; a stop request ends it.
ReadResult read_before(int fd, uint8_t *out, size_t size, size_t *done, int64_t deadlineMs,
                       int stopFd, const sigset_t *waitMask) {
    while (*done < size) {
        ssize_t n = recv(fd, out + *done, size - *done, MSG_DONTWAIT);
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return ReadResult::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::Failed;
        int ready = harkd_wait_ready(fd, POLLIN, deadlineMs, stopFd, waitMask);
        if (ready == HARKD_WAIT_READY) continue;
        if (ready == HARKD_WAIT_DEADLINE) return ReadResult::TimedOut;
        if (ready == HARKD_WAIT_STOP) {
            if (stop_requested()) return ReadResult::Stopped;
            drain_stop_fd();  // a wake-up left from an earlier stop
            continue;
        }
        if (errno != EINTR) return ReadResult::Failed;
    }
    return ReadResult::Complete;
}

// Reads one frame once the socket is readable, all of it within the frame
// time-out, and dispatches it. False when the reader must end (*end says
// why): the connection closed or failed, a frame cut short or stalled, a
// payload buffer that cannot be had, or a stop request.
bool read_one_frame(int fd, int stopFd, const sigset_t *waitMask, ReaderEnd *end) {
    const int64_t deadline = harkd_now_ms() + HARKD_FRAME_TIMEOUT_MS;
    uint8_t header[HARKD_HEADER_SIZE];
    size_t done = 0;
    end->result = read_before(fd, header, sizeof(header), &done, deadline, stopFd, waitMask);
    end->error = errno;
    end->bytes = static_cast<uint32_t>(done);
    if (end->result != ReadResult::Complete) return false;
    uint16_t code = harkd_get_be16(header);
    uint16_t length = harkd_get_be16(header + 2);
    end->code = code;
    end->length = length;
    if (length == 0) {
        harkd_dispatch_begin();
        harkd_dispatch(code, nullptr, 0);
        harkd_dispatch_end();
        return true;
    }

    size_t headroom =
        (code & ~HARKD_MSG_RESPONSE_FLAG) == HARKD_MSG_MODE_TIMES ? kModeTimesHeadroom : 0;
    // One zero byte after the payload, so that a callback that reads its
    // bytes as a string (the DSP version) stops inside the block.
    uint8_t *block = static_cast<uint8_t *>(malloc(headroom + length + 1));
    if (block == nullptr) {
        // The rest of the frame stays unread: the stream is out of step.
        __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                            "malloc failed. Unable to handle command response.");
        end->noMemory = true;
        return false;
    }
    uint8_t *payload = block + headroom;
    payload[length] = 0;
    done = 0;
    end->result = read_before(fd, payload, length, &done, deadline, stopFd, waitMask);
    end->error = errno;
    end->bytes = HARKD_HEADER_SIZE + static_cast<uint32_t>(done);
    const bool whole = end->result == ReadResult::Complete;
    if (whole) {
        harkd_dispatch_begin();
        harkd_dispatch(code, payload, length);
        harkd_dispatch_end();
    }
    free(block);
    return whole;
}

// Receives and dispatches frames until something ends the reader. An idle
// reader sleeps in its wait with no time-out: a frame or a stop wakes it.
// The stop flag is tested before every frame, so that a stop is seen after
// the callback under way however fast frames keep coming. *end says why it
// ended.
void read_frames(const sigset_t *waitMask, ReaderEnd *end) {
    const int fd = gHarkdSocket.load(std::memory_order_relaxed);
    const int stopFd = gHarkdStopFd.load(std::memory_order_relaxed);
    while (!stop_requested()) {
        *end = ReaderEnd();
        int ready = harkd_wait_ready(fd, POLLIN, -1, stopFd, waitMask);
        if (ready == HARKD_WAIT_STOP) {
            if (!stop_requested()) drain_stop_fd();  // left from an earlier stop
            continue;
        }
        if (ready == HARKD_WAIT_FAILED) {
            // Another signal whose handler ran on this thread (a process-
            // wide timer, say) interrupts the wait: wait again.
            if (errno == EINTR) continue;
            end->result = ReadResult::Failed;  // the wait failed
            end->error = errno;
            return;
        }
        if (!read_one_frame(fd, stopFd, waitMask, end)) return;
    }
    *end = ReaderEnd();  // stopped
}

// The reader ended other than by harkd_disconnect's own stop: the
// connection is lost. Marked first, under the registry lock, so that no
// table joins it from now on; the cause is recorded; then every registered
// table's disconnect_cb runs, once each, while the connection is still
// registered; then it is closed and cleared, so that the next connect can
// succeed.
void report_lost_connection(const ReaderEnd &end) {
    harkd_problem_record_end(problem_of(end));
    pthread_mutex_lock(&gHarkdRegistryLock);
    gHarkdLossPending.store(1, std::memory_order_release);
    pthread_mutex_unlock(&gHarkdRegistryLock);
    harkd_report_loss_to_tables();
}

void end_reader_flags() {
    gHarkdStopRequested.store(0, std::memory_order_relaxed);
    gHarkdReaderRunning.store(0, std::memory_order_release);
}

}  // namespace

void harkd_on_stop_signal(int) {
    const int saved = errno;
    request_stop();
    errno = saved;
}

void *harkd_reader_thread(void *) {
    // SIGINT stays blocked here (the reader is started with it blocked), so
    // that it never interrupts a callback. With the client's handler it is
    // open inside the waits, so that a SIGINT sent to this very thread is
    // taken; with a host's handler, or SIG_IGN, it stays blocked throughout,
    // and a host's handler never runs on the client's thread. Whichever
    // thread handles a SIGINT, the client's handler wakes the reader through
    // the stop descriptor that its waits poll, so a stop never depends on
    // where, or how late, a signal is delivered.
    harkd_thread_begin("harkd-reader");
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
    if (install_stop_handler()) sigdelset(&waitMask, SIGINT);
    gHarkdReaderRunning.store(1, std::memory_order_release);

    ReaderEnd end;
    read_frames(&waitMask, &end);

    // A disconnect already under way closes the socket itself; every other
    // end of the reader (the daemon gone, a frame cut short, a failed wait
    // or allocation, a SIGINT that was not the disconnect's) is a loss.
    const bool lost = !disconnect_is_joining_me();
    if (lost) report_lost_connection(end);
    end_reader_flags();
    if (lost) {
        close_registered_socket();
        reclaim_lost_reader();
    }
    return nullptr;
}

namespace {

// `callbacks` joins the connection there is: 0, -16 when every entry of
// the registry is taken, -106 when the connection is being lost, 1 when
// there is no connection to join. gHarkdConnectLock held.
int join_connection_locked(const harkd_callbacks *callbacks) {
    pthread_mutex_lock(&gHarkdRegistryLock);
    int result = 1;
    if (gHarkdLossPending.load(std::memory_order_acquire) != 0) {
        result = -EISCONN;
    } else if (gHarkdSocket.load(std::memory_order_relaxed) >= 0) {
        result = harkd_registry_add_locked(callbacks);
        if (result == 0) harkd_fan_out_publish_locked();
    }
    pthread_mutex_unlock(&gHarkdRegistryLock);
    // The fan-out table replaced may still be in use by a dispatch.
    if (result == 0) harkd_wait_for_dispatch();
    return result;
}

// harkd_connect_ver past its argument checks, with gHarkdConnectLock held.
int connect_locked(const harkd_callbacks *callbacks) {
    wait_for_reported_loss();
    if (harkd_registry_contains(callbacks)) return -EISCONN;
    const int joined = join_connection_locked(callbacks);
    if (joined <= 0) return joined;

    // Close-on-exec: a program the host process starts never inherits the
    // daemon's connection. Non-blocking: a daemon that listens but no longer
    // accepts (its backlog full) fails the connect at once with EAGAIN, like
    // any failed connect; every later read and write on the socket is
    // bounded by a deadline.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fd;
    set_time_outs(fd);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, HARKD_SOCKET_PATH, sizeof(addr.sun_path) - 1);
    socklen_t addrLen = static_cast<socklen_t>(2 + strlen(HARKD_SOCKET_PATH));
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), addrLen);
    // The stop wake-up is made with the first connection, so that a failed
    // connect leaves no descriptor behind.
    if (rc == 0 && ensure_stop_fd() != 0) rc = -1;
    if (rc < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return rc;
    }

    harkd_problem_clear();
    pthread_mutex_lock(&gHarkdRegistryLock);
    pthread_mutex_lock(&gHarkdSendLock);
    gHarkdSocket.store(fd, std::memory_order_relaxed);
    pthread_mutex_unlock(&gHarkdSendLock);
    harkd_registry_add_locked(callbacks);  // the first of an empty registry
    harkd_fan_out_publish_locked();
    pthread_mutex_unlock(&gHarkdRegistryLock);

    // A stop asked for before now is stale. The reader starts with SIGINT
    // blocked, so a stop request sent before its handler is installed can
    // never take the default action on it.
    clear_stale_stop();
    sigset_t blockInt;
    sigset_t saved;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blockInt, &saved);
    pthread_mutex_lock(&gHarkdReaderLock);
    pthread_t thread;
    int err = harkd_start_thread(&thread, false, harkd_reader_thread, nullptr);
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

// Stops and joins the reader, if one is still joinable.
void stop_and_join_reader() {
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
        request_stop();
        pthread_join(thread, nullptr);
        pthread_mutex_lock(&gHarkdReaderLock);
        gHarkdJoining = false;
        gHarkdThreadJoinable = false;
        pthread_mutex_unlock(&gHarkdReaderLock);
    }
}

void disconnect_locked() {
    stop_and_join_reader();
    close_registered_socket();
}

// harkd_disconnect_callbacks past its checks, with gHarkdConnectLock held:
// `callbacks` leaves; the last table to leave ends the connection as
// harkd_disconnect does. Once it returns no callback of the table runs.
int leave_locked(const harkd_callbacks *callbacks) {
    wait_for_reported_loss();
    pthread_mutex_lock(&gHarkdRegistryLock);
    if (!harkd_registry_remove_locked(callbacks)) {
        pthread_mutex_unlock(&gHarkdRegistryLock);
        return -EINVAL;
    }
    const bool last = harkd_registry_count() == 0;
    // A connection on its way out keeps its fan-out table: the forwarders
    // no longer find the table that left.
    if (!last && gHarkdLossPending.load(std::memory_order_acquire) == 0) {
        harkd_fan_out_publish_locked();
    }
    pthread_mutex_unlock(&gHarkdRegistryLock);
    if (last) {
        disconnect_locked();
    } else {
        harkd_wait_for_dispatch();
    }
    return 0;
}

// In a child of fork() the reader and the link's other threads do not
// exist, and the connection is the parent's: the child starts unconnected,
// with its own copy of the descriptor closed (the parent's stays open), a
// stop wake-up of its own made at its first connect, and fresh locks (a
// lock held by a thread of the parent would never be released here).
void reset_in_child() {
    const int fd = gHarkdSocket.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
    gHarkdSocket.store(-1, std::memory_order_relaxed);
    gHarkdCallbacks.store(nullptr, std::memory_order_relaxed);
    harkd_registry_reset_in_child();
    const int stopFd = gHarkdStopFd.exchange(-1, std::memory_order_relaxed);
    if (stopFd >= 0) close(stopFd);
    gHarkdStopRequested.store(0, std::memory_order_relaxed);
    gHarkdReaderRunning.store(0, std::memory_order_relaxed);
    gHarkdLossPending.store(0, std::memory_order_relaxed);
    gHarkdPendingRecord.store(HARKD_PENDING_NONE, std::memory_order_relaxed);
    gHarkdThreadJoinable = false;
    gHarkdJoining = false;
    harkd_clear_thread_write_bound();
    harkd_problem_reset_in_child();
    pthread_mutex_init(&gHarkdConnectLock, nullptr);
    pthread_mutex_init(&gHarkdSendLock, nullptr);
    pthread_mutex_init(&gHarkdReaderLock, nullptr);
}

pthread_once_t gForkHandlerOnce = PTHREAD_ONCE_INIT;

void register_fork_handler() { pthread_atfork(nullptr, nullptr, reset_in_child); }

}  // namespace

bool harkd_on_reader_thread() { return on_reader_thread(); }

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
    pthread_once(&gForkHandlerOnce, register_fork_handler);
    pthread_mutex_lock(&gHarkdConnectLock);
    int result = connect_locked(callbacks);
    pthread_mutex_unlock(&gHarkdConnectLock);
    return result;
}

extern "C" int harkd_disconnect_callbacks(const harkd_callbacks *callbacks) {
    if (callbacks == nullptr) return -EINVAL;
    // It may wait for the callback under way, or join the reader: refused
    // on the reader itself, like a connect from a callback.
    if (on_reader_thread()) return -EISCONN;
    pthread_mutex_lock(&gHarkdConnectLock);
    const int result = leave_locked(callbacks);
    pthread_mutex_unlock(&gHarkdConnectLock);
    return result;
}

extern "C" int harkd_disconnect(void) {
    // It joins the reader: from a callback, on the reader itself, it could
    // only wait for its own end. Refused, like a connect from a callback.
    if (on_reader_thread()) return -EISCONN;
    const harkd_callbacks *tables[HARKD_MAX_TABLES];
    pthread_mutex_lock(&gHarkdConnectLock);
    stop_and_join_reader();
    // The tables the stop took the connection from. A reader that ended on
    // a loss has told them already and cleared the registry.
    const int users = harkd_registry_snapshot(tables);
    close_registered_socket();
    pthread_mutex_unlock(&gHarkdConnectLock);
    // With several users the call cannot say whose connection it ends: it
    // ends everyone's, and every one is told, as by a loss, so that none
    // believes itself still connected. A single user is told nothing, as
    // ever: the call is its own.
    if (users >= 2) {
        harkd_problem_record(harkd_problem_make(HARKD_PROBLEM_ENDED_FOR_ALL));
        for (int i = 0; i < users; ++i) tables[i]->disconnect_cb();
    }
    return 0;
}
