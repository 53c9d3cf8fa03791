// Several threads sending at once, the reader thread's own sends included:
// every frame arrives whole, and no request writes to a descriptor the
// reader has closed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

const int kSenders = 4;
const int kFramesPerSender = 400;
const int kFileEvery = 40;
const size_t kFileSize = 6000;
const int kControlRounds = 40;

// Each byte is sender * 31 + i modulo 256, so the first byte names the sender: sender 2 starts
// with 62, and 62 / 31 gives 2 back.
Bytes file_pattern(int sender) {
    Bytes b(kFileSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(sender * 31 + i);
    return b;
}

// The caller must have checked that four bytes exist at `at`. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
uint32_t be32(const Bytes &p, size_t at) {
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

uint16_t be16(const Bytes &p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// What the peer saw; checked on the main thread afterwards.
struct StreamCheck {
    std::vector<std::string> errors;
    // The sequence number expected next from each sender, indexed by sender. Only the parser
    // thread touches these fields until it is joined.
    std::vector<int> nextKey = std::vector<int>(kSenders, 0);
    std::vector<int> nextRec = std::vector<int>(kSenders, 0);
    int files = 0;
    int mics = 0;
    int preEnables = 0;
    int controls = 0;
};

// Parses every frame the client writes, answering the control exchange.
void parse_stream(Peer *peer, int expectedFrames, StreamCheck *check) {
    for (int n = 0; n < expectedFrames; ++n) {
        uint16_t code = 0;
        Bytes p;
        if (!peer->ReadFrame(&code, &p, 10000)) {
            check->errors.push_back("stream ended after " + std::to_string(n) + " frames");
            return;
        }
        switch (code) {
            case 0x0004:  // mic test: any value
                if (p.size() != 2) check->errors.push_back("mic test of " + Hex(p));
                ++check->mics;
                break;
            case 0x0003:   // recognition: (sender, seq)
            case 0x000F: {  // key value: (sender, seq)
                // Two 16-bit fields make 4 bytes, two 32-bit fields make 8. The length is settled
                // first because be16 and be32 index without checking.
                size_t want = code == 0x0003 ? 4 : 8;
                if (p.size() != want) {
                    check->errors.push_back("bad length " + Hex(p));
                    break;
                }
                uint32_t sender = code == 0x0003 ? be16(p, 0) : be32(p, 0);
                uint32_t seq = code == 0x0003 ? be16(p, 2) : be32(p, 4);
                // Must come before the vectors are indexed, since a torn frame can hold any number
                // here.
                if (sender >= static_cast<uint32_t>(kSenders)) {
                    check->errors.push_back("unknown sender " + Hex(p));
                    break;
                }
                int &next = code == 0x0003 ? check->nextRec[sender] : check->nextKey[sender];
                // One thread issues all of a sender's numbers, so they must arrive in order
                // however the senders mix. After a mismatch the expected number stays put, so a
                // single lost frame also reports the later ones of that sender and kind.
                if (static_cast<int>(seq) != next) {
                    check->errors.push_back("out of order " + Hex(p));
                    break;
                }
                ++next;
                break;
            }
            case 0x0100: {
                // An empty payload becomes -1 and is rejected before file_pattern is called; so is
                // a first byte of 124 or more, which gives 4 or above.
                int sender = p.empty() ? -1 : (p[0] / 31);
                if (p.size() != kFileSize || sender < 0 || sender >= kSenders ||
                    p != file_pattern(sender)) {
                    check->errors.push_back("file of " + std::to_string(p.size()) + " bytes torn");
                }
                ++check->files;
                break;
            }
            case 0x0008:
                if (Hex(p) != "00 1e 84 80") check->errors.push_back("pre-enable " + Hex(p));
                ++check->preEnables;
                peer->WriteFrame(0x8008, {0x00, 0x00});
                break;
            case 0x0007:
                // The main thread waits for each round before starting the next, so the requests
                // carry 1, 2, 3 and so on without gaps.
                if (p.size() != 2 || be16(p, 0) != check->controls + 1) {
                    check->errors.push_back("audio log " + Hex(p));
                }
                ++check->controls;
                // This answer is what lets the main thread's wait for the round finish.
                peer->WriteFrame(0x8007, {0x00, 0x00});
                break;
            default:
                check->errors.push_back("unknown frame " + std::to_string(code) + ": " + Hex(p));
                // After an unknown code the frame boundaries can no longer be relied on, so
                // parsing stops instead of piling up follow-on errors.
                return;
        }
    }
}

using ConcurrencyTest = ConnectedTest;

TEST_F(ConcurrencyTest, ConcurrentSendersNeverInterleaveFrames) {
    hushtone_test::TempDir files;
    for (int s = 0; s < kSenders; ++s) {
        Bytes contents = file_pattern(s);
        std::string path = files.file("f" + std::to_string(s));
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
        fclose(f);
    }

    int files_per_sender = 0;
    for (int i = 0; i < kFramesPerSender; ++i) files_per_sender += i % kFileEvery == 0;
    // With 400 frames and a file at every 40th, each sender adds 10 files: 4 * (400 + 10) + 2 * 40
    // = 1720 frames. The 2 stands for the pre-enable and the audio log frame of each control
    // round.
    int expected = kSenders * (kFramesPerSender + files_per_sender) + 2 * kControlRounds;
    StreamCheck check;
    // Started before the senders so that the peer keeps draining the socket while they write.
    std::thread parser(parse_stream, peer_.get(), expected, &check);

    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // The sender number is captured by value because the loop variable moves on; the rest may
        // be references since the threads are joined before those variables go away.
        senders.emplace_back([&, s] {
            std::string path = files.file("f" + std::to_string(s));
            int keySeq = 0;
            int recSeq = 0;
            for (int i = 0; i < kFramesPerSender; ++i) {
                int r;
                if (i % 3 == 0) {
                    r = harkd_recognition_ctrl(static_cast<uint16_t>(s),
                                               static_cast<uint16_t>(recSeq));
                    ++recSeq;
                } else if (i % 3 == 1) {
                    r = harkd_mic_test(static_cast<uint16_t>(i));
                } else {
                    r = harkd_key_value(static_cast<uint32_t>(s), static_cast<uint32_t>(keySeq));
                    ++keySeq;
                }
                if (r != 0) failures.fetch_add(1);
                // A 6000-byte payload among frames of at most 8 gives a badly locked write a long
                // stretch to cut into.
                if (i % kFileEvery == 0 && harkd_load_acoustic_model(path.c_str()) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    // Meanwhile the reader thread sends the waiting control requests.
    for (int k = 0; k < kControlRounds; ++k) {
        EXPECT_EQ(harkd_audio_log_ctrl(static_cast<uint16_t>(k + 1)), 0);
        if (!WaitForSlot(kAudioLogCtrl, static_cast<size_t>(k + 1), 10000)) {
            ADD_FAILURE() << "control round " << k << " not completed";
            // Leaves the loop rather than the test: returning here would destroy threads that are
            // still joinable, which terminates the process.
            break;
        }
    }
    for (std::thread &t : senders) t.join();
    if (CountSlot(kAudioLogCtrl) < static_cast<size_t>(kControlRounds)) {
        peer_->CloseClient();  // a torn stream: let the parser give up
    }
    parser.join();

    EXPECT_EQ(failures.load(), 0);
    for (const std::string &e : check.errors) ADD_FAILURE() << e;
    EXPECT_EQ(check.files, kSenders * files_per_sender);
    EXPECT_EQ(check.preEnables, kControlRounds);
    EXPECT_EQ(check.controls, kControlRounds);
    for (int s = 0; s < kSenders; ++s) {
        // Of the indices 0 to 399, 134 leave remainder 0 and 133 leave remainder 2, matching (400
        // + 2) / 3 and 400 / 3.
        EXPECT_EQ(check.nextRec[s], (kFramesPerSender + 2) / 3);
        EXPECT_EQ(check.nextKey[s], kFramesPerSender / 3);
    }
}

// While requests keep going out, the daemon goes away and the process opens
// new descriptors at once (likely to reuse the closed socket's number):
// none of them ever receives a byte.
TEST_F(ConcurrencyTest, RequestsNeverReachReusedDescriptor) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> spammers;
        for (int t = 0; t < 3; ++t) {
            spammers.emplace_back([&] {
                while (!stop.load()) {
                    int r = harkd_mic_test(7);
                    // Which result a request gets depends on how far the teardown has come, so the
                    // errors of a dead or already cleared connection are accepted beside success.
                    if (r != 0 && r != -EIO && r != -EINVAL && r != -ENOTCONN) bad.fetch_add(1);
                }
            });
        }
        // Events are not reset between rounds, so the wait is for one more than the count so far.
        size_t before = CountSlot(kDisconnect);
        peer_->CloseClient();
        ASSERT_TRUE(WaitForSlot(kDisconnect, before + 1));
        std::vector<int> pairs;
        // New descriptors take the lowest free numbers, so eight of them probably cover the one
        // just given up.
        for (int i = 0; i < 4; ++i) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            pairs.push_back(sv[0]);
            pairs.push_back(sv[1]);
        }
        // Gives the spamming threads time to send while the new descriptors are open.
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        stop.store(true);
        // Joined before polling, so no late write can slip in after a descriptor was found empty.
        for (std::thread &t : spammers) t.join();
        // Both ends are polled because a byte written to one end becomes readable at the other.
        for (int fd : pairs) {
            struct pollfd p = {fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "bytes arrived on a reused descriptor";
        }
        // Closed only after all the polls: closing one end makes the other report a hang-up, which
        // would look like arrived bytes.
        for (int fd : pairs) close(fd);
        EXPECT_EQ(bad.load(), 0);
        // A fatal assertion inside the helper only leaves the helper, so the wrapper is needed to
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(ReconnectAfterLoss());
    }
}

}  // namespace
}  // namespace harkd_test
