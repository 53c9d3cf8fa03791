// Connecting, disconnecting, the reader thread and lost connections.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/testsupport/connect_redirect.h"
#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

using hushtone_test::CountLogLines;
using hushtone_test::CountOpenFds;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Retries a connect while the reader of a lost connection is still tearing
// it down (bounded).
int connect_when_free(const harkd_callbacks *table) {
    int r = -EISCONN;
    for (int i = 0; i < 2000 && r == -EISCONN; ++i) {
        r = harkd_connect_ver(HARKD_LIB_VERSION, table);
        if (r == -EISCONN) usleep(1000);
    }
    return r;
}

// Virtual size of the process: an exited thread that nobody joined or
// detached keeps its stack mapped, so it shows here (and not in the task
// list).
long vm_size_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

// Waits (bounded) until a count drops back to at most `limit`.
template <typename F>
int settle_to(F count, int limit) {
    int n = count();
    for (int i = 0; i < 500 && n > limit; ++i) {
        usleep(10000);
        n = count();
    }
    return n;
}

// The descriptors open in this process.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// Runs `call` on a helper thread; false if it has not returned within a
// generous bound, in which case `unblock` is run to let it finish.
template <typename Call, typename Unblock>
bool returns_within(int boundMs, Call call, Unblock unblock) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        call();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    bool ok;
    {
        std::unique_lock<std::mutex> g(m);
        ok = cv.wait_for(g, std::chrono::milliseconds(boundMs), [&] { return done; });
    }
    if (!ok) unblock();
    t.join();
    return ok;
}

// Version and table checks ------------------------------------------------------

struct VersionCase {
    int version;
    const char *log;
};

const VersionCase kVersions[] = {
    {1, "Library version (2) does not match client version (1)."},
    {3, "Library version (2) does not match client version (3)."},
    {0, "Library version (2) does not match client version (0)."},
    {-2, "Library version (2) does not match client version (-2)."},
};

TEST(ConnectErrors, WrongVersionIsRefusedAndLogged) {
    harkd_callbacks table = FullTable();
    for (const VersionCase &c : kVersions) {
        hushtone_test::ClearLogLines();
        EXPECT_EQ(harkd_connect_ver(c.version, &table), -ECONNREFUSED);
        EXPECT_EQ(harkd_connect_ver(c.version, nullptr), -ECONNREFUSED);
        EXPECT_EQ(CountLogLines("HARKD_LIB", c.log, 6), 2u) << c.log;
    }
}

TEST(ConnectErrors, BadTablesAreRefused) {
    Peer peer;
    harkd_callbacks noDisconnect = TableWithout(kDisconnect);
    harkd_callbacks empty;
    memset(&empty, 0, sizeof(empty));
    const harkd_callbacks *bad[] = {nullptr, &noDisconnect, &empty};
    uint64_t connects = connect_redirect_count();
    for (const harkd_callbacks *t : bad) EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, t), -EINVAL);
    EXPECT_EQ(connect_redirect_count(), connects);  // no connection attempted
    EXPECT_EQ(harkd_get_noise_estimate(1), -EINVAL);
}

TEST(ConnectErrors, NoDaemonGivesMinusOneAndLeavesNoDescriptor) {
    Peer peer;
    peer.StopListening();
    harkd_callbacks table = FullTable();
    int fds = CountOpenFds();
    for (int i = 0; i < 20; ++i) {
        errno = 0;
        EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), -1);
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    harkd_disconnect();  // nothing to do
    EXPECT_EQ(CountOpenFds(), fds);
}

