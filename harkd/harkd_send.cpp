// Putting frames on the daemon's socket: a 4-byte big-endian header (code,
// payload length) and the payload, gathered into one sendmsg and written
// under one lock, so that frames of different threads never interleave and
// go out whole or not at all.

// 64-bit file sizes on 32-bit targets too, so that a file of 2 GiB or more
// is refused by its size rather than failing to stat.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_write_bound.h"

namespace {

// The one thread whose frames have a bound of their own, and that bound.
// Process-wide rather than thread-local: the library may be loaded with
// dlopen, whose dynamic TLS some sanitizers' leak checks cannot walk.
std::atomic<bool> gBoundedThreadSet{false};
std::atomic<pthread_t> gBoundedThread{pthread_t()};
std::atomic<int> gBoundedThreadMs{HARKD_FRAME_TIMEOUT_MS};

int write_bound_ms() {
    if (gBoundedThreadSet.load(std::memory_order_acquire) &&
        pthread_equal(gBoundedThread.load(std::memory_order_relaxed), pthread_self())) {
        return gBoundedThreadMs.load(std::memory_order_relaxed);
    }
    return HARKD_FRAME_TIMEOUT_MS;
}

// Drops the first `n` bytes of the gather list `iov[0..count)`.
void advance_iov(struct iovec *iov, int count, size_t n) {
    for (int i = 0; i < count && n > 0; ++i) {
        size_t step = n < iov[i].iov_len ? n : iov[i].iov_len;
        iov[i].iov_base = static_cast<uint8_t *>(iov[i].iov_base) + step;
        iov[i].iov_len -= step;
        n -= step;
    }
}

// Writes the header and the payload with one sendmsg, continuing after
// short writes and signals until all is out or the deadline passes; adds
// what it wrote to *written. False when a write fails (*error its errno) or
// the deadline passes first (ETIMEDOUT).
bool write_frame_before(int fd, uint8_t *header, const void *payload, uint16_t length,
                        int64_t deadlineMs, size_t *written, int *error) {
    struct iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = HARKD_HEADER_SIZE;
    iov[1].iov_base = const_cast<void *>(payload);
    iov[1].iov_len = length;
    const size_t total = HARKD_HEADER_SIZE + static_cast<size_t>(length);
    while (*written < total) {
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = length != 0 ? 2 : 1;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *written += static_cast<size_t>(n);
            advance_iov(iov, 2, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        *error = n < 0 ? errno : EIO;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = harkd_wait_ready(fd, POLLOUT, deadlineMs, -1, nullptr);
            if (ready == HARKD_WAIT_READY || (ready == HARKD_WAIT_FAILED && errno == EINTR)) {
                continue;
            }
            *error = ready == HARKD_WAIT_DEADLINE ? ETIMEDOUT : errno;
        }
        return false;
    }
    return true;
}

// Writes one frame to the current socket, whole within the thread's bound
// (the frame time-out unless set shorter).
// The caller holds gHarkdSendLock. Nothing of a failed frame written: -5,
// and the stream is still in step. Part of it written: the daemon would
// misread every later frame, so the connection is shut down (the reader
// then reports it lost) and the result is -5 too. Either is recorded as
// the connection's last problem.
int write_frame_locked(uint16_t code, uint16_t length, const void *payload) {
    const int fd = gHarkdSocket.load(std::memory_order_relaxed);
    uint8_t header[HARKD_HEADER_SIZE];
    harkd_put_be16(header, code);
    harkd_put_be16(header + 2, length);
    const int64_t deadline = harkd_now_ms() + write_bound_ms();
    size_t written = 0;
    int error = 0;
    if (write_frame_before(fd, header, payload, length, deadline, &written, &error)) return 0;
    harkd_problem problem =
        harkd_problem_make(written > 0 ? HARKD_PROBLEM_TORN_WRITE : HARKD_PROBLEM_SEND_FAILED);
    problem.error = error;
    problem.code = code;
    problem.length = length;
    problem.bytes = static_cast<uint32_t>(written);
    // Recorded before the shutdown, so that the end it brings finds it.
    harkd_problem_record(problem);
    if (written > 0) shutdown(fd, SHUT_RDWR);
    return -EIO;
}

// Reads an opened file into a new heap block: at most the size it had when
// sized, which must fit a frame's length field. A file that shrinks before
// it is read is sent as read; one that shrinks to nothing counts as empty.
// Returns 0, -27 for 65536 bytes or more, -22 for an empty file, -12, or the
// negated errno of a failed fstat or read.
int read_whole_file(int fd, uint8_t **contents, uint16_t *length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (size >= 65536) return -EFBIG;
    if (size <= 0) return -EINVAL;
    uint8_t *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (block == nullptr) return -ENOMEM;
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
        ssize_t n = read(fd, block + done, static_cast<size_t>(size) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            free(block);
            return -err;
        }
        if (n == 0) break;  // end of file: it shrank since it was sized
        done += static_cast<size_t>(n);
    }
    if (done == 0) {
        free(block);
        return -EINVAL;
    }
    *contents = block;
    *length = static_cast<uint16_t>(done);
    return 0;
}

}  // namespace

void harkd_set_thread_write_bound_ms(int ms) {
    gBoundedThreadSet.store(false, std::memory_order_relaxed);
    gBoundedThreadMs.store(ms, std::memory_order_relaxed);
    gBoundedThread.store(pthread_self(), std::memory_order_relaxed);
    gBoundedThreadSet.store(true, std::memory_order_release);
}

void harkd_clear_thread_write_bound() { gBoundedThreadSet.store(false, std::memory_order_relaxed); }

int harkd_send_message_locked(uint16_t code, uint16_t length, const void *payload) {
    if (gHarkdSocket.load(std::memory_order_relaxed) < 0) return -ENOTCONN;
    return write_frame_locked(code, length, payload);
}

int harkd_send_message(uint16_t code, uint16_t length, const void *payload) {
    pthread_mutex_lock(&gHarkdSendLock);
    int status = harkd_send_message_locked(code, length, payload);
    pthread_mutex_unlock(&gHarkdSendLock);
    return status;
}

int harkd_send_file(uint16_t code, const char *path) {
    if (gHarkdSocket.load(std::memory_order_relaxed) < 0) return -ENOTCONN;

    // Opened first and sized through the descriptor, so that the file sized
    // is the file sent. Non-blocking, so that opening a FIFO does not wait
    // for a writer (a FIFO then fails as empty).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    uint8_t *contents = nullptr;
    uint16_t length = 0;
    int status = read_whole_file(fd, &contents, &length);
    close(fd);
    if (status != 0) return status;

    pthread_mutex_lock(&gHarkdSendLock);
    if (gHarkdSocket.load(std::memory_order_relaxed) < 0) {
        status = -ENOTCONN;  // the connection went away while the file was read
    } else {
        status = write_frame_locked(code, length, contents);
    }
    pthread_mutex_unlock(&gHarkdSendLock);
    free(contents);
    return status;
}
