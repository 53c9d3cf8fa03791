// Several users of the one connection, each with a callback table of its
// own: joining and leaving, replies reaching every table that has the slot,
// a lost connection and harkd_disconnect reaching every table once, and a
// table that leaves while one of its callbacks runs.
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

// The calls one user's table received. Each user is a type of its own, so
// that its functions, and so its table, are its own.
struct UserCalls {
    std::atomic<int> micTests{0};
    std::atomic<int> micStatus{99};
    std::atomic<int> noiseEstimates{0};
    std::atomic<int> modeTimes{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> disconnectTid{0};
    std::vector<uint32_t> values;  // of the latest noise or mode times call
    std::atomic<bool> scribble{false};  // overwrite the values handed over
    void Reset() {
        micTests.store(0);
        micStatus.store(99);
        noiseEstimates.store(0);
        modeTimes.store(0);
        disconnects.store(0);
        disconnectTid.store(0);
        values.clear();
        scribble.store(false);
    }
};

template <int N>
struct User {
    static UserCalls calls;
    static void MicTest(int status) {
        calls.micStatus.store(status);
        calls.micTests.fetch_add(1);
    }
    static void NoiseEstimate(int, uint32_t, uint16_t, uint32_t *values) {
        if (values != nullptr) {
            calls.values.assign(values, values + HARKD_NOISE_ESTIMATE_VALUE_COUNT);
            if (calls.scribble.load()) memset(values, 0, 4 * HARKD_NOISE_ESTIMATE_VALUE_COUNT);
        }
        calls.noiseEstimates.fetch_add(1);
    }
    static void ModeTimes(int, int count, uint32_t *times) {
        if (times != nullptr) {
            calls.values.assign(times, times + count);
            if (calls.scribble.load()) memset(times, 0xFF, 4 * static_cast<size_t>(count));
        }
        calls.modeTimes.fetch_add(1);
    }
    static void Disconnect() {
        calls.disconnectTid.store(CurrentTid());
        calls.disconnects.fetch_add(1);
    }
    // A table with the slots these tests look at; a static, so that it stays
    // valid for as long as it may be registered.
    static const harkd_callbacks *Table() {
        static harkd_callbacks table = [] {
            harkd_callbacks t = {};
            t.mic_test_cb = MicTest;
            t.noise_estimate_cb = NoiseEstimate;
            t.mode_times_cb = ModeTimes;
            t.disconnect_cb = Disconnect;
            return t;
        }();
        return &table;
    }
};
template <int N>
UserCalls User<N>::calls;

bool WaitUntil(const std::function<bool()> &condition) {
    return hushtone_test::WaitFor(condition, kWaitMs);
}

// A noise reply whose 21 values are 1, 2, ... 21.
Bytes NoiseReply() {
    Bytes p(HARKD_NOISE_ESTIMATE_REPLY_SIZE, 0);
    for (int i = 0; i < HARKD_NOISE_ESTIMATE_VALUE_COUNT; ++i) p[8 + 4 * i + 3] = static_cast<uint8_t>(i + 1);
    return p;
}

std::vector<uint32_t> OneToTwentyOne() {
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i <= HARKD_NOISE_ESTIMATE_VALUE_COUNT; ++i) v.push_back(i);
    return v;
}

class UsersTest : public ConnectedTest {
protected:
    void SetUp() override {
        User<1>::calls.Reset();
        User<2>::calls.Reset();
        User<3>::calls.Reset();
        ConnectedTest::SetUp();
    }
    // Every table here is a static: one that a failed check leaves
    // registered stays valid until the fixture's harkd_disconnect.

    // No second connection is waiting at the peer.
    bool OneConnection() {
        struct pollfd p = {peer_->listenFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
};

TEST_F(UsersTest, AnotherTableJoinsTheConnectionAndLeavesIt) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    EXPECT_TRUE(OneConnection()) << "the table made a connection of its own";
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), -EISCONN) << "twice";

    // A reply reaches every table that has its slot, once each.
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    ASSERT_TRUE(WaitUntil([] { return User<1>::calls.micTests.load() == 1; }));
    EXPECT_EQ(User<1>::calls.micStatus.load(), 0);

    ASSERT_EQ(harkd_disconnect_callbacks(User<1>::Table()), 0);
    EXPECT_EQ(User<1>::calls.disconnects.load(), 0) << "its own disconnect_cb is not called";
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 7}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 2));
    Barrier();
    EXPECT_EQ(User<1>::calls.micTests.load(), 1) << "a reply reached a table that left";
    EXPECT_EQ(CountSlot(kDisconnect), 0u) << "the others keep the connection";

    EXPECT_EQ(harkd_disconnect_callbacks(User<1>::Table()), -EINVAL) << "not registered";
    EXPECT_EQ(harkd_disconnect_callbacks(nullptr), -EINVAL);
    // The connection serves the table that stayed.
    ASSERT_EQ(harkd_mic_test(2), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 00 02");
}

