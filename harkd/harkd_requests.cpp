// The exported request functions. Each sends through its row of the message
// table (harkd_messages.h): the sender of the row's request layout checks the
// slot its reply comes back through, builds the big-endian payload and sends
// one frame. Without a registered table, or with the slot null, every
// function returns -22 and writes nothing.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"
#include "platform/abi_checks.h"

namespace {

// Some registered table has the given slot set, so that the reply has
// somewhere to go.
bool has_slot(int slot) {
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *cb = entry.load(std::memory_order_acquire);
        if (cb != nullptr && harkd_slot_is_set(cb, slot)) return true;
    }
    return false;
}

// The row of `Code`, checked at compile time to be sent as `Layout`.
template <uint16_t Code, HarkdRequest Layout>
constexpr const HarkdMessage &row_sent_as() {
    static_assert(harkd_message_index(Code) >= 0, "a code of the message table");
    static_assert(kHarkdMessages[harkd_message_index(Code)].request == Layout,
                  "the sender of the row's layout");
    return kHarkdMessages[harkd_message_index(Code)];
}

int send_be16(uint16_t code, uint16_t value) {
    uint8_t payload[2];
    harkd_put_be16(payload, value);
    return harkd_send_message(code, sizeof(payload), payload);
}

template <uint16_t Code>
int send_empty() {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::Empty>();
    if (!has_slot(m.slot)) return -EINVAL;
    return harkd_send_message(m.code, 0, nullptr);
}

template <uint16_t Code>
int send_value16(uint16_t value) {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::Value16>();
    if (!has_slot(m.slot)) return -EINVAL;
    return send_be16(m.code, value);
}

template <uint16_t Code>
int send_one() {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::One>();
    if (!has_slot(m.slot)) return -EINVAL;
    return send_be16(m.code, 1);
}

template <uint16_t Code>
int send_pair16(uint16_t first, uint16_t second) {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::Pair16>();
    if (!has_slot(m.slot)) return -EINVAL;
    uint8_t payload[4];
    harkd_put_be16(payload, first);
    harkd_put_be16(payload + 2, second);
    return harkd_send_message(m.code, sizeof(payload), payload);
}

template <uint16_t Code>
int send_pair32(uint32_t first, uint32_t second) {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::Pair32>();
    if (!has_slot(m.slot)) return -EINVAL;
    uint8_t payload[8];
    harkd_put_be32(payload, first);
    harkd_put_be32(payload + 4, second);
    return harkd_send_message(m.code, sizeof(payload), payload);
}

template <uint16_t Code>
int send_file(const char *path) {
    constexpr const HarkdMessage &m = row_sent_as<Code, HarkdRequest::File>();
    if (!has_slot(m.slot)) return -EINVAL;
    return harkd_send_file(m.code, path);
}

// Starts a pre-enable exchange for the control request `code`, which is sent
// with `wireValue` when the daemon's pre-enable reply arrives (the
// dispatcher does that). The test, the record and the pre-enable request's
// write are one step under the send lock: two enabling calls cannot both
// win, and no waiting request of an earlier exchange can be overtaken on the
// wire.
int start_pre_enable(uint16_t code, uint16_t wireValue) {
    uint8_t argBytes[2];
    harkd_put_be16(argBytes, wireValue);
    uint16_t arg;
    memcpy(&arg, argBytes, sizeof(arg));  // held in wire order
    uint8_t preEnable[4];
    harkd_put_be32(preEnable, HARKD_PRE_ENABLE_VALUE);

    pthread_mutex_lock(&gHarkdSendLock);
    int status;
    if (harkd_pending_code(gHarkdPendingRecord.load(std::memory_order_relaxed)) > 0) {
        status = -EBUSY;
    } else {
        gHarkdPendingRecord.store(harkd_pending_make(static_cast<int16_t>(code), arg),
                                  std::memory_order_relaxed);
        status = harkd_send_message_locked(HARKD_MSG_PRE_ENABLE, sizeof(preEnable), preEnable);
        // Not written: withdrawn, so the next enabling call is not refused.
        if (status != 0) gHarkdPendingRecord.store(HARKD_PENDING_NONE, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&gHarkdSendLock);
    return status;
}

// A control request: disabling (0) goes out at once; enabling goes through
// the pre-enable exchange, carrying the value, or 1 for a ControlOne row.
template <uint16_t Code>
int send_control(uint16_t value) {
    static_assert(harkd_message_index(Code) >= 0, "a code of the message table");
    constexpr const HarkdMessage &m = kHarkdMessages[harkd_message_index(Code)];
    static_assert(harkd_is_control_layout(m.request), "the sender of the row's layout");
    if (!has_slot(m.slot)) return -EINVAL;
    if (value == 0) return send_be16(m.code, 0);
    return start_pre_enable(m.code, m.request == HarkdRequest::ControlOne ? 1 : value);
}

}  // namespace

extern "C" int harkd_load_firmware(void) { return send_empty<HARKD_MSG_LOAD_FIRMWARE>(); }

extern "C" int harkd_load_acoustic_model(const char *path) {
    return send_file<HARKD_MSG_ACOUSTIC_MODEL>(path);
}

extern "C" int harkd_load_language_model(const char *path) {
    return send_file<HARKD_MSG_LANGUAGE_MODEL>(path);
}

extern "C" int harkd_mic_test(uint16_t value) {
    return send_value16<HARKD_MSG_MIC_TEST>(value);
}

extern "C" int harkd_sensor_hub_test(void) { return send_empty<HARKD_MSG_SENSOR_HUB_TEST>(); }

extern "C" int harkd_interrupt_test(void) { return send_one<HARKD_MSG_INTERRUPT_TEST>(); }

extern "C" int harkd_event_log_ctrl(uint16_t value) {
    return send_control<HARKD_MSG_EVENT_LOG_CTRL>(value);
}

extern "C" int harkd_audio_log_ctrl(uint16_t value) {
    return send_control<HARKD_MSG_AUDIO_LOG_CTRL>(value);
}

extern "C" int harkd_audio_buf_ctrl(uint16_t value) {
    return send_control<HARKD_MSG_AUDIO_BUF_CTRL>(value);
}

extern "C" int harkd_dock_state(uint16_t value) {
    return send_value16<HARKD_MSG_DOCK_STATE>(value);
}

extern "C" int harkd_recognition_ctrl(uint16_t first, uint16_t second) {
    return send_pair16<HARKD_MSG_RECOGNITION_CTRL>(first, second);
}

extern "C" int harkd_get_noise_estimate(uint16_t value) {
    return send_value16<HARKD_MSG_NOISE_ESTIMATE>(value);
}

extern "C" int harkd_dsp_version(void) { return send_empty<HARKD_MSG_DSP_VERSION>(); }

extern "C" int harkd_mode_times(void) { return send_empty<HARKD_MSG_MODE_TIMES>(); }

extern "C" int harkd_key_value(uint32_t first, uint32_t second) {
    return send_pair32<HARKD_MSG_KEY_VALUE>(first, second);
}

// Callers may be built for the other 32-bit ARM float ABI
// (platform/abi_checks.h): no request function passes a float.
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_firmware);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_acoustic_model);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_language_model);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_mic_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_sensor_hub_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_interrupt_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_event_log_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_audio_log_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_audio_buf_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_dock_state);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_recognition_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_get_noise_estimate);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_dsp_version);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_mode_times);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_key_value);