// A daemon that listens but no longer accepts: its backlog is full. The
// connect gives up (after the send time-out) like a failed connect, and
// leaves nothing open.
TEST(ConnectErrors, FullBacklogFailsLikeAFailedConnect) {
    Peer peer(0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", peer.path().c_str());
        int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        int err = errno;
        if (rc != 0) {
            close(fd);
            ASSERT_EQ(err, EAGAIN) << strerror(err);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    harkd_callbacks table = FullTable();
    int fds = CountOpenFds();
    int result = 0;
    int err = 0;
    // Accepting the queued connections lets a connect that waits without a
    // bound finish, so that the failure is reported rather than hanging.
    bool returned = returns_within(
        20000,
        [&] {
            errno = 0;
            result = harkd_connect_ver(HARKD_LIB_VERSION, &table);
            err = errno;
        },
        [&] {
            while (peer.Accept(100)) {
            }
        });
    ASSERT_TRUE(returned) << "connect kept waiting for a daemon that does not accept";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EAGAIN) << strerror(err);
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);

    // Once the daemon accepts again, so does the client.
    for (int fd : fillers) close(fd);
    while (peer.Accept(0)) {
    }
    peer.CloseClient();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
    EXPECT_TRUE(WaitForSlot(kMicTest, 1));
    harkd_disconnect();
}

// The connection is never inherited by a program the process starts.
TEST(ConnectErrors, SocketIsCloseOnExec) {
    Peer peer;
    harkd_callbacks table = FullTable();
    std::set<int> before = open_fds();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    std::set<int> after = open_fds();
    std::vector<int> added;
    for (int fd : after) {
        if (before.count(fd) == 0) added.push_back(fd);
    }
    ASSERT_EQ(added.size(), 1u);
    int flags = fcntl(added[0], F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    harkd_disconnect();
    ASSERT_TRUE(peer.Accept());
}

TEST(ConnectErrors, AddressIsDaemonPathWithLength23) {
    Peer peer;
    harkd_callbacks table = FullTable();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    uint8_t addr[sizeof(struct sockaddr_un)];
    ASSERT_EQ(connect_redirect_last_address(addr, sizeof(addr)), 23u);
    sa_family_t family;
    memcpy(&family, addr, sizeof(family));
    EXPECT_EQ(family, AF_UNIX);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(addr) + 2, 21), "/dev/socket/harkdsock");
    harkd_disconnect();
}

// Threads of the process connecting at the same moment make exactly one
// connection with one reader: one of them gets 0, the others -106, and no
// socket or thread is left over.
TEST(ConcurrentConnects, MakeExactlyOneConnection) {
    const int kThreads = 6;
    harkd_callbacks table = FullTable();
    Peer peer;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ResetEvents();
        const int fds = CountOpenFds();
        const std::set<int> threads = ThreadIds();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int> results(kThreads, 99);
        std::vector<std::thread> connectors;
        for (int t = 0; t < kThreads; ++t) {
            connectors.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                results[t] = harkd_connect_ver(HARKD_LIB_VERSION, &table);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true);
        for (std::thread &t : connectors) t.join();
        int winners = 0;
        for (int r : results) {
            EXPECT_TRUE(r == 0 || r == -EISCONN) << r;
            winners += r == 0;
        }
        ASSERT_EQ(winners, 1);
        EXPECT_EQ(CountOpenFds(), fds + 1);
        EXPECT_TRUE(WaitForNewThreads(threads, 1)) << "not exactly one reader";
        ASSERT_TRUE(peer.Accept());
        Bytes more;
        ASSERT_FALSE(peer.ReadExact(1, &more, 0));  // nothing written
        struct pollfd p = {peer.listenFd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a second connection is waiting";
        ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
        ASSERT_TRUE(WaitForSlot(kMicTest, 1));
        harkd_disconnect();
        peer.CloseClient();
        EXPECT_TRUE(WaitForNewThreads(threads, 0)) << "a reader left behind";
        EXPECT_EQ(CountOpenFds(), fds);
    }
}

// With a connection ---------------------------------------------------------------

using ConnectionTest = ConnectedTest;

