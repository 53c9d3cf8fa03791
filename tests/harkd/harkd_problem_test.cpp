// The client's record of the last problem on its connection: what a failed
// reply, a failed write and each way of losing the connection leave in it,
// as the callback that reports it finds it; its line; when it is cleared.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "tests/harkd/peer.h"
#include "tests/harkd/thread_probe.h"
#include "tests/support/test_env.h"

namespace harkd_test {
namespace {

// What a callback found in the record while it ran.
struct Seen {
    const char *slot = "";
    int status = 0;
    harkd_problem problem{};
    std::string line;
};

std::mutex gSeenLock;
std::condition_variable gSeenChanged;
std::vector<Seen> gSeen;
// Run inside the next callback, before it reads the record (on the reader).
std::function<void()> gInsideCallback;

void see(const char *slot, int status) {
    std::function<void()> inside;
    {
        std::lock_guard<std::mutex> lock(gSeenLock);
        inside.swap(gInsideCallback);
    }
    if (inside) inside();
    Seen s;
    s.slot = slot;
    s.status = status;
    char line[512];
    const int kind = harkd_last_problem(&s.problem, line, sizeof(line));
    EXPECT_EQ(kind, s.problem.kind);
    s.line = line;
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back(s);
    gSeenChanged.notify_all();
}

void on_mic_test(int status) { see("mic_test", status); }
void on_sensor_hub_test(int status) { see("sensor_hub_test", status); }
void on_audio_buf_ctrl(int status) { see("audio_buf_ctrl", status); }
void on_noise_estimate(int status, uint32_t, uint16_t, uint32_t *) { see("noise_estimate", status); }
void on_dsp_version(int status, const char *) { see("dsp_version", status); }
void on_mode_times(int status, int, uint32_t *) { see("mode_times", status); }
void on_key_value(int status, uint32_t, uint32_t) { see("key_value", status); }
void on_load_acoustic_model(int status) { see("load_acoustic_model", status); }
void on_disconnect() { see("disconnect", 0); }

harkd_callbacks SeeingTable() {
    harkd_callbacks t = {};
    t.mic_test_cb = on_mic_test;
    t.sensor_hub_test_cb = on_sensor_hub_test;
    t.audio_buf_ctrl_cb = on_audio_buf_ctrl;
    t.noise_estimate_cb = on_noise_estimate;
    t.dsp_version_cb = on_dsp_version;
    t.mode_times_cb = on_mode_times;
    t.key_value_cb = on_key_value;
    t.load_acoustic_model_cb = on_load_acoustic_model;
    t.disconnect_cb = on_disconnect;
    return t;
}

harkd_problem LastProblem(std::string *line = nullptr) {
    harkd_problem p{};
    char text[512];
    harkd_last_problem(&p, text, sizeof(text));
    if (line != nullptr) *line = text;
    return p;
}

class ProblemTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(gSeenLock);
            gSeen.clear();
        }
        ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &table_), 0);
        ASSERT_TRUE(peer_.Accept());
    }
    void TearDown() override { harkd_disconnect(); }

    // Waits (bounded) for the next callback after those already taken.
    bool NextSeen(Seen *out) {
        std::unique_lock<std::mutex> lock(gSeenLock);
        const bool came = gSeenChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                                [this] { return gSeen.size() > taken_; });
        if (came) *out = gSeen[taken_++];
        return came;
    }

    harkd_callbacks table_ = SeeingTable();
    Peer peer_;
    size_t taken_ = 0;
};

// ---- replies that reach their slot with -5 or -52 ----

struct ReplyCase {
    const char *name;
    uint16_t code;
    Bytes payload;
    const char *slot;
    int status;
    int kind;
    int statusWord;
    const char *line;
};

Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes WithStatus(uint16_t word, size_t n) {
    Bytes b(n, 0);
    b[0] = static_cast<uint8_t>(word >> 8);
    b[1] = static_cast<uint8_t>(word);
    return b;
}

