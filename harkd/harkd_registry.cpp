// The users of the one connection: a fixed table of registered callback
// tables, and the fan-out table through which the dispatcher reaches them.
//
// Every user (the effect's DSP link, and any other caller in the process)
// registers a table of its own. The dispatcher decodes each frame once and
// calls one table, gHarkdCallbacks; while connected that is a fan-out table
// whose slots forward the call to every registered table that has the
// slot, in the order of the registry's entries.
//
// Two fan-out tables take turns, so that one is never written while the
// reader may be reading it: a change fills the one the reader is not using,
// publishes it, and waits until the dispatch under way (which may have
// loaded the other one) has ended. The dispatch sequence tells: odd while
// the reader dispatches a frame or reports a lost connection. A table that
// leaves waits the same way, so that none of its callbacks runs once it has
// left. Both sides make their store (the reader's step of the sequence,
// the changer's pointer or entry) and then their load of the other's
// sequentially consistent, so that either the reader sees the change or the
// changer sees the dispatch (no fences: ThreadSanitizer does not follow
// them).
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_users.h"

namespace {

// The reader's dispatch sequence; odd while a dispatch is under way.
std::atomic<uint32_t> gDispatchSeq{0};
// Threads waiting for a dispatch to end, and the lock and condition they
// wait on; the reader signals only when one waits.
std::atomic<uint32_t> gDispatchWaiters{0};
pthread_mutex_t gDispatchLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gDispatchEnded = PTHREAD_COND_INITIALIZER;

// The two fan-out tables and which one was published last; written under
// the registry lock, by a thread that also holds gHarkdConnectLock.
harkd_callbacks gFanOut[2];
int gFanOutPublished = 0;

// Calls `slot` of every registered table that has it.
template <typename... Args>
void forward(void (*harkd_callbacks::*slot)(Args...), Args... args) {
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *table = entry.load(std::memory_order_seq_cst);
        if (table != nullptr && table->*slot != nullptr) (table->*slot)(args...);
    }
}

// How many registered tables have `slot`.
template <typename Slot>
int tables_with(Slot harkd_callbacks::*slot) {
    int n = 0;
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *table = entry.load(std::memory_order_acquire);
        if (table != nullptr && table->*slot != nullptr) ++n;
    }
    return n;
}

void forward_load_firmware(int status) { forward(&harkd_callbacks::load_firmware_cb, status); }
void forward_notify() { forward(&harkd_callbacks::notify_cb); }
void forward_load_acoustic_model(int status) {
    forward(&harkd_callbacks::load_acoustic_model_cb, status);
}
void forward_load_language_model(int status) {
    forward(&harkd_callbacks::load_language_model_cb, status);
}
void forward_mic_test(int status) { forward(&harkd_callbacks::mic_test_cb, status); }
void forward_sensor_hub_test(int status) {
    forward(&harkd_callbacks::sensor_hub_test_cb, status);
}
void forward_interrupt_test(int status) { forward(&harkd_callbacks::interrupt_test_cb, status); }
void forward_event_log_ctrl(int status) { forward(&harkd_callbacks::event_log_ctrl_cb, status); }
void forward_audio_log_ctrl(int status) { forward(&harkd_callbacks::audio_log_ctrl_cb, status); }
void forward_audio_buf_ctrl(int status) { forward(&harkd_callbacks::audio_buf_ctrl_cb, status); }
void forward_dock_state(int status) { forward(&harkd_callbacks::dock_state_cb, status); }
void forward_recognition_ctrl(int status) {
    forward(&harkd_callbacks::recognition_ctrl_cb, status);
}

// The values are the callbacks' to read, and their pointer is not const:
// with several tables, each call after the first finds them as decoded, not
// as the call before may have left them.
void forward_noise_estimate(int status, uint32_t age, uint16_t field, uint32_t *values) {
    if (values == nullptr || tables_with(&harkd_callbacks::noise_estimate_cb) < 2) {
        forward(&harkd_callbacks::noise_estimate_cb, status, age, field, values);
        return;
    }
    uint32_t decoded[HARKD_NOISE_ESTIMATE_VALUE_COUNT];
    memcpy(decoded, values, sizeof(decoded));
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *table = entry.load(std::memory_order_seq_cst);
        if (table == nullptr || table->noise_estimate_cb == nullptr) continue;
        memcpy(values, decoded, sizeof(decoded));
        table->noise_estimate_cb(status, age, field, values);
    }
}