// The table already registered connecting again is refused, and the
// connection stays as it is; the argument checks come first.
TEST_F(ConnectionTest, SameTableAgainIsRefusedAndTheConnectionStays) {
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), -EISCONN);
    hushtone_test::ClearLogLines();
    EXPECT_EQ(harkd_connect_ver(1, &table_), -ECONNREFUSED);
    EXPECT_EQ(CountLogLines("HARKD_LIB", "Library version (2) does not match client version (1).", 6),
              1u);
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, nullptr), -EINVAL);
    ASSERT_EQ(harkd_mic_test(300), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 01 2c");
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    struct pollfd p = {peer_->listenFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a second connection is waiting";
}

TEST_F(ConnectionTest, DaemonClosingCallsDisconnectOnceAndAllowsReconnect) {
    for (int round = 0; round < 3; ++round) {
        ResetEvents();
        peer_->CloseClient();
        ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
        // The table is cleared just after disconnect_cb returns.
        int r = 0;
        for (int i = 0; i < 2000 && (r = harkd_get_noise_estimate(1)) != -EINVAL; ++i) usleep(1000);
        EXPECT_EQ(r, -EINVAL);
        ASSERT_EQ(connect_when_free(&table_), 0);
        ASSERT_TRUE(peer_->Accept());
        ASSERT_EQ(harkd_get_noise_estimate(1), 0);
        EXPECT_EQ(Hex(ReadRawFrame()), "00 0a 00 02 00 01");
        Barrier();
        EXPECT_EQ(CountSlot(kDisconnect), 1u);
    }
}

// disconnect_cb runs while the lost connection is still registered; a
// caller that reconnects the moment it hears of the loss must not be refused
// with -106 for the few steps the reader still needs to clear it.
TEST_F(ConnectionTest, ReconnectRightAfterDisconnectCallbackSucceeds) {
    for (int round = 0; round < 50; ++round) {
        ResetEvents();
        peer_->CloseClient();
        ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0) << "round " << round;
        ASSERT_TRUE(peer_->Accept());
    }
    ASSERT_EQ(harkd_get_noise_estimate(1), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 0a 00 02 00 01");
}

// Callbacks run while their connection is still registered: a connect from
// inside any of them, disconnect_cb included, is refused with -106, and
// disconnect_cb still sees its own table.
std::atomic<int> gConnectFromMicTest{1};
std::atomic<int> gConnectFromDisconnect{1};
std::atomic<int> gRequestFromDisconnect{1};
const harkd_callbacks *gReentrantTable = nullptr;

void reentrant_mic_test(int) {
    gConnectFromMicTest.store(harkd_connect_ver(HARKD_LIB_VERSION, gReentrantTable));
}

void reentrant_disconnect() {
    gConnectFromDisconnect.store(harkd_connect_ver(HARKD_LIB_VERSION, gReentrantTable));
    // The table is still registered: the request reaches the dead socket.
    gRequestFromDisconnect.store(harkd_mic_test(1));
    harkd_test::FullTable().disconnect_cb();  // recorded, so the test can wait
}

TEST_F(ConnectionTest, ConnectFromInsideCallbacksIsRefused) {
    harkd_disconnect();
    harkd_callbacks table = FullTable();
    table.mic_test_cb = reentrant_mic_test;
    table.disconnect_cb = reentrant_disconnect;
    gReentrantTable = &table_;
    Connect(table);
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    Barrier();
    EXPECT_EQ(gConnectFromMicTest.load(), -EISCONN);
    peer_->CloseClient();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    EXPECT_EQ(gConnectFromDisconnect.load(), -EISCONN);
    EXPECT_EQ(gRequestFromDisconnect.load(), -EIO);
    table_ = FullTable();
    ASSERT_EQ(connect_when_free(&table_), 0);
    ASSERT_TRUE(peer_->Accept());
}

// A connect from inside disconnect_cb while another thread's connect already
// waits for that very loss to be cleared: the callback's connect is refused
// at once, and the other one then succeeds.
std::atomic<bool> gInLossCallback{false};
std::atomic<bool> gMainConnecting{false};
std::atomic<int> gMainTid{0};
std::atomic<int> gConnectWhileContended{1};

void contended_disconnect() {
    gInLossCallback.store(true);
    for (int i = 0; i < 5000 && !gMainConnecting.load(); ++i) usleep(1000);
    WaitUntilSleeping(gMainTid.load());  // inside its connect by now
    gConnectWhileContended.store(harkd_connect_ver(HARKD_LIB_VERSION, gReentrantTable));
    harkd_test::FullTable().disconnect_cb();
}

TEST_F(ConnectionTest, ConnectFromDisconnectCallbackWhileAnotherConnectWaits) {
    harkd_disconnect();
    harkd_callbacks table = FullTable();
    table.disconnect_cb = contended_disconnect;
    Connect(table);
    gReentrantTable = &table_;
    gMainTid.store(CurrentTid());
    peer_->CloseClient();
    for (int i = 0; i < 5000 && !gInLossCallback.load(); ++i) usleep(1000);
    ASSERT_TRUE(gInLossCallback.load());
    gMainConnecting.store(true);
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0);
    EXPECT_EQ(gConnectWhileContended.load(), -EISCONN);
    ASSERT_TRUE(peer_->Accept());
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
}

