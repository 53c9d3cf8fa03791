// The client tests' view of the shared callback recorder
// (tests/support/callback_recorder.h): its slot numbers and calls, under the
// names these tests use, with the tests' own wait bound.
#pragma once

#include <stdint.h>

#include <vector>

#include "harkd/harkd.h"
#include "tests/harkd/thread_probe.h"
#include "tests/support/callback_recorder.h"

namespace harkd_test {

using namespace hushtone_recorder;  // the slot numbers kMicTest, ... kSlotCount
using Event = hushtone_recorder::Call;

// Every slot set to a recording function.
inline harkd_callbacks FullTable() { return Table(kAllSlots); }
// Only disconnect_cb set.
inline harkd_callbacks DisconnectOnlyTable() { return Table(1u << kDisconnect); }
// The table with one slot cleared.
inline harkd_callbacks TableWithout(int slot) { return Table(kAllSlots & ~(1u << slot)); }

inline void ResetEvents() { Reset(); }
inline std::vector<Event> Events() { return Calls(); }
// Waits up to timeoutMs until at least `count` events have been recorded.
inline bool WaitForEvents(size_t count, int timeoutMs = kWaitMs) { return WaitForCalls(count, timeoutMs); }
// Waits until `count` events of the slot have been recorded.
inline bool WaitForSlot(int slot, size_t count, int timeoutMs = kWaitMs) {
    return WaitForSlotCalls(slot, count, timeoutMs);
}
inline size_t CountSlot(int slot) { return CountSlotCalls(slot); }
// The thread that ran the most recent recorded callback: the reader.
inline ReaderThread LastCallbackThread() {
    const Event last = LastCall();
    ReaderThread t;
    t.handle = last.thread;
    t.tid = last.tid;
    return t;
}

}  // namespace harkd_test
