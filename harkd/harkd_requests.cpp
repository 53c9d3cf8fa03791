// The exported request functions: each checks the slot its reply comes back
// through, builds the big-endian payload and sends one frame.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "harkd/harkd_internal.h"

namespace {

using StatusSlot = void (*)(int);

// The registered table, when it has the given slot set.
template <typename Slot>
bool has_slot(Slot harkd_callbacks::*slot) {
    const harkd_callbacks *cb = gHarkdCallbacks.load(std::memory_order_acquire);
    return cb != nullptr && cb->*slot != nullptr;
}

int send_value16(uint16_t code, uint16_t value) {
    uint8_t payload[2];
    harkd_put_be16(payload, value);
    return harkd_send_message(code, sizeof(payload), payload);
}

// A control request: disabling goes out at once; enabling first sends the
// pre-enable request, and the dispatcher sends the recorded request when
// the daemon's pre-enable reply arrives. The test, the record and the
// pre-enable request's write are one step under the send lock: two enabling
// calls cannot both win, and no waiting request of an earlier exchange can
// be overtaken on the wire.
int control_request(StatusSlot harkd_callbacks::*slot, uint16_t code, uint16_t value,
                    uint16_t wireValue) {
    if (!has_slot(slot)) return -EINVAL;
    if (value == 0) return send_value16(code, 0);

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

}  // namespace

extern "C" int harkd_load_firmware(void) {
    if (!has_slot(&harkd_callbacks::load_firmware_cb)) return -EINVAL;
    return harkd_send_message(HARKD_MSG_LOAD_FIRMWARE, 0, nullptr);
}

extern "C" int harkd_load_acoustic_model(const char *path) {
    if (!has_slot(&harkd_callbacks::load_acoustic_model_cb)) return -EINVAL;
    return harkd_send_file(HARKD_MSG_ACOUSTIC_MODEL, path);
}

extern "C" int harkd_load_language_model(const char *path) {
    if (!has_slot(&harkd_callbacks::load_language_model_cb)) return -EINVAL;
    return harkd_send_file(HARKD_MSG_LANGUAGE_MODEL, path);
}

extern "C" int harkd_mic_test(uint16_t value) {
    if (!has_slot(&harkd_callbacks::mic_test_cb)) return -EINVAL;
    return send_value16(HARKD_MSG_MIC_TEST, value);
}

extern "C" int harkd_sensor_hub_test(void) {
    if (!has_slot(&harkd_callbacks::sensor_hub_test_cb)) return -EINVAL;
    return harkd_send_message(HARKD_MSG_SENSOR_HUB_TEST, 0, nullptr);
}

extern "C" int harkd_interrupt_test(void) {
    if (!has_slot(&harkd_callbacks::interrupt_test_cb)) return -EINVAL;
    return send_value16(HARKD_MSG_INTERRUPT_TEST, 1);
}

extern "C" int harkd_event_log_ctrl(uint16_t value) {
    // Enabling always carries the value 1.
    return control_request(&harkd_callbacks::event_log_ctrl_cb, HARKD_MSG_EVENT_LOG_CTRL, value,
                           1);
}

extern "C" int harkd_audio_log_ctrl(uint16_t value) {
    return control_request(&harkd_callbacks::audio_log_ctrl_cb, HARKD_MSG_AUDIO_LOG_CTRL, value,
                           value);
}

extern "C" int harkd_audio_buf_ctrl(uint16_t value) {
    return control_request(&harkd_callbacks::audio_buf_ctrl_cb, HARKD_MSG_AUDIO_BUF_CTRL, value,
                           value);
}

extern "C" int harkd_dock_state(uint16_t value) {
    if (!has_slot(&harkd_callbacks::dock_state_cb)) return -EINVAL;
    return send_value16(HARKD_MSG_DOCK_STATE, value);
}

extern "C" int harkd_recognition_ctrl(uint16_t first, uint16_t second) {
    if (!has_slot(&harkd_callbacks::recognition_ctrl_cb)) return -EINVAL;
    uint8_t payload[4];
    harkd_put_be16(payload, first);
    harkd_put_be16(payload + 2, second);
    return harkd_send_message(HARKD_MSG_RECOGNITION_CTRL, sizeof(payload), payload);
}

extern "C" int harkd_get_noise_estimate(uint16_t value) {
    if (!has_slot(&harkd_callbacks::noise_estimate_cb)) return -EINVAL;
    return send_value16(HARKD_MSG_NOISE_ESTIMATE, value);
}

extern "C" int harkd_dsp_version(void) {
    if (!has_slot(&harkd_callbacks::dsp_version_cb)) return -EINVAL;
    return harkd_send_message(HARKD_MSG_DSP_VERSION, 0, nullptr);
}

extern "C" int harkd_mode_times(void) {
    if (!has_slot(&harkd_callbacks::mode_times_cb)) return -EINVAL;
    return harkd_send_message(HARKD_MSG_MODE_TIMES, 0, nullptr);
}

extern "C" int harkd_key_value(uint32_t first, uint32_t second) {
    uint8_t payload[8];
    if (!has_slot(&harkd_callbacks::key_value_cb)) return -EINVAL;
    harkd_put_be32(payload, first);
    harkd_put_be32(payload + 4, second);
    return harkd_send_message(HARKD_MSG_KEY_VALUE, sizeof(payload), payload);
}
