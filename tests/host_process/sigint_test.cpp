// SIGINT belongs to the host process. The client's handler is installed
// only where the host left SIGINT at its default; a host's own handler and
// SIG_IGN are kept across rings, daemon restarts and reconnects, and a
// SIGINT then does what the host set up and leaves the connection alone.
// Where the client's handler is installed, it has SA_RESTART: a host's
// read() that it interrupts goes on, and the SIGINT ends the connection as
// lost, as documented. Rings through the shipped library's record, against
// the daemon simulator; another table of the test's own hears of losses.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/harkd/thread_probe.h"
#include "tests/host_process/ring.h"
#include "tests/host_process/sim_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;

constexpr int kLevel = 27;

std::atomic<int> gHostSignals{0};
std::atomic<int> gHostSignalTid{0};
void HostHandler(int) {
    gHostSignalTid.store(CurrentThreadId());
    gHostSignals.fetch_add(1);
}

std::atomic<int> gLosses{0};
void TableLost() { gLosses.fetch_add(1); }
// A table of the test's own on the connection: it hears every loss.
harkd_callbacks gWatcher = [] {
    harkd_callbacks t = {};
    t.disconnect_cb = TableLost;
    return t;
}();

struct sigaction CurrentAction() {
    struct sigaction current;
    memset(&current, 0, sizeof(current));
    sigaction(SIGINT, nullptr, &current);
    return current;
}

bool IsLibraryThread(int tid) {
    for (const char *name : {"harkd-reader", "hushtone-link"}) {
        for (int id : ThreadIdsNamed(name)) {
            if (id == tid) return true;
        }
    }
    return false;
}

// A thread of the host blocked in read() on a pipe, SIGINT open.
class BlockedReader {
public:
    BlockedReader() {
        EXPECT_EQ(pipe(fds_), 0);
        thread_ = std::thread([this] {
            sigset_t intOnly;
            sigemptyset(&intOnly);
            sigaddset(&intOnly, SIGINT);
            pthread_sigmask(SIG_UNBLOCK, &intOnly, nullptr);
            tid_.store(CurrentThreadId());
            char byte = 0;
            const ssize_t n = read(fds_[0], &byte, 1);
            error_ = n < 0 ? errno : 0;
            result_ = n;
        });
        while (tid_.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(harkd_test::WaitUntilSleeping(tid_.load()));
    }
    ~BlockedReader() {
        if (thread_.joinable()) Finish();
        close(fds_[0]);
        close(fds_[1]);
    }
    pthread_t handle() { return thread_.native_handle(); }
    int tid() const { return tid_.load(); }
    // Writes the byte it waits for; what its read() returned, and errno.
    ssize_t Finish(int *error = nullptr) {
        EXPECT_EQ(write(fds_[1], "x", 1), 1);
        thread_.join();
        if (error != nullptr) *error = error_;
        return result_;
    }

private:
    int fds_[2] = {-1, -1};
    std::atomic<int> tid_{0};
    ssize_t result_ = -2;
    int error_ = 0;
    std::thread thread_;
};

class SigintTest : public SimFixture {
protected:
    SigintTest() : SimFixture(kLevel) {}
    void SetUp() override {
        saved_ = CurrentAction();
        gHostSignals.store(0);
        gLosses.store(0);
        SimFixture::SetUp();
        // Every case starts with no connection, so that its first ring
        // starts a reader under the disposition the case sets.
        harkd_disconnect();
    }
    void TearDown() override {
        SimFixture::TearDown();
        sigaction(SIGINT, &saved_, nullptr);
    }
    // A ring, and the watcher on its connection.
    void RingAndWatch() {
        EXPECT_EQ(PlayRing(&AELI), kLevel);
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &gWatcher), 0);
    }
    // The daemon restarting: the loss reaches the watcher, then a ring
    // connects again and the watcher joins.
    void RestartDaemon() {
        const int losses = gLosses.load();
        sim_.stop();
        ASSERT_TRUE(WaitFor([&] { return gLosses.load() == losses + 1; }));
        StartSim();
        RingAndWatch();
    }
    // A reconnect of the host's own: harkd_disconnect (every user told),
    // then a ring connects again.
    void Reconnect() {
        ASSERT_EQ(harkd_disconnect(), 0);
        RingAndWatch();
    }

    struct sigaction saved_;
};

