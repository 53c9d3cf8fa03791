// The record of the last problem on the connection, and its description in
// one line. Written by the reader (a reply that fails its check, the end of
// the connection) and by senders (a frame that cannot be written), read by
// any thread, under a lock of its own that is held for a copy and under
// which nothing else is taken.
//
// The reader keeps a record of its own beside the latest: a callback runs
// on the reader and is told what the reader recorded just before calling
// it, even if another thread's write failed in between. Once the end of the
// connection is recorded, a write that fails on it follows from that end
// and does not replace it.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"

namespace {

pthread_mutex_t gProblemLock = PTHREAD_MUTEX_INITIALIZER;
// The latest problem, whoever recorded it.
harkd_problem gProblem = {HARKD_PROBLEM_NONE, 0, -1, 0, 0, 0, 0};
// The latest the reader recorded: what its callbacks are told.
harkd_problem gReaderProblem = {HARKD_PROBLEM_NONE, 0, -1, 0, 0, 0, 0};
uint32_t gSerial = 0;
// The client shut the connection down after a torn write: that write, kept
// here, is why the connection then ends.
bool gShutDown = false;
harkd_problem gTornWrite = {};
// The end of the connection is recorded.
bool gEnded = false;

harkd_problem no_problem() {
    harkd_problem p = {};
    p.kind = HARKD_PROBLEM_NONE;
    p.status_word = -1;
    return p;
}

// Stores `p` as the latest problem, with the next serial, and as the
// reader's when the reader recorded it. Lock held.
void store_locked(harkd_problem p, bool byReader) {
    p.serial = ++gSerial;
    gProblem = p;
    if (byReader) gReaderProblem = p;
}

bool is_write_problem(int32_t kind) {
    return kind == HARKD_PROBLEM_SEND_FAILED || kind == HARKD_PROBLEM_TORN_WRITE;
}

// ---- the line ----

// The caller's buffer as the description fills it.
struct Line {
    char *text;
    size_t size;
    size_t used;  // characters written, the NUL after them not counted
};

// Appends to the line, cut to fit; the line stays NUL-terminated.
__attribute__((format(printf, 2, 3))) void add(Line *line, const char *format, ...) {
    if (line->size == 0 || line->used + 1 >= line->size) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line->text + line->used, line->size - line->used, format, args);
    va_end(args);
    if (n < 0) return;
    line->used += static_cast<size_t>(n);
    if (line->used >= line->size) line->used = line->size - 1;
}

// The row of a frame's code, bit 15 taken off; null outside the protocol.
const HarkdMessage *row_of(uint16_t code) {
    return harkd_find_message(static_cast<uint16_t>(code & ~HARKD_MSG_RESPONSE_FLAG));
}

bool is_reply(uint16_t code) { return (code & HARKD_MSG_RESPONSE_FLAG) != 0; }

// "NOISE_ESTIMATE reply 0x800A", or "frame 0x5C39" for any other code.
void add_frame(Line *line, uint16_t code) {
    const HarkdMessage *m = row_of(code);
    if (m != nullptr && is_reply(code)) {
        add(line, "%s reply 0x%04X", m->name, code);
    } else {
        add(line, "frame 0x%04X", code);
    }
}

// " (a NOISE_ESTIMATE reply)" after a code that is one; nothing otherwise.
void add_reply_name(Line *line, uint16_t code) {
    const HarkdMessage *m = row_of(code);
    if (m != nullptr && is_reply(code)) add(line, " (a %s reply)", m->name);
}

// "request 0x000B (DSP_VERSION)".
void add_request(Line *line, uint16_t code) {
    const HarkdMessage *m = row_of(code);
    add(line, "request 0x%04X", code);
    if (m != nullptr) add(line, " (%s)", m->name);
}

const char *plural(uint32_t n) { return n == 1 ? "" : "s"; }

bool is_pre_enable(uint16_t code) {
    return (code & ~HARKD_MSG_RESPONSE_FLAG) == HARKD_MSG_PRE_ENABLE;
}