// A signal other than SIGINT whose handler runs on the reader thread
// interrupts its wait; the reader must wait again, not end. The signals are
// sent to the reader itself: one sent to the process may be taken by any
// thread that does not block it, an ending one of an earlier connection
// included (where ThreadSanitizer's runtime drops it).
std::atomic<int> gOtherSignals{0};
void count_other_signal(int) { gOtherSignals.fetch_add(1); }

// Installs count_other_signal for SIGUSR2, without SA_RESTART so that the
// reader's waits are interrupted; restores the old action at the end.
class OtherSignalHandler {
public:
    OtherSignalHandler() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = count_other_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        installed_ = sigaction(SIGUSR2, &sa, &saved_) == 0;
    }
    ~OtherSignalHandler() {
        if (installed_) sigaction(SIGUSR2, &saved_, nullptr);
    }
    bool installed() const { return installed_; }

private:
    struct sigaction saved_;
    bool installed_ = false;
};

// Sends SIGUSR2 to the thread once it waits, and waits until the handler
// has run.
void signal_while_waiting(const ReaderThread &reader) {
    ASSERT_TRUE(WaitUntilSleeping(reader.tid));
    int before = gOtherSignals.load();
    ASSERT_EQ(pthread_kill(reader.handle, SIGUSR2), 0);
    for (int t = 0; t < 5000 && gOtherSignals.load() == before; ++t) usleep(1000);
    ASSERT_GT(gOtherSignals.load(), before);
}

TEST_F(ConnectionTest, OtherSignalsDoNotEndTheReader) {
    OtherSignalHandler handler;
    ASSERT_TRUE(handler.installed());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));  // names the reader
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    const ReaderThread reader = LastCallbackThread();
    for (int i = 0; i < 5; ++i) {
        signal_while_waiting(reader);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
        EXPECT_TRUE(WaitForSlot(kMicTest, static_cast<size_t>(i) + 2));
    }
    EXPECT_EQ(CountSlot(kDisconnect), 0u);
}

// Bytes the client has not yet read of what the peer wrote.
int unread_by_client(int peerFd) {
    int n = -1;
    return ioctl(peerFd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Other signals while the reader waits for the rest of a frame: it reads on,
// and the frame arrives whole. A frame is only ever ended by its one-second
// time-out, so a loss that comes sooner is the fault; one that comes later
// is a machine too busy for the frame's time, and the round is tried again.
TEST_F(ConnectionTest, OtherSignalsDuringAFrameDoNotCutIt) {
    OtherSignalHandler handler;
    ASSERT_TRUE(handler.installed());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));  // names the reader
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    Bytes frame = Frame(0x800F, {0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0});
    const Bytes head(frame.begin(), frame.begin() + 7);
    const Bytes rest(frame.begin() + 7, frame.end());
    bool delivered = false;
    for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
        SCOPED_TRACE(attempt);
        ResetEvents();
        const ReaderThread reader = LastCallbackThread();
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(peer_->Write(head));
        // The reader has taken what there is and waits for the rest.
        for (int t = 0; t < 5000 && unread_by_client(peer_->clientFd()) > 0; ++t) usleep(1000);
        for (int i = 0; i < 3; ++i) {
            signal_while_waiting(reader);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(peer_->Write(rest));
        ASSERT_TRUE(WaitForEvents(1));
        const Event e = Events()[0];
        if (e.slot == kKeyValue) {
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(e.first, 0x12345678u);
            EXPECT_EQ(e.second, 0x9abcdef0u);
            delivered = true;
            break;
        }
        ASSERT_EQ(e.slot, kDisconnect) << SlotName(e.slot);
        ASSERT_GE(seconds_since(start), 0.99) << "frame cut before its time-out";
        ResetEvents();
        ASSERT_EQ(connect_when_free(&table_), 0);
        ASSERT_TRUE(peer_->Accept());
        ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));  // names the new reader
        ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    }
    EXPECT_TRUE(delivered);
}

