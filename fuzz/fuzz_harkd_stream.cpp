// The byte stream from the daemon, through the client's real reader thread
// and dispatcher, on a real Unix socket.
//
// Each input is one connection: the client connects to a listening socket of
// this process (through the path redirection), optionally starts a control
// request whose pre-enable exchange the stream may complete, and receives
// the input's bytes and the end of the stream, sometimes raced by a
// disconnect of its own. With the end of the stream alone the reader must
// report exactly the calls the model derives from the whole frames, then one
// disconnect_cb, and release the connection; the client must have written
// exactly the control request and the completions due. A reader that hangs
// trips the fuzzer's time-out.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harkd_fuzz_model.h"
#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"
#include "host/testsupport/connect_redirect.h"

namespace {

using hushtone_fuzz::Call;
using hushtone_fuzz::Expected;
using hushtone_fuzz::FuzzInput;

int gListenFd = -1;
std::string gDir;
std::string gSocketPath;

void RemoveSocket() {
    if (!gSocketPath.empty()) unlink(gSocketPath.c_str());
    if (!gDir.empty()) rmdir(gDir.c_str());
}

void Listen() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp");
    pattern += "/htfz-XXXXXX";
    if (pattern.size() > 80) pattern = "/tmp/htfz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    gDir = pattern;
    gSocketPath = gDir + "/harkd.sock";
    gListenFd = socket(AF_UNIX, SOCK_STREAM, 0);
    FUZZ_CHECK(gListenFd >= 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, gSocketPath.c_str(), gSocketPath.size());
    FUZZ_CHECK(bind(gListenFd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0);
    FUZZ_CHECK(listen(gListenFd, 4) == 0);
    atexit(RemoveSocket);
    connect_redirect_set_path(gSocketPath.c_str());
}

void SendAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away: what it read stays checked
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Everything the client wrote, up to its end of the stream.
std::vector<uint8_t> ReadToEnd(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buf[512];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) hushtone_fuzz::FuzzFail("client never closed its end");
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

// Waits, bounded, until cond() holds.
template <typename Cond>
void WaitFor(Cond cond, const char *what) {
    for (int i = 0; i < 200000 && !cond(); ++i) usleep(50);
    if (!cond()) hushtone_fuzz::FuzzFail(what);
}

void PutFrame(std::vector<uint8_t> *out, uint16_t code, uint16_t length, const uint8_t *p) {
    out->push_back(static_cast<uint8_t>(code >> 8));
    out->push_back(static_cast<uint8_t>(code));
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length));
    out->insert(out->end(), p, p + length);
}

// The control request the input names (its code), if it is one: its slot
// and its function.
struct Control {
    uint16_t code;
    int slot;
    int (*fn)(uint16_t);
};

// The function of each control request of the message table.
const struct {
    uint16_t code;
    int (*fn)(uint16_t);
} kControlFunctions[] = {
    {HARKD_MSG_EVENT_LOG_CTRL, harkd_event_log_ctrl},
    {HARKD_MSG_AUDIO_LOG_CTRL, harkd_audio_log_ctrl},
    {HARKD_MSG_AUDIO_BUF_CTRL, harkd_audio_buf_ctrl},
};

FUZZ_NO_COVERAGE bool FindControl(uint16_t named, Control *control) {
    const HarkdMessage *m = harkd_find_message(named);
    if (m == nullptr || !harkd_is_control_layout(m->request)) return false;
    control->fn = nullptr;
    for (const auto &f : kControlFunctions) {
        if (f.code == named) control->fn = f.fn;
    }
    FUZZ_CHECK(control->fn != nullptr);  // every control request has its line above
    control->code = named;
    control->slot = m->slot;
    return true;
}

