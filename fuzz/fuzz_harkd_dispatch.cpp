// The client's dispatcher on frames parsed from the input, each payload in a
// buffer of exactly its announced length and the one zero byte the reader
// keeps after it. Every call that reaches the
// recording table is compared with the model of the reply layouts, and the
// record of the last problem with the failure it reports; the pre-enable
// completion is checked byte for byte on a real socket pair.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harkd_fuzz_model.h"
#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"

namespace {

using hushtone_fuzz::Call;
using hushtone_fuzz::Expected;
using hushtone_fuzz::FuzzInput;

constexpr int kMaxFrames = 64;

// The frame's code as the input names it: a code of the protocol as it
// stands. Another value is taken as is when the frame's flags say so (bit
// 7), else it picks a code of the protocol, so that most frames reach a real
// handler. Seeds name their codes, so a new row in the message table changes
// none of them.
FUZZ_NO_COVERAGE uint16_t FrameCode(uint8_t flags, uint16_t named) {
    const uint16_t code = named & static_cast<uint16_t>(~HARKD_MSG_RESPONSE_FLAG);
    if (harkd_find_message(code) != nullptr || (flags & 0x80) != 0) return code;
    return kHarkdMessages[named % kHarkdMessageCount].code;
}

// The control request the input names as waiting for a pre-enable reply,
// or -1 (none) for any code that is not a control request.
FUZZ_NO_COVERAGE int16_t PendingCode(uint16_t named) {
    const HarkdMessage *m = harkd_find_message(named);
    return m != nullptr && harkd_is_control_layout(m->request) ? static_cast<int16_t>(named) : -1;
}

enum SocketMode { kNoSocket, kConnected, kPeerClosed, kSocketModes };

// Reads whatever the client wrote to the peer end (non-blocking).
std::vector<uint8_t> Drain(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buf[256];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

void Mismatch(const std::vector<Call> &got, const Expected &want, uint16_t code, uint16_t len) {
    fprintf(stderr, "frame code 0x%04x length %u\n", code, len);
    if (want.call) hushtone_fuzz::PrintCall("expected", want.what);
    for (const Call &c : got) hushtone_fuzz::PrintCall("got", c);
    hushtone_fuzz::FuzzFail("dispatcher call differs from the model");
}

// The record of the last problem: a call with -5 or -52 finds one made for
// its frame (the kind its check failed, the code, the length, the status
// word), a waiting request that cannot be written one of the sender's, and
// no other frame makes one.
void CheckProblemRecord(uint32_t serialBefore, const Expected &want, uint16_t code,
                        const std::vector<uint8_t> &payload, int16_t pendingBefore, int socketMode) {
    harkd_problem p;
    harkd_last_problem(&p, nullptr, 0);
    const bool hasWord = payload.size() >= 2;
    const bool wordOk = hasWord && payload[0] == 0 && payload[1] == 0;
    const bool preEnable = (code & ~HARKD_MSG_RESPONSE_FLAG) == HARKD_MSG_PRE_ENABLE;
    if (preEnable && pendingBefore > 0 && wordOk) {
        // The waiting request is written: it fails on a closed peer only,
        // and without a socket nothing is tried.
        if (socketMode == kPeerClosed) {
            FUZZ_CHECK(p.serial == serialBefore + 1);
            FUZZ_CHECK(p.kind == HARKD_PROBLEM_SEND_FAILED);
            FUZZ_CHECK(p.code == static_cast<uint16_t>(pendingBefore) && p.length == 2 && p.bytes == 0);
        } else {
            FUZZ_CHECK(p.serial == serialBefore);
        }
        return;
    }
    const bool failed = want.call && (want.what.status == -EIO || want.what.status == -EBADE);
    if (!failed) {
        FUZZ_CHECK(p.serial == serialBefore);
        return;
    }
    FUZZ_CHECK(p.serial == serialBefore + 1);
    FUZZ_CHECK(p.code == code && p.length == payload.size() && p.bytes == 4u + payload.size());
    if (want.what.status == -EBADE) {
        FUZZ_CHECK(p.kind == HARKD_PROBLEM_REPLY_TOO_SHORT && p.status_word == 0);
    } else if (hasWord) {
        FUZZ_CHECK(p.kind == HARKD_PROBLEM_STATUS_WORD);
        FUZZ_CHECK(p.status_word == ((payload[0] << 8) | payload[1]) && p.status_word != 0);
    } else {
        FUZZ_CHECK(p.kind == HARKD_PROBLEM_NO_STATUS_WORD && p.status_word == -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hushtone_fuzz::QuietHostStandIns();
    hushtone_fuzz::ExpectCallbacksOffThread(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t mask = in.u32();
    const uint16_t pendingChoice = in.u16();
    const uint16_t pendingArg = in.u16();
    const int socketMode = in.u8() % kSocketModes;

    int fds[2] = {-1, -1};
    if (socketMode != kNoSocket) {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        if (socketMode == kPeerClosed) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
    gHarkdSocket.store(fds[0]);
    gHarkdCallbacks.store(hushtone_fuzz::RecordingTable(mask));
    int16_t pending = PendingCode(pendingChoice);
    if (pending > 0) gHarkdPendingRecord.store(harkd_pending_make(pending, pendingArg));
    hushtone_fuzz::TakeCalls();

    for (int f = 0; f < kMaxFrames && !in.empty(); ++f) {
        const uint8_t flags = in.u8();
        uint16_t code = FrameCode(flags, in.u16());
        if (flags & 0x01) code |= HARKD_MSG_RESPONSE_FLAG;
        uint16_t length = static_cast<uint16_t>(in.size());
        // The reader hands over only whole payloads.
        if (length > in.remaining()) length = static_cast<uint16_t>(in.remaining());
        size_t got = 0;
        const uint8_t *bytes = in.take(length, &got);
        uint8_t *payload = nullptr;
        if (length > 0) {
            payload = static_cast<uint8_t *>(malloc(length + 1u));
            memcpy(payload, bytes, length);
            payload[length] = 0;
        }
        const std::vector<uint8_t> original(bytes, bytes + length);

        const int16_t pendingBefore = pending;
        const uint16_t argBefore = harkd_pending_arg(gHarkdPendingRecord.load());
        Expected want = hushtone_fuzz::ModelFrame(code, original.data(), length, mask, &pending,
                                                  socketMode == kConnected);
        harkd_problem before;
        harkd_last_problem(&before, nullptr, 0);
        harkd_dispatch(code, payload, length);
        free(payload);
        CheckProblemRecord(before.serial, want, code, original, pendingBefore, socketMode);

        std::vector<Call> calls = hushtone_fuzz::TakeCalls();
        if (calls.size() != (want.call ? 1u : 0u) || (want.call && !(calls[0] == want.what))) {
            Mismatch(calls, want, code, length);
        }
        FUZZ_CHECK(harkd_pending_code(gHarkdPendingRecord.load()) == pending);
        if (pendingBefore > 0 && pending < 0) {
            FUZZ_CHECK(gHarkdPendingRecord.load() == HARKD_PENDING_NONE);
        }

        if (socketMode == kConnected) {
            std::vector<uint8_t> sent = Drain(fds[1]);
            if (want.sendsPending) {
                uint8_t arg[2];
                memcpy(arg, &argBefore, sizeof(arg));  // held in wire order
                const uint8_t frame[6] = {static_cast<uint8_t>(pendingBefore >> 8),
                                          static_cast<uint8_t>(pendingBefore),
                                          0,
                                          2,
                                          arg[0],
                                          arg[1]};
                FUZZ_CHECK(sent.size() == sizeof(frame));
                FUZZ_CHECK(memcmp(sent.data(), frame, sizeof(frame)) == 0);
            } else {
                FUZZ_CHECK(sent.empty());
            }
        }
    }

    gHarkdCallbacks.store(nullptr);
    gHarkdSocket.store(-1);
    gHarkdPendingRecord.store(HARKD_PENDING_NONE);
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    return 0;
}