TEST_F(ConnectionTest, DisconnectTwiceIsHarmless) {
    int fds = CountOpenFds();
    harkd_disconnect();
    EXPECT_EQ(CountOpenFds(), fds - 1);
    harkd_disconnect();
    EXPECT_EQ(CountOpenFds(), fds - 1);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    Bytes rest;
    EXPECT_FALSE(peer_->ReadExact(1, &rest));  // the client closed its end
    EXPECT_EQ(CountSlot(kDisconnect), 0u);
}

// Frames cut short, or a peer that stalls, end the connection as a lost one
// within about the receive time-out, and never reach the dispatcher.
struct CutCase {
    const char *name;
    Bytes bytes;
    bool thenClose;
};

const CutCase kCuts[] = {
    {"header_1_byte_stall", {0x80}, false},
    {"header_3_bytes_stall", {0x80, 0x04, 0x00}, false},
    {"header_2_bytes_close", {0x80, 0x04}, true},
    {"payload_missing_stall", {0x80, 0x04, 0x00, 0x02}, false},
    {"payload_short_stall", {0x80, 0x0a, 0x00, 0x62, 0x00, 0x00, 0x00}, false},
    {"payload_short_close", {0x80, 0x0f, 0x00, 0x0a, 0x00, 0x00, 0x01}, true},
    {"largest_payload_short", {0x80, 0x0b, 0xff, 0xff, 0x00, 0x00, 0x41}, false},
};

class CutFrameTest : public ConnectedTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutFrameTest, EndsAsLostConnection) {
    const CutCase &c = GetParam();
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(peer_->Write(c.bytes));
    if (c.thenClose) peer_->CloseClient();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1, 10000));
    double elapsed = seconds_since(start);
    EXPECT_LT(elapsed, 10.0);
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 1u) << SlotName(events[0].slot);
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
    ASSERT_EQ(connect_when_free(&table_), 0);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, CutFrameTest, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase> &i) {
                             return std::string(i.param.name);
                         });

// harkd_disconnect while the reader waits inside a cut frame: the reader
// just ends, without reporting a lost connection.
TEST_F(ConnectionTest, DisconnectDuringCutFrameCallsNoDisconnectCallback) {
    ASSERT_TRUE(peer_->Write({0x80, 0x0a, 0x00, 0x62, 0x00}));
    usleep(20000);  // let the reader enter its payload read (either way is fine)
    harkd_disconnect();  // joins the reader: every callback has run
    EXPECT_EQ(CountSlot(kDisconnect), 0u);
}

// Runs harkd_disconnect on a helper thread and reports whether it returned
// within a generous bound; the peer unblocks a stuck reader afterwards.
bool disconnect_returns(Peer *peer, int boundMs) {
    return returns_within(boundMs, [] { harkd_disconnect(); }, [peer] { peer->CloseClient(); });
}

// A stop request that lands just as the reader starts to wait (right after
// connecting, or right after a frame) still stops it: nothing else will
// ever arrive on this idle connection.
TEST(Disconnect, ReturnsPromptlyOnIdleConnection) {
    harkd_callbacks table = FullTable();
    for (int i = 0; i < 100; ++i) {
        ResetEvents();
        Peer peer;
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
        ASSERT_TRUE(peer.Accept());
        if (i % 2 == 1) {
            ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
            ASSERT_TRUE(WaitForSlot(kMicTest, 1));
        }
        ASSERT_TRUE(disconnect_returns(&peer, 5000)) << "round " << i;
        EXPECT_EQ(CountSlot(kDisconnect), 0u);
    }
}

