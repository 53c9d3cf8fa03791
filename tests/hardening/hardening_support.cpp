/*
 * Gives the hardening tests bounded waits, resource measurements and a raw socket peer. A soak
 * takes one Sample before its cycles and one after, and ExpectFlat compares the two, while a
 * Watchdog thread aborts the process if a shared counter stops moving. RawPeer listens on a
 * private socket and redirects the client's connects there; a test then accepts, and writes bytes
 * built by Frame and NoisePayload.
 */
#include "tests/hardening/hardening_support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HUSHTONE_SANITIZER_HEAP 1
// From the sanitizer runtime (its header does not ship with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <mutex>

#include "host/testsupport/connect_redirect.h"

#ifndef HUSHTONE_SOAK_DEFAULT_SCALE
#define HUSHTONE_SOAK_DEFAULT_SCALE 1.0
#endif

namespace hushtone_hardening {

using Clock = std::chrono::steady_clock;

HarkdSimConfig QuietSimConfig(const std::string &socketPath, int level) {
    HarkdSimConfig c;
    c.socketPath = socketPath;
    c.level = level;
    c.quiet = true;
    c.recordFrames = false;
    return c;
}

bool WaitUntil(const std::function<bool()> &condition, int timeoutMs) {
    // The last check catches a condition that came true between the final poll and the time-out.
    return hushtone_test::WaitFor(condition, timeoutMs) || condition();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ConnectClient(const harkd_callbacks *table) {
    int last = 0;
    bool ok = WaitUntil([&] {
        last = harkd_connect_ver(HARKD_LIB_VERSION, table);
        return last == 0;
    });
    if (!ok) ADD_FAILURE() << "harkd_connect_ver kept failing: " << last;
    return ok;
}

void TimedDisconnect() {
    const Clock::time_point start = Clock::now();
    harkd_disconnect();
    // Checked only once the call has returned, so this reports a slow disconnect; one that never
    // returns needs a Watchdog.
    EXPECT_LT(SecondsSince(start), kStuckLimitMs / 1000.0) << "harkd_disconnect stuck";
}

uint32_t HostileSeed() {
    const char *env = getenv("HUSHTONE_HOSTILE_SEED");
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; an unset or empty variable
    // selects the fixed default.
    return env != nullptr && env[0] != '\0' ? static_cast<uint32_t>(strtoul(env, nullptr, 0))
                                            : 20261220u;
}

Resources Sample() {
    Resources r;
    r.fds = hushtone_test::CountOpenFds();
    r.threads = hushtone_test::CountThreads();
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        long size = 0;
        long resident = 0;
        if (fscanf(f, "%ld %ld", &size, &resident) == 2) {
            // statm counts pages, so with 4096-byte pages 250 resident pages become 1000 kB.
            r.rssKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
        }
        fclose(f);
    }
#if defined(HUSHTONE_SANITIZER_HEAP)
    // The sanitizer's allocator keeps freed blocks in quarantine and grows
    // its shadow memory, so the resident set says nothing about leaks
    // there; its count of live bytes does.
    r.heapBytes = __sanitizer_get_current_allocated_bytes();
    r.rssMeaningful = false;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
    // uordblks leaves out blocks that malloc mapped separately, so hblkhd is added to count large
    // allocations too.
    r.heapBytes = info.uordblks + info.hblkhd;
#endif
#if defined(HUSHTONE_EMULATED)
    r.rssMeaningful = false;
#endif
    return r;
}

void ExpectFlat(const Resources &before, const Resources &after, int cycles) {
    // Generous bounds: a leak of one descriptor, one thread, or of a small
    // block per cycle shows beyond them after the cycles of a soak.
    const long kRssSlackKb = 16 * 1024;
    // A leak of 100 bytes per cycle crosses these 65536 bytes after 656 cycles, so shorter runs
    // can miss it.
    const size_t kHeapSlackBytes = 64 * 1024;
    SCOPED_TRACE("after " + std::to_string(cycles) + " cycles: " + Describe(before) + " -> " +
                 Describe(after));
    printf("soak: %d cycles: %s -> %s\n", cycles, Describe(before).c_str(),
           Describe(after).c_str());
    // No more than before: a reader of a lost connection (or, under
    // emulation, a joined thread) may still be on its way out when the
    // first sample is taken, and gone by the second.
    EXPECT_LE(after.fds, before.fds);
    EXPECT_LE(after.threads, before.threads);
    if (before.rssMeaningful) {
        EXPECT_LT(after.rssKb - before.rssKb, kRssSlackKb);
    }
    if (before.heapBytes != 0) {
        // The slack is added on the right because the counts are unsigned: subtracting would wrap
        // if the heap had shrunk.
        EXPECT_LT(after.heapBytes, before.heapBytes + kHeapSlackBytes);
    }
}

std::string Describe(const Resources &r) {
    char text[160];
    snprintf(text, sizeof(text), "%d fds, %d threads, %ld kB resident, %zu heap bytes", r.fds,
             r.threads, r.rssKb, r.heapBytes);
    return text;
}

double SoakScale() {
    const char *env = getenv("HUSHTONE_SOAK_SCALE");
    if (env != nullptr && env[0] != '\0') {
        double v = strtod(env, nullptr);
        // Zero, negative or non-numeric text falls through to the build's default.
        if (v > 0) return v;
    }
    return HUSHTONE_SOAK_DEFAULT_SCALE;
}

int Scaled(int base, int minimum) {
    double n = base * SoakScale();
    // The product is truncated, then held to the minimum: base 60 with minimum 10 gives 600 at
    // scale 10, and 10 at scale 0.1.
    return n < minimum ? minimum : static_cast<int>(n);
}

Watchdog::Watchdog(const std::atomic<uint64_t> *progress, int limitSeconds, std::string what)
    : progress_(progress), limitSeconds_(limitSeconds), what_(std::move(what)) {
    // Started in the body, once the members Run reads are set. The progress counter must outlive
    // this object, whose destructor joins the thread.
    thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
    stop_.store(true);
    thread_.join();
}

void Watchdog::Run() {
    uint64_t last = progress_->load();
    auto lastChange = Clock::now();
    while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = progress_->load();
        // Any change counts as progress and restarts the limit; the value itself does not matter.
        if (now != last) {
            last = now;
            lastChange = Clock::now();
        } else if (SecondsSince(lastChange) > limitSeconds_) {
            fprintf(stderr, "WATCHDOG: no progress for %d s in %s (stuck at %llu): deadlock?\n",
                    limitSeconds_, what_.c_str(), static_cast<unsigned long long>(now));
            fflush(stderr);
            abort();
        }
    }
}

