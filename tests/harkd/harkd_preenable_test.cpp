// The pre-enable exchange of the three control requests.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

const char kPreEnable[] = "00 08 00 04 00 1e 84 80";

struct ControlCase {
    const char *name;
    std::function<int(uint16_t)> call;
    uint16_t value;
    int slot;
    uint16_t code;
    const char *request;  // written once the pre-enable reply arrives
};

const ControlCase kControls[] = {
    {"event_log_5", harkd_event_log_ctrl, 5, kEventLogCtrl, 0x0006, "00 06 00 02 00 01"},
    {"event_log_65535", harkd_event_log_ctrl, 0xFFFF, kEventLogCtrl, 0x0006, "00 06 00 02 00 01"},
    {"audio_log_258", harkd_audio_log_ctrl, 258, kAudioLogCtrl, 0x0007, "00 07 00 02 01 02"},
    {"audio_log_1", harkd_audio_log_ctrl, 1, kAudioLogCtrl, 0x0007, "00 07 00 02 00 01"},
    {"audio_buf_1", harkd_audio_buf_ctrl, 1, kAudioBufCtrl, 0x4001, "40 01 00 02 00 01"},
    {"audio_buf_40000", harkd_audio_buf_ctrl, 40000, kAudioBufCtrl, 0x4001, "40 01 00 02 9c 40"},
};

class PreEnableTest : public ConnectedTest, public ::testing::WithParamInterface<ControlCase> {
protected:
    std::vector<Event> OthersThanBarrier() {
        std::vector<Event> out;
        for (const Event &e : Events()) {
            if (e.slot != kKeyValue) out.push_back(e);
        }
        return out;
    }
    // Every enabling call is refused while an exchange waits.
    void ExpectAllEnablingBusy() {
        EXPECT_EQ(harkd_event_log_ctrl(1), -EBUSY);
        EXPECT_EQ(harkd_audio_log_ctrl(7), -EBUSY);
        EXPECT_EQ(harkd_audio_buf_ctrl(9), -EBUSY);
    }
};

TEST_P(PreEnableTest, AcceptedExchangeSendsWaitingRequest) {
    const ControlCase &c = GetParam();
    ASSERT_EQ(c.call(c.value), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ExpectAllEnablingBusy();
    ExpectNothingWritten();

    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    EXPECT_EQ(Hex(ReadRawFrame()), c.request);
    Barrier();
    EXPECT_EQ(OthersThanBarrier().size(), 0u);  // no slot for the pre-enable reply

    // The record is cleared: a new exchange may start (and is then failed).
    ASSERT_TRUE(peer_->WriteFrame(static_cast<uint16_t>(c.code | 0x8000), {0x00, 0x00}));
    ASSERT_TRUE(WaitForSlot(c.slot, 1));
    EXPECT_EQ(OthersThanBarrier()[0].status, 0);
    ASSERT_EQ(c.call(c.value), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x01}));
    ASSERT_TRUE(WaitForSlot(c.slot, 2));
}

TEST_P(PreEnableTest, RefusedExchangeReportsEioAndSendsNothing) {
    const ControlCase &c = GetParam();
    for (const Bytes &reply : {Bytes{0x00, 0x05}, Bytes{}, Bytes{0x00}}) {
        ResetEvents();
        ASSERT_EQ(c.call(c.value), 0);
        EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
        ASSERT_TRUE(peer_->WriteFrame(0x8008, reply));
        ASSERT_TRUE(WaitForSlot(c.slot, 1));
        std::vector<Event> events = OthersThanBarrier();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, -EIO);
        ExpectNothingWritten();
    }
}

