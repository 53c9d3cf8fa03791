/*
 * Records the calls a harkd client makes to its callback table, so that a test thread can wait for
 * them and compare what arrived. The callbacks turn their arguments into an Event and pass it to
 * record(), which appends it under one lock, notes the calling thread and wakes the waiters.
 * Pointer arguments are read out during the callback, so a test compares copies and not the
 * client's memory. The tables built here feed one process-wide list, so a test empties it with
 * ResetEvents() before counting its own events.
 */
#include "tests/harkd/recorder.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace harkd_test {

namespace {

// The lock guards the other members; changed is signalled once an event has been appended.
struct Recorded {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
    ReaderThread last;
};

Recorded &recorded() {
    static Recorded *r = new Recorded();  // reader callbacks may come at exit
    return *r;
}

// Runs on the thread that made the callback, so pthread_self() and CurrentTid() name that thread.
// Thread and event are stored under one lock: a waiter woken by the event also finds its thread in
// last.
void record(const Event &e) {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    r.last.handle = pthread_self();
    r.last.tid = CurrentTid();
    r.events.push_back(e);
    r.changed.notify_all();
}

void record_status(int slot, int status) {
    Event e;
    e.slot = slot;
    e.status = status;
    record(e);
}

bool is_aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

void on_load_firmware(int s) { record_status(kLoadFirmware, s); }
void on_notify() { record_status(kNotify, 0); }
void on_acoustic(int s) { record_status(kAcousticModel, s); }
void on_language(int s) { record_status(kLanguageModel, s); }
void on_mic(int s) { record_status(kMicTest, s); }
void on_sensor(int s) { record_status(kSensorHubTest, s); }
void on_interrupt(int s) { record_status(kInterruptTest, s); }
void on_event_log(int s) { record_status(kEventLogCtrl, s); }
void on_audio_log(int s) { record_status(kAudioLogCtrl, s); }
void on_audio_buf(int s) { record_status(kAudioBufCtrl, s); }
void on_dock(int s) { record_status(kDockState, s); }
void on_recognition(int s) { record_status(kRecognitionCtrl, s); }
void on_disconnect() { record_status(kDisconnect, 0); }

// Copies the estimates and then the six bytes behind them, so a non-null pointer must lead to a
// block holding HARKD_NOISE_ESTIMATE_VALUE_COUNT words and three 16-bit ones. With null, only the
// status, age and field are taken.
void on_noise(int status, uint32_t age, uint16_t field, uint32_t *values) {
    Event e;
    e.slot = kNoiseEstimate;
    e.status = status;
    e.first = age;
    e.field = field;
    e.hasPointer = values != nullptr;
    if (values != nullptr) {
        e.aligned = is_aligned(values);
        e.values.assign(values, values + HARKD_NOISE_ESTIMATE_VALUE_COUNT);
        uint16_t trailer[3];
        memcpy(trailer, values + HARKD_NOISE_ESTIMATE_VALUE_COUNT, sizeof(trailer));
        e.trailer.assign(trailer, trailer + 3);
    }
    record(e);
}

void on_version(int status, const char *version) {
    Event e;
    e.slot = kDspVersion;
    e.status = status;
    e.hasPointer = version != nullptr;
    // Read as a string, as a caller would: the sanitizer builds catch a
    // read past the payload's block.
    if (version != nullptr) e.version = version;
    record(e);
}

void on_mode_times(int status, int count, uint32_t *times) {
    Event e;
    e.slot = kModeTimes;
    e.status = status;
    // Stored unsigned: a count of -1 is recorded as 4294967295, while the loop below copies
    // nothing for it.
    e.first = static_cast<uint32_t>(count);
    e.hasPointer = times != nullptr;
    if (times != nullptr) {
        e.aligned = is_aligned(times);
        // Plain element access: the sanitizer build checks its alignment.
        for (int i = 0; i < count; ++i) e.values.push_back(times[i]);
    }
    record(e);
}

void on_key_value(int status, uint32_t first, uint32_t second) {
    Event e;
    e.slot = kKeyValue;
    e.status = status;
    e.first = first;
    e.second = second;
    record(e);
}

// The predicate runs with the lock held and must read r directly; calling Events() or CountSlot()
// from it would lock the same mutex twice. It is tested before the first wait, so events recorded
// earlier count, and its last value is the result on time-out.
template <typename Pred>
bool wait_until(Pred pred, int timeoutMs) {
    Recorded &r = recorded();
    std::unique_lock<std::mutex> guard(r.lock);
    return r.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return pred(r); });
}

}  // namespace

