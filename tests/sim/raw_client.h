// A bare client of the daemon protocol for the simulator's tests: frames are
// built and read byte by byte here, independent of the library's client.
#pragma once

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sim_test {

// One message as ReadFrame takes it off the stream. The length is the value from the header, so
// payload holds fewer bytes than that when the read ended early.
struct Frame {
    uint16_t code = 0;
    uint16_t length = 0;
    std::vector<uint8_t> payload;
};

// The most significant byte comes first: the bytes 0x12 0x34 give 0x1234.
inline uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t *p) {
    // Each byte is widened to uint32_t before its shift. Left alone it would be promoted to a
    // signed int, which cannot hold 0x80 shifted by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The header is four bytes, the code and then the payload length, each high byte first: code
// 0x0102 with three payload bytes starts 01 02 00 03. The payload may hold at most 65535 bytes,
// the most that the length field can express.
inline std::vector<uint8_t> MakeFrame(uint16_t code, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f(4 + payload.size());
    f[0] = static_cast<uint8_t>(code >> 8);
    f[1] = static_cast<uint8_t>(code);
    f[2] = static_cast<uint8_t>(payload.size() >> 8);
    f[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

// Generous bound for anything the simulator should do at once.
constexpr int kWaitMs = 10000;

class RawClient {
public:
    // Closed stands for the end of the stream and for a failed recv alike; Timeout also covers a
    // failed poll.
    enum class Read { Ok, Timeout, Closed };

    RawClient() = default;
    ~RawClient() { Close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connect(const std::string &path) {
        Close();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        struct sockaddr_un addr;
        // The zeroes also end the path, since the memcpy below leaves out the terminator.
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) return false;
        memcpy(addr.sun_path, path.c_str(), path.size());
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
            Close();
            return false;
        }
        return true;
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        // The reset makes a second Close do nothing. Otherwise the destructor could close a number
        // the process has since reused.
        fd_ = -1;
    }

    int fd() const { return fd_; }

    bool SendBytes(const std::vector<uint8_t> &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // A peer that has gone must give an error here, not a SIGPIPE that ends the test
            // process. send may also take only part of the bytes, hence the loop.
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool Send(uint16_t code, const std::vector<uint8_t> &payload = {}) {
        return SendBytes(MakeFrame(code, payload));
    }

    // Reads exactly n bytes, or up to the end of the stream.
    Read ReadBytes(size_t n, std::vector<uint8_t> *out, int timeoutMs = kWaitMs) {
        out->clear();
        // One deadline covers the whole read, so a peer that trickles bytes cannot extend it. With
        // n of 0 the loop is skipped and the result is Ok without touching the socket.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out->size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return Read::Timeout;
            struct pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return Read::Timeout;
            uint8_t buf[4096];
            // Never asks for more than is still missing, so that the next frame's bytes stay in
            // the socket. For n = 5000 the requests are at most 4096 and then, if that came whole,
            // 904.
            size_t want = n - out->size() < sizeof(buf) ? n - out->size() : sizeof(buf);
            ssize_t got = recv(fd_, buf, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Read::Closed;
            out->insert(out->end(), buf, buf + got);
        }
        return Read::Ok;
    }

    // Sends one request and reads one whole frame back: false when either
    // fails.
    bool Ask(uint16_t code, const std::vector<uint8_t> &payload, Frame *reply) {
        return Send(code, payload) && ReadFrame(reply) == Read::Ok;
    }

    // The time limit applies to the header and the payload separately, so the call can take up to
    // twice timeoutMs. A frame of length 0 ends with Ok and an empty payload.
    Read ReadFrame(Frame *frame, int timeoutMs = kWaitMs) {
        std::vector<uint8_t> header;
        Read r = ReadBytes(4, &header, timeoutMs);
        if (r != Read::Ok) return r;
        frame->code = Be16(&header[0]);
        frame->length = Be16(&header[2]);
        return ReadBytes(frame->length, &frame->payload, timeoutMs);
    }

    // Reads until the simulator closes the connection; false on time-out.
    bool WaitClosed(std::vector<uint8_t> *rest = nullptr, int timeoutMs = kWaitMs) {
        std::vector<uint8_t> all, chunk;
        for (;;) {
            // Reading single bytes means that Closed never comes with a byte in chunk that was not
            // yet added to all. The time limit starts anew for each byte.
            Read r = ReadBytes(1, &chunk, timeoutMs);
            if (r == Read::Closed) break;
            if (r == Read::Timeout) return false;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        if (rest != nullptr) *rest = all;
        return true;
    }

private:
    int fd_ = -1;
};

}  // namespace sim_test
