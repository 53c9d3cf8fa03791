// The library's threads run at normal priority whatever the thread that
// made them runs at. On a device the first ENABLE comes from the playback
// thread, at nice -19 or SCHED_FIFO; a thread it starts must not keep that.
// Here the first ring is played from a thread raised that way, against the
// daemon simulator, and then the scheduling of the library's threads (named
// "hushtone-link" and "harkd-reader") is read from the kernel. A host's own
// connect from a raised thread makes a reader at normal priority too.
//
// The link's thread is started once per process, so each case runs in a
// process of its own (ctest runs this executable once per case, with a
// filter). Where the machine does not allow raising a thread, the case is
// skipped and says why.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/host_process/ring.h"
#include "tests/support/test_env.h"

namespace {

using namespace hushtone_test;

constexpr int kLevel = 33;

enum class Raise { Fifo, NiceMinus19 };

// Raises the calling thread; "" when done, else why it could not be.
std::string RaiseThisThread(Raise raise) {
    if (raise == Raise::Fifo) {
        struct sched_param param = {};
        param.sched_priority = 1;
        const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        return err == 0 ? "" : std::string("SCHED_FIFO not allowed here: ") + strerror(err);
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), -19) != 0) {
        return std::string("nice -19 not allowed here: ") + strerror(errno);
    }
    return "";
}

// Runs `body` on a new thread raised as asked; "" when it ran, else why not.
std::string RunRaised(Raise raise, const std::function<void()> &body) {
    std::string why;
    std::thread t([&] {
        why = RaiseThisThread(raise);
        if (why.empty()) body();
    });
    t.join();
    return why;
}

struct Scheduling {
    int policy = -1;
    int nice = 99;
};

Scheduling SchedulingOf(int tid) {
    Scheduling s;
    s.policy = sched_getscheduler(tid);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) s.nice = nice;
    return s;
}

// Waits (bounded) until exactly one thread has the name, and gives its id.
int OnlyThreadNamed(const std::string &name) {
    std::vector<int> ids;
    WaitFor([&] {
        ids = ThreadIdsNamed(name);
        return ids.size() == 1;
    });
    EXPECT_EQ(ids.size(), 1u) << "threads named " << name;
    return ids.size() == 1 ? ids[0] : 0;
}

void ExpectNormal(const std::string &name) {
    const int tid = OnlyThreadNamed(name);
    if (tid == 0) return;
    const Scheduling s = SchedulingOf(tid);
    EXPECT_EQ(s.policy, SCHED_OTHER) << name;
    EXPECT_EQ(s.nice, 0) << name;
}

void IgnoreLoss() {}

class ThreadPriority : public ::testing::TestWithParam<Raise> {
protected:
    void SetUp() override {
        if (!ThreadIdsNamed("hushtone-link").empty()) {
            GTEST_SKIP() << "the link's thread was started by an earlier case; each case runs in "
                            "a process of its own";
        }
        connect_redirect_set_path(dir_.file("harkd.sock").c_str());
        HarkdSimConfig config;
        config.socketPath = dir_.file("harkd.sock");
        config.level = kLevel;
        config.quiet = true;
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }
    void TearDown() override {
        harkd_disconnect();
        sim_.stop();
    }

    TempDir dir_;
    HarkdSim sim_;
};

TEST_P(ThreadPriority, TheLibrarysThreadsRunAtNormalPriority) {
    int32_t level = -1;
    const std::string why = RunRaised(GetParam(), [&] { level = PlayRing(&AELI); });
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(level, kLevel);
    ExpectNormal("hushtone-link");
    ExpectNormal("harkd-reader");

    // A host's own connect from a raised thread: its reader too.
    harkd_disconnect();
    ASSERT_TRUE(WaitFor([] { return ThreadIdsNamed("harkd-reader").empty(); }));
    static harkd_callbacks host = {};
    host.disconnect_cb = IgnoreLoss;
    int connected = 1;
    ASSERT_EQ(RunRaised(GetParam(), [&] { connected = harkd_connect_ver(HARKD_LIB_VERSION, &host); }),
              "");
    ASSERT_EQ(connected, 0);
    ExpectNormal("harkd-reader");
    // The ring after joins the host's connection and is served.
    EXPECT_EQ(PlayRing(&AELI), kLevel);
    EXPECT_EQ(sim_.connectionCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Raised, ThreadPriority,
                         ::testing::Values(Raise::Fifo, Raise::NiceMinus19),
                         [](const ::testing::TestParamInfo<Raise> &info) {
                             return std::string(info.param == Raise::Fifo ? "Fifo" : "NiceMinus19");
                         });

}  // namespace