const char *SlotName(int slot) {
    static const char *const kNames[kSlotCount] = {
        "load_firmware", "notify", "acoustic_model", "language_model", "mic_test",
        "sensor_hub_test", "interrupt_test", "event_log_ctrl", "audio_log_ctrl",
        "audio_buf_ctrl", "dock_state", "recognition_ctrl", "noise_estimate", "dsp_version",
        "mode_times", "disconnect", "key_value"};
    return slot >= 0 && slot < kSlotCount ? kNames[slot] : "?";
}

// The table starts uninitialised, so each slot needs its assignment here.
harkd_callbacks FullTable() {
    harkd_callbacks t;
    t.load_firmware_cb = on_load_firmware;
    t.notify_cb = on_notify;
    t.load_acoustic_model_cb = on_acoustic;
    t.load_language_model_cb = on_language;
    t.mic_test_cb = on_mic;
    t.sensor_hub_test_cb = on_sensor;
    t.interrupt_test_cb = on_interrupt;
    t.event_log_ctrl_cb = on_event_log;
    t.audio_log_ctrl_cb = on_audio_log;
    t.audio_buf_ctrl_cb = on_audio_buf;
    t.dock_state_cb = on_dock;
    t.recognition_ctrl_cb = on_recognition;
    t.noise_estimate_cb = on_noise;
    t.dsp_version_cb = on_version;
    t.mode_times_cb = on_mode_times;
    t.disconnect_cb = on_disconnect;
    t.key_value_cb = on_key_value;
    return t;
}

harkd_callbacks DisconnectOnlyTable() {
    harkd_callbacks t;
    memset(&t, 0, sizeof(t));
    t.disconnect_cb = on_disconnect;
    return t;
}

// Clears a slot by its position: with eight-byte pointers, slot 4 is bytes 32 to 39, the mic test
// callback. The slot must lie between 0 and kSlotCount - 1, or the write lands outside the table.
harkd_callbacks TableWithout(int slot) {
    harkd_callbacks t = FullTable();
    // The table is seventeen function pointers in slot order.
    static_assert(sizeof(harkd_callbacks) == kSlotCount * sizeof(void (*)()), "slot layout");
    void (*none)() = nullptr;
    memcpy(reinterpret_cast<char *>(&t) + slot * sizeof(none), &none, sizeof(none));
    return t;
}

// Empties only the list; last keeps the thread of the latest callback.
void ResetEvents() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    r.events.clear();
}

std::vector<Event> Events() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.events;
}

bool WaitForEvents(size_t count, int timeoutMs) {
    return wait_until([&](Recorded &r) { return r.events.size() >= count; }, timeoutMs);
}

// The caller holds r.lock.
static size_t count_slot_locked(Recorded &r, int slot) {
    size_t n = 0;
    for (const Event &e : r.events) n += e.slot == slot;
    return n;
}

bool WaitForSlot(int slot, size_t count, int timeoutMs) {
    return wait_until([&](Recorded &r) { return count_slot_locked(r, slot) >= count; }, timeoutMs);
}

size_t CountSlot(int slot) {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return count_slot_locked(r, slot);
}

// Before the first callback the tid is 0.
ReaderThread LastCallbackThread() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.last;
}

}  // namespace harkd_test
