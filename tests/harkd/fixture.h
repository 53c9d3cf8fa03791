// A client connected to an in-test peer, with every slot recording.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <memory>

#include "harkd/harkd.h"
#include "tests/harkd/peer.h"
#include "tests/harkd/recorder.h"
#include "tests/support/log_capture.h"

namespace harkd_test {

class ConnectedTest : public ::testing::Test {
protected:
    void SetUp() override { Connect(FullTable()); }
    void TearDown() override { harkd_disconnect(); }

    void Connect(const harkd_callbacks &table) {
        ResetEvents();
        hushtone_test::ClearLogLines();
        peer_.reset();  // its destructor clears the redirection
        peer_ = std::make_unique<Peer>();
        table_ = table;
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0);
        ASSERT_TRUE(peer_->Accept());
    }

    // Connects again after a lost connection and accepts it: a connect that
    // lands before the reader has cleared the loss is refused with -106, so
    // it is tried again, within a generous bound.
    void ReconnectAfterLoss() {
        int r = -EISCONN;
        for (int i = 0; i < 2000 && r == -EISCONN; ++i) {
            r = harkd_connect_ver(HARKD_LIB_VERSION, &table_);
            if (r == -EISCONN) usleep(1000);
        }
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(peer_->Accept());
    }

    // Every frame the peer wrote before this call has been dispatched: a
    // key value reply without status always reaches key_value_cb.
    void Barrier() {
        size_t before = CountSlot(kKeyValue);
        ASSERT_TRUE(peer_->WriteFrame(0x800F, {}));
        ASSERT_TRUE(WaitForSlot(kKeyValue, before + 1));
    }

    // The client wrote nothing since the last frame read: the next bytes on
    // the stream are those of a marker request.
    void ExpectNothingWritten() {
        const char *marker = "00 0b 00 00";
        int r = harkd_dsp_version();
        if (r == -EINVAL) {  // a table without that slot
            marker = "00 0e 00 00";
            r = harkd_mode_times();
        }
        ASSERT_EQ(r, 0);
        Bytes next;
        ASSERT_TRUE(peer_->ReadExact(4, &next));
        EXPECT_EQ(Hex(next), marker);
    }

    // Reads one frame as raw bytes.
    Bytes ReadRawFrame() {
        uint16_t code = 0;
        Bytes payload;
        EXPECT_TRUE(peer_->ReadFrame(&code, &payload));
        return Frame(code, payload);
    }

    std::unique_ptr<Peer> peer_;
    harkd_callbacks table_{};
};

}  // namespace harkd_test