TEST(Disconnect, ReleasesThreadAndDescriptor) {
    harkd_callbacks table = FullTable();
    Peer peer;
    int fds = CountOpenFds();
    const std::set<int> threads = ThreadIds();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
        harkd_disconnect();
        ASSERT_TRUE(peer.Accept());  // keeps the backlog free
    }
    peer.CloseClient();
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_TRUE(WaitForNewThreads(threads, 0)) << "readers left behind";
}

// Many connections lost to the daemon leave no reader threads or
// descriptors behind.
TEST(LostConnections, LeaveNoThreadsOrDescriptors) {
    harkd_callbacks table = FullTable();
    Peer peer;
    // One full round first, so that lazily created process resources are in
    // place before the counts are taken.
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    ASSERT_TRUE(peer.Accept());
    peer.CloseClient();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    ASSERT_EQ(connect_when_free(&table), 0);
    harkd_disconnect();
    ASSERT_TRUE(peer.Accept());
    peer.CloseClient();
    ResetEvents();
    int fds = CountOpenFds();
    const std::set<int> threads = ThreadIds();
    long vmBefore = vm_size_kb();

    const int kRounds = 250;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(connect_when_free(&table), 0) << "round " << i;
        ASSERT_TRUE(peer.Accept());
        if (i % 3 == 1) {
            ASSERT_TRUE(peer.Write({0x80, 0x04}));  // cut header
        }
        peer.CloseClient();
        ASSERT_TRUE(WaitForSlot(kDisconnect, static_cast<size_t>(i + 1)));
    }
    ASSERT_EQ(connect_when_free(&table), 0);
    harkd_disconnect();
    EXPECT_EQ(CountSlot(kDisconnect), static_cast<size_t>(kRounds));
    // Readers of lost connections end on their own, a moment after their
    // disconnect_cb.
    EXPECT_TRUE(WaitForNewThreads(threads, 0)) << "readers left behind";
    EXPECT_EQ(settle_to(CountOpenFds, fds), fds);
    // 250 leaked stacks would be gigabytes; a few cached ones are not.
    EXPECT_LT(vm_size_kb() - vmBefore, 128L * 1024) << "reader stacks left behind";
}

// A SIGINT that reaches the process while no reader runs is stale by the
// time of the next connect: it is cleared before the new reader starts, so
// the new connection stays up and delivers its replies.
TEST(StopSignal, StaleStopDoesNotEndTheNextConnection) {
    harkd_callbacks table = FullTable();
    Peer peer;
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);  // installs the handler
    harkd_disconnect();
    ASSERT_TRUE(peer.Accept());
    ResetEvents();
    ASSERT_EQ(raise(SIGINT), 0);  // handled, does not end the process
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    EXPECT_EQ(harkd_mic_test(1), 0) << "still connected";
    harkd_disconnect();
    EXPECT_EQ(CountSlot(kDisconnect), 0u);
}

// A SIGINT while connected that harkd_disconnect did not send, handled on
// whichever thread: sent to the process (the main thread, which does not
// block it, takes it: the reader must notice the flag without traffic), or
// to the reader itself. Either ends the reader as a lost connection.
struct SigintCase {
    const char *name;
    bool toReader;
};

const SigintCase kSigints[] = {
    {"to_the_process", false},
    {"to_the_reader", true},
};

class SigintTest : public ConnectedTest, public ::testing::WithParamInterface<SigintCase> {};

TEST_P(SigintTest, EndsTheReaderAsLostConnection) {
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));  // names the reader
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    const ReaderThread reader = LastCallbackThread();
    ResetEvents();
    std::thread sender([&] {
        if (GetParam().toReader) {
            pthread_kill(reader.handle, SIGINT);
        } else {
            kill(getpid(), SIGINT);
        }
    });
    sender.join();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1, 10000));
    Bytes rest;
    EXPECT_TRUE(peer_->ReadToEnd(&rest));  // closed by the client
    // The table is cleared just after the socket is closed.
    int r = 0;
    for (int i = 0; i < 2000 && (r = harkd_mic_test(1)) != -EINVAL; ++i) usleep(1000);
    EXPECT_EQ(r, -EINVAL);
    ASSERT_EQ(connect_when_free(&table_), 0);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, SigintTest, ::testing::ValuesIn(kSigints),
                         [](const ::testing::TestParamInfo<SigintCase> &i) {
                             return std::string(i.param.name);
                         });

