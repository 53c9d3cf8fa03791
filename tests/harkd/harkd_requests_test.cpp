// Exact request bytes, slot checks, file requests and failed writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

// One row per request. The lambda in call hides the differing parameter lists behind one
// signature, and bytes is the whole expected frame, header and payload, in the form Hex() prints.
struct RequestCase {
    const char *name;
    int slot;  // the slot the function requires
    std::function<int()> call;
    const char *bytes;
};

// Each frame is a 16-bit code, a 16-bit payload length and the payload, high byte first:
// mic_test_300 has code 00 04, length 00 02 and 300 = 0x012c as 01 2c. The three log and buffer
// controls appear only with value 0, because a nonzero value first sends a pre-enable request
// instead of this frame.
const RequestCase kRequests[] = {
    {"load_firmware", kLoadFirmware, [] { return harkd_load_firmware(); }, "40 00 00 00"},
    {"mic_test_300", kMicTest, [] { return harkd_mic_test(300); }, "00 04 00 02 01 2c"},
    {"sensor_hub_test", kSensorHubTest, [] { return harkd_sensor_hub_test(); }, "00 05 00 00"},
    {"interrupt_test", kInterruptTest, [] { return harkd_interrupt_test(); }, "00 0c 00 02 00 01"},
    {"event_log_off", kEventLogCtrl, [] { return harkd_event_log_ctrl(0); }, "00 06 00 02 00 00"},
    {"audio_log_off", kAudioLogCtrl, [] { return harkd_audio_log_ctrl(0); }, "00 07 00 02 00 00"},
    {"audio_buf_off", kAudioBufCtrl, [] { return harkd_audio_buf_ctrl(0); }, "40 01 00 02 00 00"},
    {"dock_state_65535", kDockState, [] { return harkd_dock_state(0xFFFF); }, "00 09 00 02 ff ff"},
    {"recognition_1_2", kRecognitionCtrl, [] { return harkd_recognition_ctrl(1, 2); },
     "00 03 00 04 00 01 00 02"},
    {"noise_estimate_1", kNoiseEstimate, [] { return harkd_get_noise_estimate(1); },
     "00 0a 00 02 00 01"},
    {"dsp_version", kDspVersion, [] { return harkd_dsp_version(); }, "00 0b 00 00"},
    {"mode_times", kModeTimes, [] { return harkd_mode_times(); }, "00 0e 00 00"},
    {"key_value_1_258", kKeyValue, [] { return harkd_key_value(1, 258); },
     "00 0f 00 08 00 00 00 01 00 00 01 02"},
    {"key_value_high", kKeyValue, [] { return harkd_key_value(0xDEADBEEFu, 0x80000001u); },
     "00 0f 00 08 de ad be ef 80 00 00 01"},
};

class RequestTest : public ConnectedTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, WritesExactFrame) {
    ASSERT_EQ(GetParam().call(), 0);
    EXPECT_EQ(Hex(ReadRawFrame()), GetParam().bytes);
}

TEST_P(RequestTest, MissingSlotRefusesAndWritesNothing) {
    // The callback table is handed over at connect, so the fixture's connection has to end before
    // a table lacking this slot can be registered.
    harkd_disconnect();
    Connect(TableWithout(GetParam().slot));
    EXPECT_EQ(GetParam().call(), -EINVAL);
    ExpectNothingWritten();
}

