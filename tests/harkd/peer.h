// An in-test stand-in for the DSP daemon: listens on a Unix stream socket
// in a private folder (the library's connects are redirected to it), accepts
// the client and exchanges raw bytes or frames with it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/harkd/thread_probe.h"
#include "tests/support/test_env.h"

namespace harkd_test {

using Bytes = std::vector<uint8_t>;

class Peer {
public:
    // Listens with the given backlog and points the connect redirection at
    // this peer.
    explicit Peer(int backlog = 16);
    // Closes everything and clears the redirection.
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const std::string &path() const { return path_; }
    // The client's end of the accepted connection in this process (the
    // socket whose peer is this listener), or -1.
    int FindClientSocket() const;
    int listenFd() const { return listen_; }
    int clientFd() const { return client_; }

    // Accepts the next connection (closing any previous one).
    bool Accept(int timeoutMs = kWaitMs);
    // Reads exactly `n` bytes; false on close, error or time-out.
    bool ReadExact(size_t n, Bytes *out, int timeoutMs = kWaitMs);
    // Reads one whole frame: 4-byte header then its payload.
    bool ReadFrame(uint16_t *code, Bytes *payload, int timeoutMs = kWaitMs);
    // Reads everything until the client's end of the stream (a close, or a
    // reset when it closed with bytes unread); false if the end has not come
    // within the time-out.
    bool ReadToEnd(Bytes *out, int timeoutMs = kWaitMs);
    bool Write(const Bytes &bytes);
    bool WriteFrame(uint16_t code, const Bytes &payload);
    // Closes the accepted connection.
    void CloseClient();
    // Stops listening and removes the socket file: connects then fail.
    void StopListening();

private:
    hushtone_test::TempDir dir_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;
};

// A frame as it stands on the wire.
Bytes Frame(uint16_t code, const Bytes &payload);
std::string Hex(const Bytes &bytes);

}  // namespace harkd_test
