/*
 * Plays the daemon's end of a Unix stream socket. The constructor listens on a path in a temporary
 * directory and hands that path to the connect redirect. Accept() then takes one client at a time,
 * and reads and writes use that client until CloseClient(). Frame() builds what ReadFrame() takes
 * apart: a 16-bit code and a 16-bit payload length, both high byte first, then the payload.
 */
#include "tests/harkd/peer.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "host/testsupport/connect_redirect.h"

namespace harkd_test {

namespace {

// Waits until fd is readable; false on time-out or error.
bool wait_readable(int fd, int timeoutMs) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error counts as readable too, and the recv() that follows then
        // reports it.
        return r > 0;
    }
}

}  // namespace

Peer::Peer(int backlog) : path_(dir_.file("harkd.sock")) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_, backlog) != 0) {
        fprintf(stderr, "peer: cannot listen on %s: %s\n", path_.c_str(), strerror(errno));
    }
    // Handed over after listen(), so that a redirected client finds a socket already listening.
    connect_redirect_set_path(path_.c_str());
}

Peer::~Peer() {
    CloseClient();
    // Runs before the members are destroyed, so the socket file is unlinked while its directory
    // object still exists.
    StopListening();
    connect_redirect_set_path(nullptr);
}

bool Peer::Accept(int timeoutMs) {
    // The previous client is dropped even if no new one arrives in time.
    CloseClient();
    if (listen_ < 0 || !wait_readable(listen_, timeoutMs)) return false;
    client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
}

bool Peer::ReadExact(size_t n, Bytes *out, int timeoutMs) {
    out->assign(n, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < n) {
        // One deadline covers all pieces: the time left is worked out again before each wait, so a
        // slow trickle of bytes cannot extend the call.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0 || !wait_readable(client_, static_cast<int>(left))) return false;
        ssize_t r = recv(client_, out->data() + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool Peer::ReadFrame(uint16_t *code, Bytes *payload, int timeoutMs) {
    Bytes header;
    if (!ReadExact(4, &header, timeoutMs)) return false;
    *code = static_cast<uint16_t>(header[0] << 8 | header[1]);
    // For the header 00 07 00 02 the code is 0x0007 and the length 2. The payload read gets a
    // fresh timeoutMs of its own.
    size_t length = static_cast<size_t>(header[2] << 8 | header[3]);
    if (length == 0) {
        payload->clear();
        return true;
    }
    return ReadExact(length, payload, timeoutMs);
}

bool Peer::ReadToEnd(Bytes *out, int timeoutMs) {
    out->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0 || !wait_readable(client_, static_cast<int>(left))) return false;
        ssize_t r = recv(client_, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR) continue;
        // A client that closes with bytes of ours unread resets the stream.
        if (r < 0) return errno == ECONNRESET;
        if (r == 0) return true;
        out->insert(out->end(), buf, buf + r);
    }
}

// Looks for the descriptor whose peer address is the listening path. Only a client's end matches:
// the listening socket has no peer, and the accepted end sees the client's address, not this path.
// Returns -1 if there is none.
int Peer::FindClientSocket() const {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        // Skips the dot entries, which atoi() would turn into 0, and the descriptor of the
        // directory scan itself.
        if (e->d_name[0] == '.' || fd == own) continue;
        struct sockaddr_un addr;
        socklen_t len = sizeof(addr);
        memset(&addr, 0, sizeof(addr));
        if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0 &&
            addr.sun_family == AF_UNIX && path_ == addr.sun_path) {
            found = fd;
        }
    }
    closedir(d);
    return found;
}

bool Peer::Write(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed client into a false return. Without it SIGPIPE
        // could end the test process.
        ssize_t r = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool Peer::WriteFrame(uint16_t code, const Bytes &payload) { return Write(Frame(code, payload)); }

void Peer::CloseClient() {
    if (client_ >= 0) close(client_);
    // The -1 makes a second call harmless, which Accept() and the destructor rely on.
    client_ = -1;
}

void Peer::StopListening() {
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    unlink(path_.c_str());
}

// The payload may be at most 65535 bytes, as the length field keeps only the low 16 bits. A length
// of 4321 = 0x10e1 is stored as 10 e1.
Bytes Frame(uint16_t code, const Bytes &payload) {
    Bytes frame(4 + payload.size());
    frame[0] = static_cast<uint8_t>(code >> 8);
    frame[1] = static_cast<uint8_t>(code);
    frame[2] = static_cast<uint8_t>(payload.size() >> 8);
    frame[3] = static_cast<uint8_t>(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) frame[4 + i] = payload[i];
    return frame;
}

std::string Hex(const Bytes &bytes) {
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace harkd_test