TEST_P(RequestTest, NoRegisteredTableRefuses) {
    harkd_disconnect();
    // With no table at all the result is the same -EINVAL as for a missing slot.
    EXPECT_EQ(GetParam().call(), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(All, RequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase> &i) {
                             // The row's name becomes part of the test's name, so names must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// File requests -------------------------------------------------------------

struct FileCase {
    const char *name;
    long size;  // -1: no file
    // Chooses the load function, and with it the second byte of the code: 01 01 for a language
    // model, 01 00 for an acoustic one.
    bool language;
    int expected;
};

// The limit comes from the 16-bit length field: 65535 goes out as ff ff, while 65536 would be cut
// to 00 00 and describe an empty payload.
const FileCase kFiles[] = {
    {"hundred_bytes", 100, false, 0},
    {"hundred_bytes_language", 100, true, 0},
    {"one_byte", 1, false, 0},
    {"largest", 65535, false, 0},
    {"too_large", 65536, false, -EFBIG},
    {"much_too_large", 200000, true, -EFBIG},
    {"empty", 0, false, -EINVAL},
    {"missing", -1, false, -ENOENT},
};

class FileTest : public ConnectedTest, public ::testing::WithParamInterface<FileCase> {
protected:
    hushtone_test::TempDir files_;
};

// Since 7 is odd, 256 consecutive bytes are all different (3, 10, 17, ...), so lost, repeated or
// swapped data shows up unless it is displaced by a multiple of 256.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test carries on.
void write_file(const std::string &path, const Bytes &contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
}

TEST_P(FileTest, SendsWholeFileOrRefuses) {
    const FileCase &c = GetParam();
    std::string path = files_.file("model.bin");
    Bytes contents;
    // A size of -1 creates nothing, so the path stays absent for the -ENOENT row, whereas size 0
    // creates an empty file.
    if (c.size >= 0) {
        contents = pattern(static_cast<size_t>(c.size));
        write_file(path, contents);
    }
    // Counted after write_file() has closed its own descriptor, so a difference after the call can
    // only come from the request, whether it succeeded or was refused.
    int fdsBefore = hushtone_test::CountOpenFds();
    int r = c.language ? harkd_load_language_model(path.c_str())
                       : harkd_load_acoustic_model(path.c_str());
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(hushtone_test::CountOpenFds(), fdsBefore);
    if (c.expected != 0) {
        ExpectNothingWritten();
        return;
    }
    Bytes header;
    ASSERT_TRUE(peer_->ReadExact(4, &header));
    // For 100 bytes the header is 01 00 00 64, for the largest file 01 00 ff ff.
    Bytes expectedHeader{0x01, static_cast<uint8_t>(c.language ? 0x01 : 0x00),
                         static_cast<uint8_t>(c.size >> 8), static_cast<uint8_t>(c.size)};
    EXPECT_EQ(Hex(header), Hex(expectedHeader));
    Bytes body;
    ASSERT_TRUE(peer_->ReadExact(static_cast<size_t>(c.size), &body));
    EXPECT_TRUE(body == contents);
    // The frame must end with the file's last byte, with nothing after it.
    ExpectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(All, FileTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase> &i) {
                             return std::string(i.param.name);
                         });

// Files whose size does not fit 32 bits are refused by their full size, on
// 32-bit targets too (no EOVERFLOW, no size cut to its low bits).
struct HugeFileCase {
    const char *name;
    long long size;
};

// 2^31 + 5 turns negative in a signed 32-bit size. 2^32 + 100 cut to 32 bits is 100, which would
// pass as a small valid file.
const HugeFileCase kHugeFiles[] = {
    {"above_2_gib", (1LL << 31) + 5},
    {"above_4_gib_low_bits_100", (1LL << 32) + 100},
};

using HugeFileTest = ConnectedTest;

TEST_F(HugeFileTest, SparseFileBeyond32BitsGivesEfbig) {
    hushtone_test::TempDir files;
    for (const HugeFileCase &c : kHugeFiles) {
        SCOPED_TRACE(c.name);
        std::string path = files.file(c.name);
        // O_LARGEFILE and ftruncate64 let a 32-bit build of the test create these sizes as well.
        // Extending by truncation writes no data, so the file takes up hardly any disk space.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
        ASSERT_GE(fd, 0);
        int truncated = ftruncate64(fd, c.size);
        close(fd);
        // Skipping returns from the whole test, so the sizes after this one are not tried either.
        // The descriptor is already closed by then.
        if (truncated != 0) GTEST_SKIP() << "no sparse file of this size here";
        EXPECT_EQ(harkd_load_acoustic_model(path.c_str()), -EFBIG);
        EXPECT_EQ(harkd_load_language_model(path.c_str()), -EFBIG);
        ExpectNothingWritten();
    }
}

using FilePermissionTest = ConnectedTest;

TEST_F(FilePermissionTest, UnreadableFileGivesEacces) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    hushtone_test::TempDir files;
    std::string path = files.file("locked.bin");
    write_file(path, pattern(10));
    // The mode is dropped only after the contents are written, since write_file() has to open the
    // path itself.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(harkd_load_acoustic_model(path.c_str()), -EACCES);
    ExpectNothingWritten();
}

// Paths that are not regular files fail at once: a FIFO without a writer
// must not keep the caller waiting in its open.
struct SpecialCase {
    const char *name;
    int expected;
};

// A directory has an error code of its own, while the FIFO and the device get the same -EINVAL as
// an empty file.
const SpecialCase kSpecials[] = {
    {"fifo", -EINVAL},
    {"directory", -EISDIR},
    {"dev_null", -EINVAL},
};

using SpecialFileTest = ConnectedTest;

TEST_F(SpecialFileTest, RefusedWithoutWaiting) {
    hushtone_test::TempDir files;
    const std::string fifo = files.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = files.file("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const SpecialCase &c : kSpecials) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string path = name == "fifo" ? fifo : name == "directory" ? dir : "/dev/null";
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int result = 0;
        // The request runs on its own thread so that a blocked open becomes a failed expectation
        // instead of a hung test.
        std::thread t([&] {
            int r = harkd_load_acoustic_model(path.c_str());
            std::lock_guard<std::mutex> g(m);
            result = r;
            done = true;
            cv.notify_all();
        });
        bool returned;
        {
            std::unique_lock<std::mutex> g(m);
            // The predicate covers a request that finishes before this wait begins, as well as
            // spurious wake-ups.
            returned = cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
        }
        if (!returned) {
            // Releases an open that waits for a writer.
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // Opening for writing lets the blocked reader's open return. O_NONBLOCK keeps this
            // open from blocking in turn: without a reader it fails with ENXIO.
            if (w >= 0) close(w);
        }
        // The thread uses the locals of this iteration by reference, so it must end before they
        // do. After the join, result can be read without the lock.
        t.join();
        EXPECT_TRUE(returned) << "the request waited on the path";
        EXPECT_EQ(result, c.expected);
        ExpectNothingWritten();
    }
}

// Failed writes --------------------------------------------------------------

using FailedWriteTest = ConnectedTest;

// The peer stops reading: every write fails with EPIPE while the connection
// stays registered, and no SIGPIPE ends the process.
TEST_F(FailedWriteTest, WriteToPeerThatStoppedReadingGivesEio) {
    // signal() returns the previous disposition, so this also checks that SIGPIPE was not being
    // ignored or handled: a raised one would end the process.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    // Only the peer's receiving half is closed. Its sending half stays open, so the client's
    // reader sees no end of stream.
    ASSERT_EQ(shutdown(peer_->clientFd(), SHUT_RD), 0);
    EXPECT_EQ(harkd_mic_test(1), -EIO);
    EXPECT_EQ(harkd_load_firmware(), -EIO);
    EXPECT_EQ(harkd_key_value(1, 2), -EIO);
    hushtone_test::TempDir files;
    write_file(files.file("m"), pattern(100));
    EXPECT_EQ(harkd_load_acoustic_model(files.file("m").c_str()), -EIO);
}

// The daemon stops reading in the middle of a frame: the frame cannot go out
// whole within its time-out, so the connection is shut down rather than kept
// with a torn frame on it, and the reader reports it lost.
TEST_F(FailedWriteTest, FrameThatCannotGoOutWholeShutsConnectionDown) {
    // The client's socket belongs to the library, but it lives in this process, so the test can
    // find it and shrink its send buffer.
    const int fd = peer_->FindClientSocket();
    ASSERT_GE(fd, 0);
    const int small = 4096;  // far less than the file
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    hushtone_test::TempDir files;
    write_file(files.file("m"), pattern(60000));
    EXPECT_EQ(harkd_load_acoustic_model(files.file("m").c_str()), -EIO);

    // The daemon then finds a header, part of the file, and the end.
    Bytes got;
    // ReadToEnd() returns true only once the client's end is closed, so a connection left open
    // shows up as a time-out here.
    ASSERT_TRUE(peer_->ReadToEnd(&got)) << "connection kept after a torn frame";
    ASSERT_GE(got.size(), 4u);
    EXPECT_LT(got.size(), 4u + 60000u);
    // The header announces the full size, 60000 = 0xea60, although fewer bytes follow.
    EXPECT_EQ(Hex(Bytes(got.begin(), got.begin() + 4)), "01 00 ea 60");
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));

    // A fatal failure inside the helper returns only from the helper, so this wrapper is what
    // stops the test.
    ASSERT_NO_FATAL_FAILURE(ReconnectAfterLoss());
    ASSERT_EQ(harkd_mic_test(3), 0);
    // The new connection starts with a complete frame, and nothing of the torn one is carried
    // over.
    EXPECT_EQ(Hex(ReadRawFrame()), "00 04 00 02 00 03");
}

TEST_F(FailedWriteTest, WriteAfterPeerClosedFailsWithoutSigpipe) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    peer_->CloseClient();
    // The reader may or may not have noticed the close yet: the write fails,
    // the socket is already gone, or the table too.
    for (int i = 0; i < 50; ++i) {
        int r = harkd_mic_test(1);
        EXPECT_TRUE(r == -EIO || r == -ENOTCONN || r == -EINVAL) << r;
    }
    // The loss still reaches its slot, whichever of the results above the calls met.
    EXPECT_TRUE(WaitForSlot(kDisconnect, 1));
}

}  // namespace
}  // namespace harkd_test
