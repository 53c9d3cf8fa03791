// A reader thread that cannot be started. Its own executable: no earlier
// thread has left a cached stack that a new thread could reuse.
#include <stdio.h>
#include <sys/resource.h>

#include <string>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

using hushtone_test::CountOpenFds;

// The reader thread cannot be created (its stack cannot be mapped under a
// tight address-space limit): nothing stays registered.
TEST(ReaderStart, ThreadCreationFailureUndoesConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory defeats an address-space limit";
#endif
    harkd_callbacks table = FullTable();
    Peer peer;
    int fds = CountOpenFds();
    std::string path = "/proc/self/status";
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    unsigned long vmKb = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "VmSize: %lu kB", &vmKb) == 1) break;
    }
    fclose(f);
    ASSERT_GT(vmKb, 0u);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(vmKb + 1024) * 1024;  // 1 MiB to spare
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    int r = harkd_connect_ver(HARKD_LIB_VERSION, &table);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    if (r == 0) {
        harkd_disconnect();
        GTEST_SKIP() << "thread creation not limited here";
    }
    EXPECT_EQ(r, -EAGAIN);
    // Only the stop wake-up stays: made at the first connect, kept for the
    // process's life.
    EXPECT_EQ(CountOpenFds(), fds + 1);
    EXPECT_EQ(harkd_mic_test(1), -EINVAL);
    ASSERT_TRUE(peer.Accept());
    Bytes b;
    EXPECT_FALSE(peer.ReadExact(1, &b));  // closed by the client
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table), 0);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.WriteFrame(0x8004, {0, 0}));
    EXPECT_TRUE(WaitForSlot(kMicTest, 1));
    harkd_disconnect();
}

}  // namespace
}  // namespace harkd_test
