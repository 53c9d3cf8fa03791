// Shared by the daemon-stream fuzz targets: the tests' recording callback
// table, read back as calls to compare, and a plain model of the replies'
// decoding that says which call each received frame must produce.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "harkd/harkd.h"
#include "tests/support/callback_recorder.h"

namespace hushtone_fuzz {

// Slot numbers, the positions in harkd_callbacks: the shared recorder's
// kMicTest, ..., kDisconnect.
using namespace hushtone_recorder;

struct Call {
    int slot = -1;
    int status = 0;
    uint32_t a = 0;  // age, count or first number
    uint32_t b = 0;  // 16-bit field or second number
    // Decoded data the callback was handed: the 21 values and 3 fields of a
    // noise estimate (as host-order words), the times of a mode times
    // reply, the version bytes' length as a string and their first byte.
    std::vector<uint32_t> data;

    bool operator==(const Call &o) const {
        return slot == o.slot && status == o.status && a == o.a && b == o.b && data == o.data;
    }
};

// The shared recorder's table (tests/support/callback_recorder.h): every
// slot's calls go to one process-wide list (callbacks run on one thread at
// a time). `slotMask` bit n set means slot n is in the table; disconnect_cb
// is always set.
const harkd_callbacks *RecordingTable(uint32_t slotMask);
// The calls recorded since the last take, each checked (the recorder's
// argument rules, the thread and the alignment below).
std::vector<Call> TakeCalls();
// When set, each callback checks that it runs on a thread other than this
// one (the reader's), and 4-byte alignment of the uint32 pointers it gets.
void ExpectCallbacksOffThread(bool offThread);

// What the dispatcher must do with one frame.
struct Expected {
    bool call = false;  // a callback is due
    Call what;
    bool sendsPending = false;  // a pre-enable completion frame is written
};

// `pending` is the control request waiting for a pre-enable reply (-1 when
// none); the model updates it as the dispatcher must. `sendOk` says whether
// the completion frame can be written.
Expected ModelFrame(uint16_t code, const uint8_t *payload, uint16_t length, uint32_t slotMask,
                    int16_t *pending, bool sendOk);

// Describes a call for a failure message.
void PrintCall(const char *label, const Call &call);

}  // namespace hushtone_fuzz