const ReplyCase kReplyCases[] = {
    {"StatusWord", 0x8004, {0x00, 0x07}, "mic_test", -EIO, HARKD_PROBLEM_STATUS_WORD, 7,
     "the daemon reported a failure: status word 7 in MIC_TEST reply 0x8004"},
    {"HighestStatusWord", 0x8004, {0xFF, 0xFF}, "mic_test", -EIO, HARKD_PROBLEM_STATUS_WORD, 65535,
     "the daemon reported a failure: status word 65535 in MIC_TEST reply 0x8004"},
    {"NoStatusWord", 0x8005, {}, "sensor_hub_test", -EIO, HARKD_PROBLEM_NO_STATUS_WORD, -1,
     "SENSOR_HUB_TEST reply 0x8005 had no status word (0 payload bytes)"},
    {"OneByte", 0x800B, {0x00}, "dsp_version", -EIO, HARKD_PROBLEM_NO_STATUS_WORD, -1,
     "DSP_VERSION reply 0x800B had no status word (1 payload byte)"},
    {"NoiseStatusWord", 0x800A, WithStatus(5, 98), "noise_estimate", -EIO, HARKD_PROBLEM_STATUS_WORD, 5,
     "the daemon reported a failure: status word 5 in NOISE_ESTIMATE reply 0x800A"},
    {"NoiseOneShort", 0x800A, Zeros(97), "noise_estimate", -EBADE, HARKD_PROBLEM_REPLY_TOO_SHORT, 0,
     "NOISE_ESTIMATE reply 0x800A was shorter than its layout: 97 payload bytes, 98 needed"},
    {"VersionWithoutBytes", 0x800B, Zeros(2), "dsp_version", -EBADE, HARKD_PROBLEM_REPLY_TOO_SHORT, 0,
     "DSP_VERSION reply 0x800B was shorter than its layout: 2 payload bytes, the status word and at least "
     "one version byte needed"},
    {"ModeTimesOfSevenBytes", 0x800E, Zeros(7), "mode_times", -EBADE, HARKD_PROBLEM_REPLY_TOO_SHORT, 0,
     "MODE_TIMES reply 0x800E was shorter than its layout: 7 payload bytes, the status word and one or more "
     "whole 4-byte times needed"},
    {"KeyValueOneShort", 0x800F, Zeros(9), "key_value", -EBADE, HARKD_PROBLEM_REPLY_TOO_SHORT, 0,
     "KEY_VALUE reply 0x800F was shorter than its layout: 9 payload bytes, 10 needed"},
};

class ReplyProblemTest : public ProblemTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyProblemTest, SlotFindsTheReplyItReports) {
    const ReplyCase &c = GetParam();
    ASSERT_TRUE(peer_.WriteFrame(c.code, c.payload));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, c.slot);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.problem.kind, c.kind);
    EXPECT_EQ(seen.problem.status_word, c.statusWord);
    EXPECT_EQ(seen.problem.code, c.code);
    EXPECT_EQ(seen.problem.length, c.payload.size());
    EXPECT_EQ(seen.problem.bytes, 4u + c.payload.size());
    EXPECT_EQ(seen.problem.error, 0);
    EXPECT_EQ(seen.line, c.line);

    // A good reply after it leaves the record as it was; the connection stays.
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x00}));
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_EQ(seen.status, 0);
    std::string line;
    const harkd_problem after = LastProblem(&line);
    EXPECT_EQ(after.serial, seen.problem.serial);
    EXPECT_EQ(line, c.line);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyProblemTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

// A refused pre-enable exchange is the control request's failure: the record
// names the pre-enable reply, and that the waiting request stayed unsent.
TEST_F(ProblemTest, RefusedPreEnableNamesThePreEnableReply) {
    ASSERT_EQ(harkd_audio_buf_ctrl(1), 0);
    uint16_t code = 0;
    Bytes payload;
    ASSERT_TRUE(peer_.ReadFrame(&code, &payload));
    ASSERT_EQ(code, 0x0008);
    ASSERT_TRUE(peer_.WriteFrame(0x8008, {0x00, 0x01}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, "audio_buf_ctrl");
    EXPECT_EQ(seen.status, -EIO);
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_STATUS_WORD);
    EXPECT_EQ(seen.problem.code, 0x8008);
    EXPECT_EQ(seen.problem.status_word, 1);
    EXPECT_EQ(seen.line,
              "the daemon refused the pre-enable exchange: status word 1 in PRE_ENABLE reply 0x8008; the "
              "waiting request was not sent");

    // Without a status word.
    ASSERT_EQ(harkd_audio_buf_ctrl(1), 0);
    ASSERT_TRUE(peer_.ReadFrame(&code, &payload));
    ASSERT_TRUE(peer_.WriteFrame(0x8008, {}));
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_NO_STATUS_WORD);
    EXPECT_EQ(seen.line,
              "PRE_ENABLE reply 0x8008 had no status word (0 payload bytes); the waiting request was not sent");
}