TEST_F(SigintTest, AHostsHandlerIsKept) {
    struct sigaction host;
    memset(&host, 0, sizeof(host));
    host.sa_handler = HostHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &host, nullptr), 0);

    RingAndWatch();
    EXPECT_EQ(CurrentAction().sa_handler, &HostHandler);
    RestartDaemon();
    EXPECT_EQ(CurrentAction().sa_handler, &HostHandler);
    Reconnect();
    EXPECT_EQ(CurrentAction().sa_handler, &HostHandler);

    // A SIGINT runs the host's handler, on a thread of the host, and the
    // connection stays.
    const uint64_t connections = sim_.connectionCount();
    const int losses = gLosses.load();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitFor([] { return gHostSignals.load() == 1; }));
    EXPECT_FALSE(IsLibraryThread(gHostSignalTid.load())) << "the host's handler ran on the library's thread";
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), connections);
    EXPECT_EQ(gLosses.load(), losses);
}

TEST_F(SigintTest, AnIgnoredSigintStaysIgnored) {
    ASSERT_NE(signal(SIGINT, SIG_IGN), SIG_ERR);
    RingAndWatch();
    EXPECT_EQ(CurrentAction().sa_handler, SIG_IGN);
    RestartDaemon();
    EXPECT_EQ(CurrentAction().sa_handler, SIG_IGN);
    Reconnect();
    EXPECT_EQ(CurrentAction().sa_handler, SIG_IGN);

    // A host thread blocked in read() goes on reading through a SIGINT,
    // which neither interrupts it nor touches the connection.
    const uint64_t connections = sim_.connectionCount();
    const int losses = gLosses.load();
    BlockedReader reader;
    ASSERT_EQ(pthread_kill(reader.handle(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    int error = 0;
    EXPECT_EQ(reader.Finish(&error), 1) << strerror(error);
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), connections);
    EXPECT_EQ(gLosses.load(), losses);
}

// At the default, the client's handler is installed, with SA_RESTART: the
// host's read() that the SIGINT interrupts goes on, and the SIGINT ends the
// connection as lost (the next ring connects again).
TEST_F(SigintTest, AtTheDefaultTheClientsHandlerRestartsTheHostsCalls) {
    ASSERT_NE(signal(SIGINT, SIG_DFL), SIG_ERR);
    RingAndWatch();
    const struct sigaction installed = CurrentAction();
    EXPECT_NE(installed.sa_handler, SIG_DFL);
    EXPECT_NE(installed.sa_handler, SIG_IGN);
    EXPECT_NE(installed.sa_flags & SA_RESTART, 0) << "installed without SA_RESTART";
    RestartDaemon();
    EXPECT_EQ(CurrentAction().sa_handler, installed.sa_handler);

    const int losses = gLosses.load();
    BlockedReader reader;
    ASSERT_EQ(pthread_kill(reader.handle(), SIGINT), 0);
    int error = 0;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own handler takes the signal inside the read() (and
    // the kernel restarts it by the flags given), but runs the client's only
    // at the thread's next call into its runtime: once the read has its
    // byte.
    EXPECT_EQ(reader.Finish(&error), 1) << "read() ended: " << strerror(error);
    ASSERT_TRUE(WaitFor([&] { return gLosses.load() == losses + 1; }));
#else
    // The handler ran on that thread, inside its read(), when the loss is
    // reported; the read then goes on and gets its byte.
    ASSERT_TRUE(WaitFor([&] { return gLosses.load() == losses + 1; }));
    EXPECT_EQ(reader.Finish(&error), 1) << "read() ended: " << strerror(error);
#endif
    RingAndWatch();
}

}  // namespace