namespace recorder {

const harkd_callbacks *FullTable() {
    static const harkd_callbacks table = Table(kAllSlots);
    // Runs on each call, not just the first, so keeping is switched off again if a test had turned
    // it on.
    KeepCalls(false);  // soaks make many calls: counted, not kept
    return &table;
}

}  // namespace recorder

RawPeer::RawPeer() {
    path_ = dir_.file("harkd.sock");
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (bind(listen_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_, 4) != 0) {
        fprintf(stderr, "RawPeer: cannot listen on %s: %s\n", path_.c_str(), strerror(errno));
    }
    // Redirected only after listen, so a connect sent here finds the socket already set up.
    connect_redirect_set_path(path_.c_str());
}

RawPeer::~RawPeer() {
    CloseClient();
    if (listen_ >= 0) close(listen_);
    unlink(path_.c_str());
}

bool RawPeer::Accept(int timeoutMs) {
    // One client at a time: the previous one is closed even if no new one arrives before the
    // time-out.
    CloseClient();
    struct pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    client_ = accept(listen_, nullptr, nullptr);
    return client_ >= 0;
}

bool RawPeer::Write(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed client into an error return, where SIGPIPE would end the test process.
        ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> RawPeer::ReadAvailable() {
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(client_, buf, sizeof(buf), MSG_DONTWAIT);
        // Ends on an empty queue, a closed peer or an error alike, so an empty result does not
        // tell them apart.
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

void RawPeer::CloseClient() {
    if (client_ >= 0) close(client_);
    // Resetting to -1 makes a second call harmless; the old number may by then belong to another
    // descriptor.
    client_ = -1;
}

// The header is the code and the payload length, both big-endian, and the length leaves out the 4
// header bytes: code 0x0102 with 98 bytes starts 01 02 00 62. Payloads should stay within 65535
// bytes, as only the low 16 bits of the length are sent.
std::vector<uint8_t> Frame(uint16_t code, const std::vector<uint8_t> &payload) {
    // Sized once and filled by index: GCC 12 warns falsely about inserting
    // into a vector built from an initializer list.
    std::vector<uint8_t> f(4 + payload.size());
    f[0] = static_cast<uint8_t>(code >> 8);
    f[1] = static_cast<uint8_t>(code);
    f[2] = static_cast<uint8_t>(payload.size() >> 8);
    f[3] = static_cast<uint8_t>(payload.size());
    if (!payload.empty()) memcpy(f.data() + 4, payload.data(), payload.size());
    return f;
}

std::vector<uint8_t> NoisePayload(uint32_t age) {
    std::vector<uint8_t> p(98, 0);
    p[4] = static_cast<uint8_t>(age >> 24);
    p[5] = static_cast<uint8_t>(age >> 16);
    p[6] = static_cast<uint8_t>(age >> 8);
    p[7] = static_cast<uint8_t>(age);
    // Fills 21 four-byte big-endian entries from offset 8, entry i holding (i + 1) * 256: byte 10
    // is 1 and byte 90 is 21. Bytes 92 to 97 stay zero.
    for (size_t i = 0; i < 21; ++i) p[8 + 4 * i + 2] = static_cast<uint8_t>(i + 1);
    return p;
}

}  // namespace hushtone_hardening