TEST_F(UsersTest, ATableConnectedFirstIsJoinedByTheNext) {
    harkd_disconnect();
    peer_->CloseClient();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0);
    EXPECT_TRUE(OneConnection());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    ASSERT_TRUE(WaitUntil([] { return User<1>::calls.micTests.load() == 1; }));
    // The first user leaving leaves the connection to the second.
    ASSERT_EQ(harkd_disconnect_callbacks(User<1>::Table()), 0);
    ASSERT_EQ(harkd_dsp_version(), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 0b 00 00");
}

// The registry has eight places; the ninth table is refused with -16 and
// the eight keep their connection.
TEST_F(UsersTest, ANinthTableIsRefused) {
    const harkd_callbacks *tables[] = {User<1>::Table(), User<2>::Table(), User<3>::Table(),
                                       User<4>::Table(), User<5>::Table(), User<6>::Table(),
                                       User<7>::Table()};
    for (const harkd_callbacks *t : tables) ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, t), 0);
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<8>::Table()), -EBUSY);
    EXPECT_TRUE(OneConnection());
    ASSERT_EQ(harkd_disconnect_callbacks(User<7>::Table()), 0);
    EXPECT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<8>::Table()), 0) << "a place came free";
    for (const harkd_callbacks *t : tables) harkd_disconnect_callbacks(t);
    harkd_disconnect_callbacks(User<8>::Table());
    ASSERT_EQ(harkd_mic_test(1), 0) << "the fixture's table keeps the connection";
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 00 01");
}

// A request goes out when some registered table has the slot its reply
// comes back through.
TEST_F(UsersTest, ARequestNeedsSomeTableWithItsSlot) {
    harkd_disconnect();
    peer_->CloseClient();
    Connect(DisconnectOnlyTable());
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_EQ(harkd_mic_test(1), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 00 01");
    ASSERT_EQ(harkd_disconnect_callbacks(User<1>::Table()), 0);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
}

// A reply for a slot no registered table has is dropped without a word,
// as with one table; once a table with the slot joins, it is taken.
TEST_F(UsersTest, ASlotNoTableHasStaysUnused) {
    harkd_disconnect();
    peer_->CloseClient();
    Connect(DisconnectOnlyTable());
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    hushtone_test::ClearLogLines();
    ASSERT_TRUE(peer_->WriteFrame(0x8009, {0, 0}));             // dock state: nobody's slot
    ASSERT_TRUE(peer_->WriteFrame(0x800F, {0x00, 0x00, 0x01}));  // key value, short: nobody's
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));             // a barrier User<1> hears
    ASSERT_TRUE(WaitUntil([] { return User<1>::calls.micTests.load() == 1; }));
    EXPECT_EQ(hushtone_test::CountLogLinesWithPrefix("HARKD_LIB", "Expected"), 0u);
}

// Several tables with the values' slot: each gets the values as decoded,
// whatever an earlier one did with the buffer it was handed.
TEST_F(UsersTest, EveryTableGetsTheValuesAsDecoded) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<2>::Table()), 0);
    User<1>::calls.scribble.store(true);
    ASSERT_TRUE(peer_->WriteFrame(0x800A, NoiseReply()));
    ASSERT_TRUE(peer_->WriteFrame(0x800E, {0, 0, 0, 0, 0, 5, 0, 0, 0, 6}));
    ASSERT_TRUE(WaitForSlot(kModeTimes, 1));
    ASSERT_TRUE(WaitUntil([] { return User<2>::calls.modeTimes.load() == 1; }));
    EXPECT_EQ(User<2>::calls.noiseEstimates.load(), 1);
    EXPECT_EQ(User<2>::calls.values, (std::vector<uint32_t>{5, 6}));
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].values, OneToTwentyOne()) << "the fixture's table, first in the registry";
    EXPECT_EQ(events[1].values, (std::vector<uint32_t>{5, 6}));
}