// What the layout of a reply needs, after "N payload bytes, ".
void add_layout_need(Line *line, uint16_t code) {
    const HarkdMessage *m = row_of(code);
    const HarkdReply layout = m != nullptr ? m->reply : HarkdReply::Status;
    switch (layout) {
        case HarkdReply::NoiseEstimate:
            add(line, "%d needed", HARKD_NOISE_ESTIMATE_REPLY_SIZE);
            break;
        case HarkdReply::KeyValue:
            add(line, "%d needed", HARKD_KEY_VALUE_REPLY_SIZE);
            break;
        case HarkdReply::DspVersion:
            add(line, "the status word and at least one version byte needed");
            break;
        case HarkdReply::ModeTimes:
            add(line, "the status word and one or more whole 4-byte times needed");
            break;
        case HarkdReply::Status:
        case HarkdReply::Notify:
        case HarkdReply::PreEnable:
            add(line, "2 needed");
            break;
    }
}

void add_reply_problem(Line *line, const harkd_problem &p) {
    const uint32_t payload = p.length;
    switch (p.kind) {
        case HARKD_PROBLEM_STATUS_WORD:
            add(line, "%s: status word %d in ",
                is_pre_enable(p.code) ? "the daemon refused the pre-enable exchange"
                                      : "the daemon reported a failure",
                static_cast<int>(p.status_word));
            add_frame(line, p.code);
            break;
        case HARKD_PROBLEM_NO_STATUS_WORD:
            add_frame(line, p.code);
            add(line, " had no status word (%u payload byte%s)", payload, plural(payload));
            break;
        case HARKD_PROBLEM_REPLY_TOO_SHORT:
            add_frame(line, p.code);
            add(line, " was shorter than its layout: %u payload byte%s, ", payload,
                plural(payload));
            add_layout_need(line, p.code);
            break;
    }
    if (is_pre_enable(p.code)) add(line, "; the waiting request was not sent");
}

// Why a write failed: its errno, or ETIMEDOUT for its bound.
void add_write_error(Line *line, int error) {
    if (error == ETIMEDOUT) {
        add(line, "the write time-out ran out");
    } else {
        add(line, "%s", strerror(error));
    }
}

void add_write_problem(Line *line, const harkd_problem &p) {
    const uint32_t total = HARKD_HEADER_SIZE + static_cast<uint32_t>(p.length);
    add_request(line, p.code);
    if (p.kind == HARKD_PROBLEM_SEND_FAILED) {
        add(line, " could not be written, nothing of its %u bytes went out (", total);
        add_write_error(line, p.error);
        add(line, ")");
    } else {
        add(line, " was cut after %u of its %u bytes (", p.bytes, total);
        add_write_error(line, p.error);
        add(line, "); the client shut the connection down");
    }
}

// Where in a frame the stream ended: "2 of its 4 header bytes" or "49 of
// its 98 payload bytes".
void add_frame_progress(Line *line, const harkd_problem &p, const char *verb) {
    if (p.bytes < HARKD_HEADER_SIZE) {
        add(line, "%u of its %d header bytes %s", p.bytes, HARKD_HEADER_SIZE, verb);
    } else {
        add(line, "%u of its %u payload bytes %s", p.bytes - HARKD_HEADER_SIZE,
            static_cast<uint32_t>(p.length), verb);
    }
}

void add_end_problem(Line *line, const harkd_problem &p) {
    const bool headerWhole = p.bytes >= HARKD_HEADER_SIZE;
    switch (p.kind) {
        case HARKD_PROBLEM_DAEMON_CLOSED:
            add(line, "the daemon closed the connection");
            if (p.error != 0) add(line, " (%s)", strerror(p.error));
            break;
        case HARKD_PROBLEM_CLOSED_IN_FRAME:
            add(line, "the daemon closed the connection inside ");
            if (headerWhole) {
                add_frame(line, p.code);
            } else {
                add(line, "a frame's header");
            }
            add(line, ": ");
            add_frame_progress(line, p, "had come");
            if (p.error != 0) add(line, " (%s)", strerror(p.error));
            break;
        case HARKD_PROBLEM_FRAME_TIME_OUT:
            add(line, "malformed frame from the daemon: ");
            if (headerWhole) {
                add(line, "code 0x%04X", p.code);
                add_reply_name(line, p.code);
                add(line, " announced %u payload bytes, of which only %u came", p.length,
                    p.bytes - HARKD_HEADER_SIZE);
            } else {
                add(line, "only %u of its %d header bytes came", p.bytes, HARKD_HEADER_SIZE);
            }
            add(line, " within the %d s frame time-out; the client closed the connection",
                HARKD_FRAME_TIMEOUT_MS / 1000);
            break;
        case HARKD_PROBLEM_READ_FAILED:
            add(line, "reading from the daemon failed (%s)", strerror(p.error));
            if (p.bytes > 0) {
                add(line, " inside ");
                if (headerWhole) {
                    add_frame(line, p.code);
                } else {
                    add(line, "a frame's header");
                }
            }
            add(line, "; the client closed the connection");
            break;
        case HARKD_PROBLEM_NO_MEMORY:
            add(line, "no memory for the %u payload bytes of ", p.length);
            add_frame(line, p.code);
            add(line, "; the client closed the connection");
            break;
        case HARKD_PROBLEM_INTERRUPTED:
            add(line, "a SIGINT to the process ended the connection (the client's handler)");
            break;
        case HARKD_PROBLEM_ENDED_FOR_ALL:
            add(line, "harkd_disconnect ended the connection for every user of it");
            break;
    }
}