TEST_P(PreEnableTest, DisablingGoesOutAtOnceEvenWhileWaiting) {
    const ControlCase &c = GetParam();
    ASSERT_EQ(c.call(c.value), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_EQ(c.call(0), 0);
    Bytes off{static_cast<uint8_t>(c.code >> 8), static_cast<uint8_t>(c.code), 0x00, 0x02, 0, 0};
    EXPECT_EQ(Hex(ReadRawFrame()), Hex(off));
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    EXPECT_EQ(Hex(ReadRawFrame()), c.request);
}

// The pre-enable request cannot be written: the record is withdrawn, so the
// next call fails on its write again rather than with -16.
TEST_P(PreEnableTest, FailedPreEnableWriteWithdrawsRecord) {
    const ControlCase &c = GetParam();
    ASSERT_EQ(shutdown(peer_->clientFd(), SHUT_RD), 0);
    EXPECT_EQ(c.call(c.value), -EIO);
    EXPECT_EQ(harkd_event_log_ctrl(1), -EIO);
    EXPECT_EQ(harkd_audio_log_ctrl(1), -EIO);
    EXPECT_EQ(harkd_audio_buf_ctrl(1), -EIO);
    Barrier();
    EXPECT_EQ(OthersThanBarrier().size(), 0u);
}

// The pre-enable reply arrives but the waiting request cannot be written.
TEST_P(PreEnableTest, AcceptedButUnwritableRequestReportsEio) {
    const ControlCase &c = GetParam();
    ASSERT_EQ(c.call(c.value), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_EQ(shutdown(peer_->clientFd(), SHUT_RD), 0);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    ASSERT_TRUE(WaitForSlot(c.slot, 1));
    EXPECT_EQ(OthersThanBarrier()[0].status, -EIO);
    // Cleared: the next enabling call gets as far as its (failing) write.
    EXPECT_EQ(c.call(c.value), -EIO);
}

// Once the waiting request has reached the daemon the record is free: an
// enabling call made the moment that frame is seen is accepted.
TEST_P(PreEnableTest, RecordIsFreeOnceWaitingRequestIsWritten) {
    const ControlCase &c = GetParam();
    ASSERT_EQ(c.call(c.value), 0);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Hex(ReadRawFrame()), kPreEnable);
        ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
        ASSERT_EQ(Hex(ReadRawFrame()), c.request);
        ASSERT_EQ(c.call(c.value), 0);
    }
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    // The last exchange fails, which frees the record for the next test.
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x01}));
    ASSERT_TRUE(WaitForSlot(c.slot, 1));
}

INSTANTIATE_TEST_SUITE_P(All, PreEnableTest, ::testing::ValuesIn(kControls),
                         [](const ::testing::TestParamInfo<ControlCase> &i) {
                             return std::string(i.param.name);
                         });

using PreEnableRecordTest = ConnectedTest;