TEST_F(UsersTest, ALostConnectionReachesEveryTableOnce) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<2>::Table()), 0);
    peer_->CloseClient();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    ASSERT_TRUE(WaitUntil([] {
        return User<1>::calls.disconnects.load() == 1 && User<2>::calls.disconnects.load() == 1;
    }));
    // Cleared once the reader is done with it: no table is left registered.
    EXPECT_TRUE(WaitUntil([] { return harkd_disconnect_callbacks(User<2>::Table()) == -EINVAL; }));
    EXPECT_EQ(harkd_disconnect_callbacks(User<1>::Table()), -EINVAL);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
    EXPECT_EQ(User<1>::calls.disconnects.load(), 1);
    EXPECT_EQ(User<2>::calls.disconnects.load(), 1);
}

// harkd_disconnect does not say whose connection it ends: with several
// tables it ends it for all, and tells each once, on the calling thread
// once the reader has stopped. With one table it tells nobody, as ever.
TEST_F(UsersTest, DisconnectWithSeveralTablesTellsEveryOne) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_EQ(harkd_disconnect(), 0);
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
    EXPECT_EQ(User<1>::calls.disconnects.load(), 1);
    EXPECT_EQ(User<1>::calls.disconnectTid.load(), CurrentTid());
    Bytes rest;
    EXPECT_TRUE(peer_->ReadToEnd(&rest)) << "the connection was not closed";
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);

    ResetEvents();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_EQ(harkd_disconnect(), 0);
    EXPECT_EQ(CountSlot(kDisconnect), 0u) << "a single table's own disconnect";
    EXPECT_EQ(User<1>::calls.disconnects.load(), 1);
}

// The last table to leave ends the connection as harkd_disconnect does:
// reader joined, socket closed, nobody called; the next connect makes a
// new connection.
TEST_F(UsersTest, TheLastTableToLeaveEndsTheConnection) {
    ASSERT_EQ(harkd_disconnect_callbacks(&table_), 0);
    Bytes rest;
    EXPECT_TRUE(peer_->ReadToEnd(&rest)) << "the connection was not closed";
    EXPECT_EQ(CountSlot(kDisconnect), 0u);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, User<1>::Table()), 0);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_EQ(harkd_mic_test(3), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 00 03");
    ASSERT_EQ(harkd_disconnect_callbacks(User<1>::Table()), 0);
}

// A table leaving while one of its callbacks runs: the leave returns only
// after the callback has, and no callback of it runs afterwards. From
// inside a callback the leave is refused.
std::atomic<bool> gInSlowCallback{false};
std::atomic<bool> gReleaseSlowCallback{false};
std::atomic<bool> gLeaveReturnedDuringCallback{false};
std::atomic<bool> gLeaveReturned{false};
std::atomic<int> gSlowCalls{0};
std::atomic<int> gLeaveFromCallback{1};

void SlowMicTest(int) {
    gSlowCalls.fetch_add(1);
    gInSlowCallback.store(true);
    for (int i = 0; i < kWaitMs && !gReleaseSlowCallback.load(); ++i) usleep(1000);
    gLeaveReturnedDuringCallback.store(gLeaveReturned.load());
}
void LeavingKeyValue(int, uint32_t, uint32_t);
const harkd_callbacks *SlowTable() {
    static harkd_callbacks t = [] {
        harkd_callbacks table = {};
        table.mic_test_cb = SlowMicTest;
        table.key_value_cb = LeavingKeyValue;
        table.disconnect_cb = [] {};
        return table;
    }();
    return &t;
}
void LeavingKeyValue(int, uint32_t, uint32_t) {
    gLeaveFromCallback.store(harkd_disconnect_callbacks(SlowTable()));
}

TEST_F(UsersTest, LeavingWaitsForItsCallbackUnderWay) {
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, SlowTable()), 0);
    ASSERT_TRUE(peer_->WriteFrame(0x800F, {}));
    ASSERT_TRUE(WaitUntil([] { return gLeaveFromCallback.load() != 1; }));
    EXPECT_EQ(gLeaveFromCallback.load(), -EISCONN) << "a leave from a callback";

    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitUntil([] { return gInSlowCallback.load(); }));
    std::atomic<int> leaverTid{0};
    std::thread leaver([&] {
        leaverTid.store(CurrentTid());
        EXPECT_EQ(harkd_disconnect_callbacks(SlowTable()), 0);
        gLeaveReturned.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return leaverTid.load() != 0; }));
    // The leave waits for the callback: asleep, not returned.
    EXPECT_TRUE(WaitUntilSleeping(leaverTid.load()));
    gReleaseSlowCallback.store(true);
    leaver.join();
    EXPECT_FALSE(gLeaveReturnedDuringCallback.load()) << "the leave returned inside the callback";
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 2));
    EXPECT_EQ(gSlowCalls.load(), 1) << "a callback of the table that left ran";
}

}  // namespace
}  // namespace harkd_test