bool IsPrefix(const std::vector<uint8_t> &prefix, const std::vector<uint8_t> &whole) {
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

void Report(const std::vector<Call> &got, const std::vector<Call> &want) {
    for (const Call &c : want) hushtone_fuzz::PrintCall("expected", c);
    for (const Call &c : got) hushtone_fuzz::PrintCall("got", c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hushtone_fuzz::QuietHostStandIns();
    hushtone_fuzz::ExpectCallbacksOffThread(true);
    Listen();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t mask = in.u32();
    const uint16_t controlChoice = in.u16();
    const uint16_t controlValue = in.u16();
    const bool ownDisconnect = (in.u8() & 0x0F) == 0x0F;
    size_t streamSize = 0;
    const uint8_t *stream = in.take(in.remaining(), &streamSize);

    hushtone_fuzz::TakeCalls();
    int16_t pending = harkd_pending_code(gHarkdPendingRecord.load());
    const harkd_callbacks *table = hushtone_fuzz::RecordingTable(mask);
    FUZZ_CHECK(harkd_connect_ver(HARKD_LIB_VERSION, table) == 0);
    const int peer = accept(gListenFd, nullptr, nullptr);
    FUZZ_CHECK(peer >= 0);

    // The frames the client must write: the control request first.
    std::vector<uint8_t> wantSent;
    Control c = {};
    if (FindControl(controlChoice, &c)) {
        const int status = c.fn(controlValue);
        uint8_t bytes[4];
        if ((mask >> c.slot & 1u) == 0) {
            FUZZ_CHECK(status == -22);
        } else if (controlValue == 0) {
            FUZZ_CHECK(status == 0);
            bytes[0] = bytes[1] = 0;
            PutFrame(&wantSent, c.code, 2, bytes);
        } else if (pending > 0) {
            FUZZ_CHECK(status == -16);
        } else {
            FUZZ_CHECK(status == 0);
            pending = static_cast<int16_t>(c.code);
            const uint8_t preEnable[4] = {0x00, 0x1E, 0x84, 0x80};
            PutFrame(&wantSent, HARKD_MSG_PRE_ENABLE, 4, preEnable);
        }
    }
    // The model of what the whole frames of the stream must do.
    std::vector<Call> wantCalls;
    const uint16_t pendingArg = harkd_pending_arg(gHarkdPendingRecord.load());
    for (size_t at = 0; at + 4 <= streamSize;) {
        const uint16_t code = static_cast<uint16_t>(stream[at] << 8 | stream[at + 1]);
        const uint16_t length = static_cast<uint16_t>(stream[at + 2] << 8 | stream[at + 3]);
        if (at + 4 + length > streamSize) break;  // cut: the connection ends inside it
        const int16_t pendingBefore = pending;
        Expected e = hushtone_fuzz::ModelFrame(code, length > 0 ? stream + at + 4 : nullptr, length,
                                               mask, &pending, true);
        if (e.call) wantCalls.push_back(e.what);
        if (e.sendsPending) {
            uint8_t arg[2];
            memcpy(arg, &pendingArg, sizeof(arg));  // held in wire order
            PutFrame(&wantSent, static_cast<uint16_t>(pendingBefore), 2, arg);
        }
        at += 4 + length;
    }

    SendAll(peer, stream, streamSize);
    // The end of the stream comes in either case, so that a frame cut short
    // ends at once instead of after the receive time-out.
    shutdown(peer, SHUT_WR);
    if (ownDisconnect) {
        // Races the reader's own discovery of the end of the stream.
        harkd_disconnect();
        FUZZ_CHECK(gHarkdSocket.load() == -1);
    } else {
        WaitFor([] { return gHarkdSocket.load() == -1; }, "reader never released the connection");
    }
    wantCalls.push_back(Call());
    wantCalls.back().slot = hushtone_fuzz::kDisconnect;
    const std::vector<uint8_t> sent = ReadToEnd(peer);
    close(peer);
    // The reader may still be on its way out; a new connection waits for it.
    WaitFor([] { return gHarkdReaderRunning.load() == 0; }, "reader never ended");

    const std::vector<Call> calls = hushtone_fuzz::TakeCalls();
    if (ownDisconnect) {
        // Stopped part-way: what was reported must be a prefix of the model,
        // the disconnect_cb included only if the reader saw the end first.
        bool prefix = calls.size() <= wantCalls.size() &&
                      std::equal(calls.begin(), calls.end(), wantCalls.begin());
        if (prefix && !calls.empty() && calls.back().slot == hushtone_fuzz::kDisconnect) {
            prefix = calls.size() == wantCalls.size();
        }
        if (!prefix) Report(calls, wantCalls);
        FUZZ_CHECK(prefix);
        FUZZ_CHECK(IsPrefix(sent, wantSent));
    } else {
        if (calls != wantCalls) Report(calls, wantCalls);
        FUZZ_CHECK(calls == wantCalls);
        FUZZ_CHECK(sent == wantSent);
        FUZZ_CHECK(harkd_pending_code(gHarkdPendingRecord.load()) == pending);
    }
    return 0;
}