TEST_F(PreEnableRecordTest, ReplyWithNothingWaitingIsDropped) {
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    ASSERT_TRUE(peer_->WriteFrame(0x0008, {0x00, 0x01}));
    Barrier();
    EXPECT_EQ(Events().size(), 1u);  // the barrier's alone
    ExpectNothingWritten();
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
    // And the record is still free.
    ASSERT_EQ(harkd_audio_log_ctrl(3), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    EXPECT_EQ(Hex(ReadRawFrame()), "00 07 00 02 00 03");
}

// An exchange outstanding when the connection ends stays recorded into the
// next connection, and completes there.
TEST_F(PreEnableRecordTest, OutstandingExchangeOutlivesConnection) {
    ASSERT_EQ(harkd_audio_buf_ctrl(2), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    peer_->CloseClient();
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    int r = -EISCONN;
    for (int i = 0; i < 500 && r == -EISCONN; ++i) {
        r = harkd_connect_ver(HARKD_LIB_VERSION, &table_);
        if (r == -EISCONN) usleep(1000);
    }
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(peer_->Accept());
    EXPECT_EQ(harkd_event_log_ctrl(1), -EBUSY);
    EXPECT_EQ(harkd_audio_buf_ctrl(1), -EBUSY);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    EXPECT_EQ(Hex(ReadRawFrame()), "40 01 00 02 00 02");
}

// An enabling call that follows each completed exchange at once, while the
// daemon also sends pre-enable replies nobody asked for: on the wire every
// pre-enable request is followed by its own waiting request, with its own
// value, before the next pre-enable request.
TEST_F(PreEnableRecordTest, ExchangesStayInWireOrder) {
    const int kExchanges = 300;
    std::atomic<int> failures{0};
    std::thread enabler([&] {
        for (int n = 1; n <= kExchanges; ++n) {
            int r;
            while ((r = harkd_audio_log_ctrl(static_cast<uint16_t>(n))) == -EBUSY) {
            }
            if (r != 0) {
                failures.fetch_add(1);
                return;
            }
        }
    });
    for (int n = 1; n <= kExchanges; ++n) {
        SCOPED_TRACE(n);
        uint16_t code = 0;
        Bytes payload;
        ASSERT_TRUE(peer_->ReadFrame(&code, &payload));
        ASSERT_EQ(Hex(Frame(code, payload)), kPreEnable);
        ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
        ASSERT_TRUE(peer_->ReadFrame(&code, &payload));
        ASSERT_EQ(Hex(Frame(code, payload)),
                  Hex(Frame(0x0007, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})));
        // Unasked: completes whatever waits by now, or nothing.
        if (n % 2 == 0) {
            ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
        }
    }
    enabler.join();
    EXPECT_EQ(failures.load(), 0);
}

// The record is clear by the time a failed exchange reaches its slot: the
// slot may enable again at once.
std::atomic<int> gEnableFromSlot{99};
void enable_again(int status) {
    if (status != 0) gEnableFromSlot.store(harkd_audio_buf_ctrl(9));
    FullTable().audio_buf_ctrl_cb(status);  // recorded, so the test can wait
}

TEST_F(PreEnableRecordTest, FailedExchangeSlotMayEnableAgain) {
    harkd_disconnect();
    harkd_callbacks table = FullTable();
    table.audio_buf_ctrl_cb = enable_again;
    Connect(table);
    ASSERT_EQ(harkd_audio_buf_ctrl(1), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x05}));
    ASSERT_TRUE(WaitForSlot(kAudioBufCtrl, 1));
    EXPECT_EQ(gEnableFromSlot.load(), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
    ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
    EXPECT_EQ(Hex(ReadRawFrame()), "40 01 00 02 00 09");
}

// Enabling calls racing on several threads: exactly one wins the record,
// the others are refused, and exactly one pre-enable request goes out.
TEST_F(PreEnableRecordTest, RacingEnablingCallsRecordExactlyOne) {
    const int kThreads = 6;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int> results(kThreads, 99);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                uint16_t value = static_cast<uint16_t>(t + 1);
                results[t] = (t % 3 == 0)   ? harkd_event_log_ctrl(value)
                             : (t % 3 == 1) ? harkd_audio_log_ctrl(value)
                                            : harkd_audio_buf_ctrl(value);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true);
        for (std::thread &th : threads) th.join();
        int winners = 0;
        int winner = -1;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(results[t] == 0 || results[t] == -EBUSY) << results[t];
            if (results[t] == 0) ++winners, winner = t;
        }
        ASSERT_EQ(winners, 1);
        EXPECT_EQ(Hex(ReadRawFrame()), kPreEnable);
        ASSERT_TRUE(peer_->WriteFrame(0x8008, {0x00, 0x00}));
        uint16_t code = 0;
        Bytes payload;
        ASSERT_TRUE(peer_->ReadFrame(&code, &payload));
        const uint16_t codes[] = {0x0006, 0x0007, 0x4001};
        EXPECT_EQ(code, codes[winner % 3]);
        uint16_t expectedValue = winner % 3 == 0 ? 1 : static_cast<uint16_t>(winner + 1);
        EXPECT_EQ(Hex(payload), Hex(Bytes{static_cast<uint8_t>(expectedValue >> 8),
                                          static_cast<uint8_t>(expectedValue)}));
    }
    ExpectNothingWritten();
}

}  // namespace
}  // namespace harkd_test
