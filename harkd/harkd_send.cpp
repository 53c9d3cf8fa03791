// Putting frames on the daemon's socket: a 4-byte big-endian header (code,
// payload length) and the payload, written by two sends under one lock so
// that frames of different threads never interleave.

// 64-bit file sizes on 32-bit targets too, so that a file of 2 GiB or more
// is refused by its size rather than failing to stat.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harkd/harkd_internal.h"

namespace {

// Writes all `size` bytes, continuing after short writes and EINTR.
// Returns `size`, or -1 when a write fails.
ssize_t write_whole(int fd, const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// Writes one frame to the current socket. The caller holds gHarkdSendLock.
// Header and payload results are ORed: any failed write fails the frame.
int write_frame_locked(uint16_t code, uint16_t length, const void *payload) {
    uint8_t header[HARKD_HEADER_SIZE];
    harkd_put_be16(header, code);
    harkd_put_be16(header + 2, length);
    ssize_t result = write_whole(gHarkdSocket.load(std::memory_order_relaxed), header,
                                 sizeof(header));
    if (length != 0) {
        // Attempted whatever the header write gave.
        result |= write_whole(gHarkdSocket.load(std::memory_order_relaxed), payload, length);
    }
    return result <= 0 ? -EIO : 0;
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

int harkd_send_message(uint16_t code, uint16_t length, const void *payload) {
    pthread_mutex_lock(&gHarkdSendLock);
    int status;
    if (gHarkdSocket.load(std::memory_order_relaxed) < 0) {
        status = -ENOTCONN;
    } else {
        status = write_frame_locked(code, length, payload);
    }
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