// ---- the end of the connection ----

struct EndCase {
    const char *name;
    Bytes written;      // what the daemon writes before it ends
    bool requestFirst;  // the client sends a request the daemon never reads
    bool close;         // the daemon closes (else it stalls: the frame time-out ends it)
    int kind;
    int error;
    uint16_t code;
    uint16_t length;
    uint32_t bytes;
    const char *line;
};

Bytes Join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const EndCase kEndCases[] = {
    {"CloseBetweenFrames", {}, false, true, HARKD_PROBLEM_DAEMON_CLOSED, 0, 0, 0, 0,
     "the daemon closed the connection"},
    // A close with bytes of the client's unread resets the connection: still
    // the daemon's close.
    {"CloseWithRequestUnread", {}, true, true, HARKD_PROBLEM_DAEMON_CLOSED, ECONNRESET, 0, 0, 0,
     "the daemon closed the connection (Connection reset by peer)"},
    {"CloseAfterAWholeReply", {0x80, 0x04, 0x00, 0x02, 0x00, 0x00}, false, true, HARKD_PROBLEM_DAEMON_CLOSED, 0, 0,
     0, 0, "the daemon closed the connection"},
    {"CloseInsideHeader", {0x80, 0x0A}, false, true, HARKD_PROBLEM_CLOSED_IN_FRAME, 0, 0, 0, 2,
     "the daemon closed the connection inside a frame's header: 2 of its 4 header bytes had come"},
    {"CloseInsidePayload", Join({0x80, 0x0A, 0x00, 0x62}, Zeros(49)), false, true, HARKD_PROBLEM_CLOSED_IN_FRAME, 0,
     0x800A, 98, 53,
     "the daemon closed the connection inside NOISE_ESTIMATE reply 0x800A: 49 of its 98 payload bytes had come"},
    {"StallInsideHeader", {0x80, 0x0A}, false, false, HARKD_PROBLEM_FRAME_TIME_OUT, 0, 0, 0, 2,
     "malformed frame from the daemon: only 2 of its 4 header bytes came within the 1 s frame time-out; the "
     "client closed the connection"},
    {"StallInsideReply", Join({0x80, 0x0A, 0x00, 0x62}, Zeros(10)), false, false, HARKD_PROBLEM_FRAME_TIME_OUT, 0,
     0x800A, 98, 14,
     "malformed frame from the daemon: code 0x800A (a NOISE_ESTIMATE reply) announced 98 payload bytes, of which "
     "only 10 came within the 1 s frame time-out; the client closed the connection"},
    // Garbage: a header of no message, announcing far more than follows.
    {"GarbageHeader", Join({0x3A, 0x1F, 0x9C, 0x40}, Zeros(46)), false, false, HARKD_PROBLEM_FRAME_TIME_OUT, 0,
     0x3A1F, 40000, 50,
     "malformed frame from the daemon: code 0x3A1F announced 40000 payload bytes, of which only 46 came within "
     "the 1 s frame time-out; the client closed the connection"},
};

class EndProblemTest : public ProblemTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndProblemTest, DisconnectFindsWhyTheConnectionEnded) {
    const EndCase &c = GetParam();
    if (c.requestFirst) {
        ASSERT_EQ(harkd_mic_test(1), 0);
    }
    if (!c.written.empty()) {
        ASSERT_TRUE(peer_.Write(c.written));
    }
    if (c.close) peer_.CloseClient();

    Seen seen;
    do {
        ASSERT_TRUE(NextSeen(&seen));
    } while (strcmp(seen.slot, "disconnect") != 0);
    EXPECT_EQ(seen.problem.kind, c.kind);
    EXPECT_EQ(seen.problem.error, c.error);
    EXPECT_EQ(seen.problem.code, c.code);
    EXPECT_EQ(seen.problem.length, c.length);
    EXPECT_EQ(seen.problem.bytes, c.bytes);
    EXPECT_EQ(seen.problem.status_word, -1);
    EXPECT_EQ(seen.line, c.line);
    if (!c.close) {
        Bytes rest;
        EXPECT_TRUE(peer_.ReadToEnd(&rest)) << "the client closed it";
    }

