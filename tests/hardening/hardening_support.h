// Shared pieces of the hardening tests: bounded waits, process resource
// probes, iteration scaling, a progress watchdog, a recording callback table
// that checks what it is handed, and a raw in-test daemon peer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/test_env.h"

namespace hushtone_hardening {

double SecondsSince(std::chrono::steady_clock::time_point start);

// A reader gives up on a stalled frame after the one-second frame time-out,
// and harkd_disconnect returns about as soon; on a busy machine either may
// run late. This bound only catches a reader or a disconnect that is stuck
// for good: it is far beyond any time-out, and no test asserts less.
constexpr int kStuckLimitMs = 20000;
// How long a test lets an outcome that may or may not come (either frames
// or a lost connection) settle before it moves on; nothing is asserted.
constexpr int kSettleMs = 3000;

// A simulator on `socketPath` answering `level`, logging nothing and
// keeping no frames (the tests count at the client).
HarkdSimConfig QuietSimConfig(const std::string &socketPath, int level);

// Polls until the condition holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = kStuckLimitMs);

// Connects with `table`, waiting out a reader that is still releasing a
// lost connection.
bool ConnectClient(const harkd_callbacks *table);
// harkd_disconnect, failing the test if it takes longer than kStuckLimitMs.
void TimedDisconnect();

// Seed of the random schedules: HUSHTONE_HOSTILE_SEED, or a fixed default.
uint32_t HostileSeed();

// Descriptors, threads and memory of this process.
struct Resources {
    int fds = 0;
    int threads = 0;
    long rssKb = 0;             // resident set, /proc/self/statm
    bool rssMeaningful = true;  // false under the sanitizers (quarantine, shadow)
    size_t heapBytes = 0;       // allocated bytes in use (0 where the allocator cannot say)
};
// Fails the test unless descriptors and threads are no more than they were
// and memory grew by no more than a generous slack.
void ExpectFlat(const Resources &before, const Resources &after, int cycles);
Resources Sample();
std::string Describe(const Resources &r);

// Iteration counts: base * scale, at least `minimum`. The scale comes from
// the environment (HUSHTONE_SOAK_SCALE, e.g. 10 for a long run) or else
// from the build (smaller under the sanitizers and emulation).
double SoakScale();
int Scaled(int base, int minimum = 1);

// Fails the process with a message when `progress` has not moved for
// `limitSeconds`: a deadlock would otherwise hang the test until ctest's
// time-out without saying where.
class Watchdog {
public:
    Watchdog(const std::atomic<uint64_t> *progress, int limitSeconds, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void Run();
    const std::atomic<uint64_t> *progress_;
    int limitSeconds_;
    std::string what_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The shared recording callback table (tests/support/callback_recorder.h):
// every slot counts its calls and checks its arguments. These tests only
// count, so FullTable() stops it keeping the calls themselves.
namespace recorder {
using namespace hushtone_recorder;  // Count, CountStatus, Total, BadCalls, Summary, Reset, slots
const harkd_callbacks *FullTable();
}  // namespace recorder

// A daemon of the test's own: listens in a private folder (the library's
// connects are redirected to it) and does with the accepted client whatever
// the test says, byte by byte.
class RawPeer {
public:
    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool Accept(int timeoutMs = 5000);
    bool Write(const std::vector<uint8_t> &bytes);
    // Reads whatever has arrived, without waiting.
    std::vector<uint8_t> ReadAvailable();
    void CloseClient();
    int clientFd() const { return client_; }
    const std::string &path() const { return path_; }

private:
    hushtone_test::TempDir dir_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;
};

std::vector<uint8_t> Frame(uint16_t code, const std::vector<uint8_t> &payload);
// A well-formed 98-byte noise estimate reply payload with status 0.
std::vector<uint8_t> NoisePayload(uint32_t age = 1);

}  // namespace hushtone_hardening
