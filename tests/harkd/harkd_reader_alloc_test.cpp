// The reader's own steps failing: a payload buffer that cannot be
// allocated, a wait that fails. Its own executable: it defines malloc() and
// ppoll() itself.
#include <string>

#include "tests/harkd/fixture.h"
#include "tests/harkd/malloc_hook.h"
#include "tests/harkd/thread_probe.h"
#include "tests/harkd/wait_hook.h"

namespace harkd_test {
namespace {

using ReaderAllocTest = ConnectedTest;

// The rest of the frame stays unread, so the stream is out of step: the
// reader logs the failure and ends as on a lost connection, disconnect_cb
// once and the socket closed, and the next connect has a reader again.
TEST_F(ReaderAllocTest, FailedPayloadAllocationEndsAsLostConnection) {
    if (!MallocHookAvailable()) GTEST_SKIP() << "the sanitizers own malloc";
    const size_t kLength = 4321;  // a size nothing else here allocates
    Bytes payload(kLength, 0);
    FailNextMallocOf(kLength + 1);  // the payload and its zero byte
    ASSERT_TRUE(peer_->WriteFrame(0x800A, payload));
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    EXPECT_TRUE(MallocFailed());
    EXPECT_EQ(hushtone_test::CountLogLines("HARKD_LIB",
                                           "malloc failed. Unable to handle command response.", 6),
              1u);
    Bytes rest;
    EXPECT_TRUE(peer_->ReadToEnd(&rest));  // closed by the client
    EXPECT_EQ(Events().size(), 1u);        // no callback for the frame
    // The record names the frame the client gave up on.
    harkd_problem p{};
    char line[256];
    EXPECT_EQ(harkd_last_problem(&p, line, sizeof(line)), HARKD_PROBLEM_NO_MEMORY);
    EXPECT_EQ(p.code, 0x800A);
    EXPECT_EQ(p.length, kLength);
    EXPECT_EQ(p.bytes, 4u);
    EXPECT_STREQ(line,
                 "no memory for the 4321 payload bytes of NOISE_ESTIMATE reply 0x800A; the client closed the "
                 "connection");

    ASSERT_NO_FATAL_FAILURE(ReconnectAfterLoss());
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
}

// A wait that fails (not interrupted, not timed out) ends the reader as on
// a lost connection too, whether it was the idle wait or one inside a frame.
TEST_F(ReaderAllocTest, FailedWaitEndsAsLostConnection) {
    if (!WaitHookAvailable()) GTEST_SKIP() << "the sanitizers intercept the wait";
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));  // names the reader
    ASSERT_TRUE(WaitForSlot(kMicTest, 1));
    const ReaderThread reader = LastCallbackThread();
    ASSERT_TRUE(WaitUntilSleeping(reader.tid));  // in its idle wait
    FailNextWaitOn(reader.handle);
    // Wakes the reader; the failure hits its next wait (after this frame, or
    // inside it should the idle wait time out first).
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    EXPECT_TRUE(WaitFailed());
    Bytes rest;
    EXPECT_TRUE(peer_->ReadToEnd(&rest));  // closed by the client
    EXPECT_EQ(CountSlot(kDisconnect), 1u);
    harkd_problem p{};
    char line[256];
    EXPECT_EQ(harkd_last_problem(&p, line, sizeof(line)), HARKD_PROBLEM_READ_FAILED);
    EXPECT_EQ(p.error, ENOMEM);  // the hook's
    EXPECT_EQ(std::string(line).rfind("reading from the daemon failed (Cannot allocate memory)", 0), 0u) << line;

    ASSERT_NO_FATAL_FAILURE(ReconnectAfterLoss());
    const size_t served = CountSlot(kMicTest);
    ASSERT_TRUE(peer_->WriteFrame(0x8004, {0, 0}));
    ASSERT_TRUE(WaitForSlot(kMicTest, served + 1));
}

}  // namespace
}  // namespace harkd_test