void forward_dsp_version(int status, const char *version) {
    forward(&harkd_callbacks::dsp_version_cb, status, version);
}

// As for the noise values; the copy is on the heap (up to 16383 values),
// and without it every table gets the values as they stand.
void forward_mode_times(int status, int count, uint32_t *times) {
    const size_t bytes = static_cast<size_t>(count > 0 ? count : 0) * sizeof(uint32_t);
    uint32_t *decoded = nullptr;
    if (times != nullptr && bytes > 0 && tables_with(&harkd_callbacks::mode_times_cb) >= 2) {
        decoded = static_cast<uint32_t *>(malloc(bytes));
        if (decoded != nullptr) memcpy(decoded, times, bytes);
    }
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *table = entry.load(std::memory_order_seq_cst);
        if (table == nullptr || table->mode_times_cb == nullptr) continue;
        if (decoded != nullptr) memcpy(times, decoded, bytes);
        table->mode_times_cb(status, count, times);
    }
    free(decoded);
}

void forward_disconnect() { forward(&harkd_callbacks::disconnect_cb); }

void forward_key_value(int status, uint32_t first, uint32_t second) {
    forward(&harkd_callbacks::key_value_cb, status, first, second);
}

// The forwarder of `slot` where some registered table has the slot, else
// null: a reply no table takes is dropped as with a single table.
template <typename Slot>
Slot forwarder_if_used(Slot harkd_callbacks::*slot, Slot forwarder) {
    return tables_with(slot) > 0 ? forwarder : nullptr;
}

void fill_fan_out(harkd_callbacks *t) {
    t->load_firmware_cb = forwarder_if_used(&harkd_callbacks::load_firmware_cb,
                                            &forward_load_firmware);
    t->notify_cb = forwarder_if_used(&harkd_callbacks::notify_cb, &forward_notify);
    t->load_acoustic_model_cb = forwarder_if_used(&harkd_callbacks::load_acoustic_model_cb,
                                                  &forward_load_acoustic_model);
    t->load_language_model_cb = forwarder_if_used(&harkd_callbacks::load_language_model_cb,
                                                  &forward_load_language_model);
    t->mic_test_cb = forwarder_if_used(&harkd_callbacks::mic_test_cb, &forward_mic_test);
    t->sensor_hub_test_cb = forwarder_if_used(&harkd_callbacks::sensor_hub_test_cb,
                                              &forward_sensor_hub_test);
    t->interrupt_test_cb = forwarder_if_used(&harkd_callbacks::interrupt_test_cb,
                                             &forward_interrupt_test);
    t->event_log_ctrl_cb = forwarder_if_used(&harkd_callbacks::event_log_ctrl_cb,
                                             &forward_event_log_ctrl);
    t->audio_log_ctrl_cb = forwarder_if_used(&harkd_callbacks::audio_log_ctrl_cb,
                                             &forward_audio_log_ctrl);
    t->audio_buf_ctrl_cb = forwarder_if_used(&harkd_callbacks::audio_buf_ctrl_cb,
                                             &forward_audio_buf_ctrl);
    t->dock_state_cb = forwarder_if_used(&harkd_callbacks::dock_state_cb, &forward_dock_state);
    t->recognition_ctrl_cb = forwarder_if_used(&harkd_callbacks::recognition_ctrl_cb,
                                               &forward_recognition_ctrl);
    t->noise_estimate_cb = forwarder_if_used(&harkd_callbacks::noise_estimate_cb,
                                             &forward_noise_estimate);
    t->dsp_version_cb = forwarder_if_used(&harkd_callbacks::dsp_version_cb,
                                          &forward_dsp_version);
    t->mode_times_cb = forwarder_if_used(&harkd_callbacks::mode_times_cb, &forward_mode_times);
    t->disconnect_cb = &forward_disconnect;  // every table has one
    t->key_value_cb = forwarder_if_used(&harkd_callbacks::key_value_cb, &forward_key_value);
}

}  // namespace