    // The record outlives the connection, until the next one is made.
    std::string line;
    EXPECT_EQ(LastProblem(&line).serial, seen.problem.serial);
    EXPECT_EQ(line, c.line);
    int r = -EISCONN;
    for (int i = 0; i < 2000 && r == -EISCONN; ++i) {
        r = harkd_connect_ver(HARKD_LIB_VERSION, &table_);
        if (r == -EISCONN) usleep(1000);
    }
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(peer_.Accept());
    EXPECT_EQ(harkd_last_problem(nullptr, nullptr, 0), HARKD_PROBLEM_NONE);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndProblemTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A SIGINT that the client's handler takes ends the connection: the record
// says so, not that the daemon closed it.
TEST_F(ProblemTest, SigintIsNamedAsTheCause) {
    // A reply reaches its slot once the reader runs, and the reader installs
    // the handler as it starts.
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x00}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGINT, nullptr, &current), 0);
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler == SIG_DFL ||
        current.sa_handler == SIG_IGN) {
        GTEST_SKIP() << "SIGINT is not the client's here";
    }
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, "disconnect");
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_INTERRUPTED);
    EXPECT_EQ(seen.line, "a SIGINT to the process ended the connection (the client's handler)");
}

// ---- writes ----

// Nothing of the frame goes out: the request gives -5, the record says why,
// and the connection stays.
TEST_F(ProblemTest, FrameThatCannotGoOutIsRecordedAndTheConnectionStays) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    ASSERT_EQ(shutdown(peer_.clientFd(), SHUT_RD), 0);
    ASSERT_EQ(harkd_mic_test(1), -EIO);
    std::string line;
    const harkd_problem p = LastProblem(&line);
    EXPECT_EQ(p.kind, HARKD_PROBLEM_SEND_FAILED);
    EXPECT_EQ(p.error, EPIPE);
    EXPECT_EQ(p.code, 0x0004);
    EXPECT_EQ(p.length, 2);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(line, "request 0x0004 (MIC_TEST) could not be written, nothing of its 6 bytes went out (Broken pipe)");

    ASSERT_EQ(harkd_key_value(1, 2), -EIO);
    EXPECT_GT(LastProblem().serial, p.serial) << "each failure is a new problem";
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x00}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_EQ(seen.status, 0) << "still connected";
}

// Part of a frame goes out and the rest cannot follow: the client shuts the
// connection down, and that write, not the close it brings, is why the
// connection ended. (The reader may have recorded that end by the time the
// request returns: the record is the torn write either way.)
TEST_F(ProblemTest, TornWriteIsWhyTheConnectionEnded) {
    const int fd = peer_.FindClientSocket();
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    hushtone_test::TempDir files;
    const std::string path = files.file("m");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Bytes contents(60000, 0x5A);
    ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
    fclose(f);

    ASSERT_EQ(harkd_load_acoustic_model(path.c_str()), -EIO);
    std::string line;
    const harkd_problem torn = LastProblem(&line);
    EXPECT_EQ(torn.kind, HARKD_PROBLEM_TORN_WRITE);
    EXPECT_EQ(torn.error, ETIMEDOUT);
    EXPECT_EQ(torn.code, 0x0100);
    EXPECT_EQ(torn.length, 60000);
    EXPECT_GT(torn.bytes, 0u);
    EXPECT_LT(torn.bytes, 60004u);
    EXPECT_EQ(line, "request 0x0100 (ACOUSTIC_MODEL) was cut after " + std::to_string(torn.bytes) +
                        " of its 60004 bytes (the write time-out ran out); the client shut the connection down");

    Bytes got;
    ASSERT_TRUE(peer_.ReadToEnd(&got));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, "disconnect");
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_TORN_WRITE);
    EXPECT_EQ(seen.problem.bytes, torn.bytes);
    EXPECT_EQ(seen.line, line);
}

// ---- other threads meanwhile ----

// Another thread's write fails while a callback runs, after the reader
// recorded what the callback reports: the callback is still told the
// reader's record; other threads get the latest.
TEST_F(ProblemTest, CallbackIsToldTheReadersRecordDespiteAnotherThreadsWrite) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    ASSERT_EQ(shutdown(peer_.clientFd(), SHUT_RD), 0);  // the client's writes fail
    std::promise<void> inside, written;
    std::future<void> writtenDone = written.get_future();
    {
        std::lock_guard<std::mutex> lock(gSeenLock);
        gInsideCallback = [&] {
            inside.set_value();
            writtenDone.wait();
        };
    }
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x07}));
    inside.get_future().wait();
    EXPECT_EQ(harkd_key_value(1, 2), -EIO);
    EXPECT_EQ(harkd_last_problem(nullptr, nullptr, 0), HARKD_PROBLEM_SEND_FAILED) << "the latest, here";
    written.set_value();
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, "mic_test");
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_STATUS_WORD);
    EXPECT_EQ(seen.problem.status_word, 7);
}