void describe(const harkd_problem &p, Line *line) {
    switch (p.kind) {
        case HARKD_PROBLEM_NONE:
            add(line, "no problem since the connection was made");
            break;
        case HARKD_PROBLEM_STATUS_WORD:
        case HARKD_PROBLEM_NO_STATUS_WORD:
        case HARKD_PROBLEM_REPLY_TOO_SHORT:
            add_reply_problem(line, p);
            break;
        case HARKD_PROBLEM_SEND_FAILED:
        case HARKD_PROBLEM_TORN_WRITE:
            add_write_problem(line, p);
            break;
        default:
            add_end_problem(line, p);
            break;
    }
}

}  // namespace

void harkd_problem_record(harkd_problem problem) {
    pthread_mutex_lock(&gProblemLock);
    if (!(gEnded && is_write_problem(problem.kind))) {
        if (problem.kind == HARKD_PROBLEM_TORN_WRITE) {
            gShutDown = true;
            gTornWrite = problem;
        }
        store_locked(problem, false);
    }
    pthread_mutex_unlock(&gProblemLock);
}

void harkd_problem_reader_takes_latest() {
    pthread_mutex_lock(&gProblemLock);
    gReaderProblem = gProblem;
    pthread_mutex_unlock(&gProblemLock);
}

void harkd_problem_record_reply(int32_t kind, uint16_t code, const uint8_t *payload,
                                uint16_t length) {
    harkd_problem p = no_problem();
    p.kind = kind;
    p.code = code;
    p.length = length;
    p.bytes = HARKD_HEADER_SIZE + static_cast<uint32_t>(length);
    if (payload != nullptr && length >= 2) p.status_word = harkd_get_be16(payload);
    pthread_mutex_lock(&gProblemLock);
    store_locked(p, true);
    pthread_mutex_unlock(&gProblemLock);
}

void harkd_problem_record_end(harkd_problem problem) {
    pthread_mutex_lock(&gProblemLock);
    store_locked(gShutDown ? gTornWrite : problem, true);
    gEnded = true;
    pthread_mutex_unlock(&gProblemLock);
}

namespace {

void clear_locked() {
    gProblem = no_problem();
    gReaderProblem = no_problem();
    gShutDown = false;
    gEnded = false;
}

}  // namespace

void harkd_problem_clear() {
    pthread_mutex_lock(&gProblemLock);
    clear_locked();
    pthread_mutex_unlock(&gProblemLock);
}

void harkd_problem_reset_in_child() {
    pthread_mutex_init(&gProblemLock, nullptr);
    clear_locked();
}

harkd_problem harkd_problem_make(int32_t kind) {
    harkd_problem p = no_problem();
    p.kind = kind;
    return p;
}

extern "C" int harkd_last_problem(harkd_problem *problem, char *line, size_t size) {
    // Callbacks run on the reader, which holds no lock while they run.
    const bool reader = harkd_on_reader_thread();
    pthread_mutex_lock(&gProblemLock);
    const harkd_problem p = reader ? gReaderProblem : gProblem;
    pthread_mutex_unlock(&gProblemLock);
    if (problem != nullptr) *problem = p;
    if (line != nullptr && size > 0) {
        line[0] = '\0';
        Line out = {line, size, 0};
        describe(p, &out);
    }
    return p.kind;
}