bool harkd_registry_contains(const harkd_callbacks *table) {
    if (table == nullptr) return false;
    for (const auto &entry : gHarkdTables) {
        if (entry.load(std::memory_order_acquire) == table) return true;
    }
    return false;
}

int harkd_registry_count() {
    int n = 0;
    for (const auto &entry : gHarkdTables) n += entry.load(std::memory_order_acquire) != nullptr;
    return n;
}

int harkd_registry_add_locked(const harkd_callbacks *table) {
    for (auto &entry : gHarkdTables) {
        if (entry.load(std::memory_order_relaxed) == nullptr) {
            entry.store(table, std::memory_order_release);
            return 0;
        }
    }
    return -EBUSY;
}

bool harkd_registry_remove_locked(const harkd_callbacks *table) {
    for (auto &entry : gHarkdTables) {
        if (entry.load(std::memory_order_relaxed) == table) {
            entry.store(nullptr, std::memory_order_seq_cst);
            return true;
        }
    }
    return false;
}

void harkd_registry_clear_locked() {
    for (auto &entry : gHarkdTables) entry.store(nullptr, std::memory_order_seq_cst);
}

int harkd_registry_snapshot(const harkd_callbacks *out[HARKD_MAX_TABLES]) {
    int n = 0;
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *table = entry.load(std::memory_order_acquire);
        if (table != nullptr) out[n++] = table;
    }
    return n;
}

void harkd_fan_out_publish_locked() {
    const int next = 1 - gFanOutPublished;
    fill_fan_out(&gFanOut[next]);
    gFanOutPublished = next;
    gHarkdCallbacks.store(&gFanOut[next], std::memory_order_seq_cst);
}

void harkd_dispatch_begin() {
    gDispatchSeq.fetch_add(1, std::memory_order_seq_cst);
    // The dispatcher then loads the pointer again (acquire), and finds this
    // value or a later one; the forwarders load the entries themselves in
    // this order.
    (void)gHarkdCallbacks.load(std::memory_order_seq_cst);
}

void harkd_dispatch_end() {
    gDispatchSeq.fetch_add(1, std::memory_order_seq_cst);
    if (gDispatchWaiters.load(std::memory_order_seq_cst) == 0) return;
    pthread_mutex_lock(&gDispatchLock);
    pthread_cond_broadcast(&gDispatchEnded);
    pthread_mutex_unlock(&gDispatchLock);
}

void harkd_wait_for_dispatch() {
    const uint32_t seen = gDispatchSeq.load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) return;
    gDispatchWaiters.fetch_add(1, std::memory_order_seq_cst);
    pthread_mutex_lock(&gDispatchLock);
    while (gDispatchSeq.load(std::memory_order_seq_cst) == seen) {
        pthread_cond_wait(&gDispatchEnded, &gDispatchLock);
    }
    pthread_mutex_unlock(&gDispatchLock);
    gDispatchWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void harkd_report_loss_to_tables() {
    harkd_dispatch_begin();
    forward_disconnect();
    harkd_dispatch_end();
}

void harkd_registry_reset_in_child() {
    for (auto &entry : gHarkdTables) entry.store(nullptr, std::memory_order_relaxed);
    gDispatchSeq.store(0, std::memory_order_relaxed);
    gDispatchWaiters.store(0, std::memory_order_relaxed);
    pthread_mutex_init(&gDispatchLock, nullptr);
    pthread_cond_init(&gDispatchEnded, nullptr);
    pthread_mutex_init(&gHarkdRegistryLock, nullptr);
}

bool harkd_table_registered(const harkd_callbacks *table) { return harkd_registry_contains(table); }

int harkd_registered_tables() { return harkd_registry_count(); }
