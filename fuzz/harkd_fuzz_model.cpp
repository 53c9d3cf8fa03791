/*
 * Gives the fuzz targets two lists of calls in one form, so that they can be compared with ==. One
 * comes from the recording table the client is handed, whose calls are converted to plain
 * host-order words; the other comes from a model that decodes each raw frame by its reply layout.
 * A target gets a table for its slot mask, feeds frames to the client and to the model with the
 * same mask, then takes the recorded calls and compares them. The model keeps no state of its own:
 * the waiting control request is passed in and updated through a pointer.
 */
#include "fuzz/harkd_fuzz_model.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "fuzz/fuzz_support.h"

namespace hushtone_fuzz {

namespace {

std::atomic<bool> gOffThread{false};
// Set by the first RecordingTable call, so that call must come from the thread the callbacks are
// compared against.
pthread_t gMainThread;

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t *p) {
    // The casts keep the shifts unsigned: a first byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

harkd_callbacks gTables[2] = {};  // the one handed out is rebuilt per mask
int gNextTable = 0;

bool HasSlot(uint32_t mask, int slot) { return slot == kDisconnect || (mask >> slot) & 1u; }

// The slot of a code answered by a status reply, -1 for others.
int StatusSlotOf(uint16_t code) {
    const HarkdMessage *m = harkd_find_message(code);
    return m != nullptr && m->reply == HarkdReply::Status ? m->slot : -1;
}

// A recorded call as the model describes it: the decoded data the callback
// was handed, as host-order words (a version as its length as a string and
// its first byte).
FUZZ_NO_COVERAGE Call FromRecorded(const hushtone_recorder::Call &r) {
    Call c;
    c.slot = r.slot;
    c.status = r.status;
    c.a = r.first;
    // The OR serves both layouts as long as a call sets only one of the two.
    c.b = r.second | r.field;  // key value: second number; noise: the field
    c.data.assign(r.values.begin(), r.values.end());
    for (uint16_t t : r.trailer) c.data.push_back(t);
    if (r.slot == kDspVersion && r.hasPointer) {
        c.data.push_back(static_cast<uint32_t>(r.version.size()));
        c.data.push_back(r.version.empty() ? 0u : static_cast<uint8_t>(r.version[0]));
    }
    return c;
}

}  // namespace

const harkd_callbacks *RecordingTable(uint32_t slotMask) {
    static bool init = [] {
        gMainThread = pthread_self();
        return true;
    }();
    (void)init;
    // Two tables used in turn, so the one a previous connection holds is not
    // rewritten under a reader that may still be ending.
    harkd_callbacks &t = gTables[gNextTable];
    // With two tables, the pointer from one call is rewritten by the second call after it.
    gNextTable ^= 1;
    t = hushtone_recorder::Table(slotMask | 1u << kDisconnect);
    return &t;
}

std::vector<Call> TakeCalls() {
    FUZZ_CHECK(hushtone_recorder::BadCalls() == 0);
    std::vector<Call> calls;
    for (const hushtone_recorder::Call &r : hushtone_recorder::TakeCalls()) {
        if (gOffThread.load()) {
            FUZZ_CHECK(!pthread_equal(r.thread, gMainThread));
            FUZZ_CHECK(r.aligned);
        }
        calls.push_back(FromRecorded(r));
    }
    return calls;
}

void ExpectCallbacksOffThread(bool offThread) { gOffThread.store(offThread); }

Expected ModelFrame(uint16_t rawCode, const uint8_t *payload, uint16_t length, uint32_t mask,
                    int16_t *pending, bool sendOk) {
    Expected e;
    // Drops the response flag, so 0x8004 and 0x0004 are modelled alike.
    const uint16_t code = rawCode & 0x7FFF;
    const bool hasStatus = payload != nullptr && length >= 2;
    const bool ok = hasStatus && Be16(payload) == 0;
    auto call = [&](int slot, int status) {
        // The slot and status are filled in even when the mask lacks the slot, so e.what counts
        // only if e.call is true.
        e.call = HasSlot(mask, slot);
        e.what.slot = slot;
        e.what.status = status;
    };

    const HarkdMessage *m = harkd_find_message(code);
    if (m == nullptr) return e;  // logged and dropped
    const int slot = m->slot;
    switch (m->reply) {
        case HarkdReply::Status:
            call(slot, ok ? 0 : -5);
            break;
        case HarkdReply::Notify:
            // Only the low byte of the first word is tested; any other value gives no call rather
            // than a failure.
            if (payload != nullptr && length >= 2 && payload[1] == 1) call(slot, 0);
            break;
        case HarkdReply::PreEnable:
            // A reply with nothing waiting has no effect. Otherwise the request is cleared on
            // success and failure alike, and a failure is reported to the slot of the waiting
            // request.
            if (*pending > 0) {
                if (ok && sendOk) {
                    e.sendsPending = true;
                } else {
                    call(StatusSlotOf(static_cast<uint16_t>(*pending)), -5);
                }
                *pending = -1;
            }
            break;
        case HarkdReply::NoiseEstimate:
            if (!ok) {
                // Failed replies leave a and b zero and data empty, so the recorded call must
                // carry no values either.
                call(slot, -5);
            } else if (length < HARKD_NOISE_ESTIMATE_REPLY_SIZE) {
                call(slot, -52);
            } else {
                call(slot, 0);
                e.what.b = Be16(payload + 2);
                e.what.a = Be32(payload + 4);
                for (int i = 0; i < HARKD_NOISE_ESTIMATE_VALUE_COUNT; ++i) {
                    e.what.data.push_back(Be32(payload + 8 + 4 * i));
                }
                // The 21 values fill bytes 8 to 91, so these three words end at byte 98, the
                // minimum length; anything longer is ignored.
                for (int i = 0; i < 3; ++i) e.what.data.push_back(Be16(payload + 92 + 2 * i));
            }
            break;
        case HarkdReply::DspVersion:
            if (!ok) {
                call(slot, -5);
            } else if (length <= 2) {
                call(slot, -52);
            } else {
                call(slot, 0);
                // The bytes up to their own zero byte, or to the end of the
                // payload, where the reader keeps one.
                uint32_t n = 0;
                while (2u + n < length && payload[2 + n] != 0) ++n;
                // For the payload 00 00 41 31 00 with length 5, n is 2 and the data is 2, 0x41.
                e.what.data.push_back(n);
                e.what.data.push_back(n > 0 ? payload[2] : 0u);
            }
            break;
        case HarkdReply::ModeTimes:
            if (!ok) {
                // Length 10 gives (10 - 2) / 4 = 2 times; length 9 leaves 7 bytes, not a multiple
                // of 4, and gives -52.
                call(slot, -5);
            } else if (length <= 2 || (length - 2) % 4 != 0) {
                call(slot, -52);
            } else {
                call(slot, 0);
                e.what.a = static_cast<uint32_t>((length - 2) / 4);
                for (uint32_t i = 0; i < e.what.a; ++i) {
                    e.what.data.push_back(Be32(payload + 2 + 4 * i));
                }
            }
            break;
        case HarkdReply::KeyValue:
            if (!ok) {
                call(slot, -5);
            } else if (length < HARKD_KEY_VALUE_REPLY_SIZE) {
                call(slot, -52);
            } else {
                call(slot, 0);
                e.what.a = Be32(payload + 2);
                e.what.b = Be32(payload + 6);
            }
            break;
    }
    return e;
}

void PrintCall(const char *label, const Call &call) {
    fprintf(stderr, "%s: slot %d status %d a %u b %u data[%zu]", label, call.slot, call.status,
            call.a, call.b, call.data.size());
    // At most eight words are printed, while the bracketed number gives the full count.
    for (size_t i = 0; i < call.data.size() && i < 8; ++i) fprintf(stderr, " %08x", call.data[i]);
    fprintf(stderr, "\n");
}

}  // namespace hushtone_fuzz