// A socket numbered above 1023 is waited on like any other.
TEST(HighDescriptor, SocketAbove1023Works) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t kNeeded = 1100;
    if (lim.rlim_cur < kNeeded) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kNeeded) {
            GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
        }
        struct rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kNeeded : lim.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    harkd_callbacks table = FullTable();
    Peer peer;
    ResetEvents();
    // Fill every free descriptor below 1030 so the client's socket lands above.
    std::vector<int> fillers;
    int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    for (int fd = 0; fd < 1030; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            ASSERT_EQ(dup2(base, fd), fd);
            fillers.push_back(fd);
        }
    }
    int before = CountOpenFds();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    EXPECT_EQ(CountOpenFds(), before + 1);
    ASSERT_TRUE(peer.Accept());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
        ASSERT_TRUE(WaitForSlot(kMicTest, static_cast<size_t>(i + 1)));
        ASSERT_EQ(harkd_mic_test(5), 0);
        uint16_t code = 0;
        Bytes payload;
        ASSERT_TRUE(peer.ReadFrame(&code, &payload));
        EXPECT_EQ(code, 0x0004);
    }
    EXPECT_TRUE(disconnect_returns(&peer, 5000));
    // A lost connection is noticed there too.
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    ASSERT_TRUE(peer.Accept());
    peer.CloseClient();
    EXPECT_TRUE(WaitForSlot(kDisconnect, 1));
    ASSERT_EQ(connect_when_free(&table), 0);
    harkd_disconnect();
    for (int fd : fillers) close(fd);
    close(base);
}

// harkd_disconnect from inside a callback is refused with -106 and changes
// nothing, also while another thread is disconnecting and waiting for that
// very callback to return (which would otherwise never happen): the
// notification's callback waits until the other thread sleeps inside its
// disconnect before it tries its own.
std::atomic<int> gCallbackDisconnectResult{1};
std::atomic<int> gDisconnectingTid{0};
std::atomic<bool> gInCallback{false};

void disconnect_from_callback() {
    gInCallback.store(true);
    if (hushtone_test::WaitFor([] { return gDisconnectingTid.load() != 0; }, 200)) {
        WaitUntilSleeping(gDisconnectingTid.load());
    }
    gCallbackDisconnectResult.store(harkd_disconnect());
}

void ignore_loss() {}
void ignore_status(int) {}

TEST(CallbackDisconnect, IsRefusedAloneAndBesideAnotherThreadsDisconnect) {
    harkd_callbacks table = {};
    table.notify_cb = disconnect_from_callback;
    table.disconnect_cb = ignore_loss;
    table.mic_test_cb = ignore_status;
    Peer peer;
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside another disconnect" : "alone");
        gCallbackDisconnectResult.store(1);
        gInCallback.store(false);
        gDisconnectingTid.store(0);
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.WriteFrame(0x0001, {0, 1}));
        ASSERT_TRUE(hushtone_test::WaitFor([] { return gInCallback.load(); }));
        if (beside) {
            std::atomic<int> result{1};
            std::thread other([&] {
                gDisconnectingTid.store(CurrentTid());
                result.store(harkd_disconnect());  // returns once the callback has
            });
            other.join();
            EXPECT_EQ(result.load(), 0);
            EXPECT_EQ(gCallbackDisconnectResult.load(), -EISCONN);
            continue;
        }
        ASSERT_TRUE(hushtone_test::WaitFor([] { return gCallbackDisconnectResult.load() != 1; }));
        EXPECT_EQ(gCallbackDisconnectResult.load(), -EISCONN);
        EXPECT_EQ(harkd_mic_test(1), 0) << "still connected";
        Bytes request;
        EXPECT_TRUE(peer.ReadExact(6, &request));
        EXPECT_EQ(Hex(request), "00 04 00 02 00 01");
        EXPECT_EQ(harkd_disconnect(), 0);
    }
}

}  // namespace
}  // namespace harkd_test