// A write that fails on a connection whose end the reader has already
// recorded follows from that end: the record stays the end, for the
// disconnect_cb and for every other thread.
TEST_F(ProblemTest, WriteFailingAfterTheEndDoesNotReplaceIt) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    std::promise<void> inside, written;
    std::future<void> writtenDone = written.get_future();
    {
        std::lock_guard<std::mutex> lock(gSeenLock);
        gInsideCallback = [&] {
            inside.set_value();
            writtenDone.wait();
        };
    }
    peer_.CloseClient();
    inside.get_future().wait();  // in disconnect_cb: still registered, the socket open
    EXPECT_EQ(harkd_mic_test(1), -EIO);
    std::string line;
    EXPECT_EQ(LastProblem(&line).kind, HARKD_PROBLEM_DAEMON_CLOSED) << line;
    written.set_value();
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    EXPECT_STREQ(seen.slot, "disconnect");
    EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_DAEMON_CLOSED);
}

// ---- the record itself ----

TEST_F(ProblemTest, NewConnectionHasNoProblem) {
    std::string line;
    const harkd_problem p = LastProblem(&line);
    EXPECT_EQ(p.kind, HARKD_PROBLEM_NONE);
    EXPECT_EQ(p.status_word, -1);
    EXPECT_EQ(line, "no problem since the connection was made");
}

// The client's own end is not a problem: the record stays as it was.
TEST_F(ProblemTest, DisconnectLeavesTheRecord) {
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x03}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    ASSERT_EQ(harkd_disconnect(), 0);
    const harkd_problem after = LastProblem();
    EXPECT_EQ(after.kind, HARKD_PROBLEM_STATUS_WORD);
    EXPECT_EQ(after.serial, seen.problem.serial);
}

// harkd_disconnect with several users ends the connection for all of them:
// each one's disconnect_cb finds that, not the last problem before it.
TEST_F(ProblemTest, DisconnectOfASharedConnectionIsNamed) {
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x03}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    // Every user gets every reply: without the slot, the other table cannot
    // get the one whose dispatch may still be ending as it joins.
    harkd_callbacks other = SeeingTable();
    other.mic_test_cb = nullptr;
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &other), 0);
    ASSERT_EQ(harkd_disconnect(), 0);
    for (int table = 0; table < 2; ++table) {
        ASSERT_TRUE(NextSeen(&seen));
        EXPECT_STREQ(seen.slot, "disconnect");
        EXPECT_EQ(seen.problem.kind, HARKD_PROBLEM_ENDED_FOR_ALL);
        EXPECT_EQ(seen.line, "harkd_disconnect ended the connection for every user of it");
    }
}

// The line is cut to the caller's buffer, always NUL-terminated, and never
// written past it; the record and the kind come without a line.
TEST_F(ProblemTest, LineIsCutToFit) {
    ASSERT_TRUE(peer_.WriteFrame(0x8004, {0x00, 0x07}));
    Seen seen;
    ASSERT_TRUE(NextSeen(&seen));
    const std::string whole = seen.line;
    for (size_t size : {size_t{1}, size_t{2}, size_t{10}, whole.size(), whole.size() + 1, whole.size() + 2}) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size + 8, '#');
        EXPECT_EQ(harkd_last_problem(nullptr, buffer.data(), size), HARKD_PROBLEM_STATUS_WORD);
        const size_t kept = size - 1 < whole.size() ? size - 1 : whole.size();
        EXPECT_EQ(std::string(buffer.data()), whole.substr(0, kept));
        for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "written past the buffer";
    }
    char untouched = '#';
    EXPECT_EQ(harkd_last_problem(nullptr, &untouched, 0), HARKD_PROBLEM_STATUS_WORD);
    EXPECT_EQ(untouched, '#');
    harkd_problem p{};
    EXPECT_EQ(harkd_last_problem(&p, nullptr, 0), HARKD_PROBLEM_STATUS_WORD);
    EXPECT_EQ(p.status_word, 7);
}

}  // namespace
}  // namespace harkd_test
