// Turns each frame received from the daemon into one callback of the
// registered table, decoding the big-endian payload in place; completes the
// pre-enable exchange that the control requests start.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "platform/android_log.h"

namespace {

using StatusSlot = void (*)(int);

// A status word present and 0.
bool status_ok(const uint8_t *payload, uint16_t length) {
    return payload != nullptr && length >= 2 && harkd_get_be16(payload) == 0;
}

// Converts `count` big-endian 32-bit values at `p` to host order in place.
void convert_be32_in_place(uint8_t *p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t v = harkd_get_be32(p);
        memcpy(p, &v, sizeof(v));
    }
}

void convert_be16_in_place(uint8_t *p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 2) {
        uint16_t v = harkd_get_be16(p);
        memcpy(p, &v, sizeof(v));
    }
}

void log_short_reply(int expected, int received) {
    __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                        "Expected %d bytes, but only received %d bytes", expected, received);
}

// The slot of a code answered by a plain status reply; null for others.
StatusSlot status_slot(const harkd_callbacks *cb, uint16_t code) {
    switch (code) {
        case HARKD_MSG_LOAD_FIRMWARE: return cb->load_firmware_cb;
        case HARKD_MSG_ACOUSTIC_MODEL: return cb->load_acoustic_model_cb;
        case HARKD_MSG_LANGUAGE_MODEL: return cb->load_language_model_cb;
        case HARKD_MSG_RECOGNITION_CTRL: return cb->recognition_ctrl_cb;
        case HARKD_MSG_MIC_TEST: return cb->mic_test_cb;
        case HARKD_MSG_SENSOR_HUB_TEST: return cb->sensor_hub_test_cb;
        case HARKD_MSG_EVENT_LOG_CTRL: return cb->event_log_ctrl_cb;
        case HARKD_MSG_AUDIO_LOG_CTRL: return cb->audio_log_ctrl_cb;
        case HARKD_MSG_DOCK_STATE: return cb->dock_state_cb;
        case HARKD_MSG_INTERRUPT_TEST: return cb->interrupt_test_cb;
        case HARKD_MSG_AUDIO_BUF_CTRL: return cb->audio_buf_ctrl_cb;
        default: return nullptr;
    }
}

bool is_status_reply_code(uint16_t code) {
    switch (code) {
        case HARKD_MSG_LOAD_FIRMWARE:
        case HARKD_MSG_ACOUSTIC_MODEL:
        case HARKD_MSG_LANGUAGE_MODEL:
        case HARKD_MSG_RECOGNITION_CTRL:
        case HARKD_MSG_MIC_TEST:
        case HARKD_MSG_SENSOR_HUB_TEST:
        case HARKD_MSG_EVENT_LOG_CTRL:
        case HARKD_MSG_AUDIO_LOG_CTRL:
        case HARKD_MSG_DOCK_STATE:
        case HARKD_MSG_INTERRUPT_TEST:
        case HARKD_MSG_AUDIO_BUF_CTRL:
            return true;
        default:
            return false;
    }
}

void handle_status_reply(const harkd_callbacks *cb, uint16_t code, const uint8_t *payload,
                         uint16_t length) {
    StatusSlot slot = status_slot(cb, code);
    if (slot != nullptr) slot(status_ok(payload, length) ? 0 : -EIO);
}

void handle_notify(const harkd_callbacks *cb, const uint8_t *payload, uint16_t length) {
    if (payload != nullptr && length >= 2 && payload[1] == 1 && cb->notify_cb != nullptr) {
        cb->notify_cb();
    }
}

void handle_noise_estimate(const harkd_callbacks *cb, uint8_t *payload, uint16_t length) {
    if (cb->noise_estimate_cb == nullptr) return;
    if (!status_ok(payload, length)) {
        cb->noise_estimate_cb(-EIO, 0, 0, nullptr);
        return;
    }
    if (length < HARKD_NOISE_ESTIMATE_REPLY_SIZE) {
        log_short_reply(HARKD_NOISE_ESTIMATE_REPLY_SIZE, length);
        cb->noise_estimate_cb(-EBADE, 0, 0, nullptr);
        return;
    }
    uint16_t field = harkd_get_be16(payload + 2);
    uint32_t age = harkd_get_be32(payload + 4);
    convert_be32_in_place(payload + 8, HARKD_NOISE_ESTIMATE_VALUE_COUNT);
    convert_be16_in_place(payload + 92, 3);
    cb->noise_estimate_cb(0, age, field, reinterpret_cast<uint32_t *>(payload + 8));
}

void handle_dsp_version(const harkd_callbacks *cb, uint8_t *payload, uint16_t length) {
    if (cb->dsp_version_cb == nullptr) return;
    if (!status_ok(payload, length)) {
        cb->dsp_version_cb(-EIO, nullptr);
    } else if (length <= 2) {
        cb->dsp_version_cb(-EBADE, nullptr);
    } else {
        // The reader keeps a zero byte after every payload: the bytes end
        // as a string at the latest there.
        cb->dsp_version_cb(0, reinterpret_cast<const char *>(payload + 2));
    }
}

// The reader places a mode times payload two bytes into a malloc block, so
// the values at offset 2 are 4-byte aligned for the callback.
void handle_mode_times(const harkd_callbacks *cb, uint8_t *payload, uint16_t length) {
    if (cb->mode_times_cb == nullptr) return;
    if (!status_ok(payload, length)) {
        cb->mode_times_cb(-EIO, 0, nullptr);
        return;
    }
    if (length <= 2 || (length - 2) % 4 != 0) {
        cb->mode_times_cb(-EBADE, 0, nullptr);
        return;
    }
    int count = (length - 2) / 4;
    convert_be32_in_place(payload + 2, static_cast<size_t>(count));
    cb->mode_times_cb(0, count, reinterpret_cast<uint32_t *>(payload + 2));
}

void handle_key_value(const harkd_callbacks *cb, const uint8_t *payload, uint16_t length) {
    if (cb->key_value_cb == nullptr) return;
    if (!status_ok(payload, length)) {
        cb->key_value_cb(-EIO, 0, 0);
        return;
    }
    if (length < HARKD_KEY_VALUE_REPLY_SIZE) {
        log_short_reply(HARKD_KEY_VALUE_REPLY_SIZE, length);
        cb->key_value_cb(-EBADE, 0, 0);
        return;
    }
    cb->key_value_cb(0, harkd_get_be32(payload + 2), harkd_get_be32(payload + 6));
}

// Completes the waiting control request: sends it on success, else reports
// -5 through its slot. A reply with no request waiting is dropped. The
// waiting request's write and the clearing of the record are one step under
// the send lock, so no new pre-enable request can reach the daemon ahead of
// it; the record is clear before the slot runs, so the slot may enable again.
void handle_pre_enable(const harkd_callbacks *cb, const uint8_t *payload, uint16_t length) {
    pthread_mutex_lock(&gHarkdSendLock);
    const uint32_t record = gHarkdPendingRecord.load(std::memory_order_relaxed);
    const int16_t pending = harkd_pending_code(record);
    if (pending <= 0) {
        pthread_mutex_unlock(&gHarkdSendLock);
        return;
    }
    const uint16_t code = static_cast<uint16_t>(pending);
    int sent = -EIO;
    if (status_ok(payload, length)) {
        const uint16_t arg = harkd_pending_arg(record);
        uint8_t bytes[2];
        memcpy(bytes, &arg, sizeof(bytes));  // already in wire order
        sent = harkd_send_message_locked(code, sizeof(bytes), bytes);
    }
    gHarkdPendingRecord.store(HARKD_PENDING_NONE, std::memory_order_relaxed);
    pthread_mutex_unlock(&gHarkdSendLock);
    if (sent == 0) return;
    StatusSlot slot = status_slot(cb, code);
    if (slot != nullptr) slot(-EIO);
}

}  // namespace

void harkd_dispatch(uint16_t code, uint8_t *payload, uint16_t length) {
    const harkd_callbacks *cb = gHarkdCallbacks.load(std::memory_order_acquire);
    uint16_t handler = static_cast<uint16_t>(code & ~HARKD_MSG_RESPONSE_FLAG);
    if (cb == nullptr) return;

    if (is_status_reply_code(handler)) {
        handle_status_reply(cb, handler, payload, length);
        return;
    }
    switch (handler) {
        case HARKD_MSG_NOTIFY: handle_notify(cb, payload, length); break;
        case HARKD_MSG_PRE_ENABLE: handle_pre_enable(cb, payload, length); break;
        case HARKD_MSG_NOISE_ESTIMATE: handle_noise_estimate(cb, payload, length); break;
        case HARKD_MSG_DSP_VERSION: handle_dsp_version(cb, payload, length); break;
        case HARKD_MSG_MODE_TIMES: handle_mode_times(cb, payload, length); break;
        case HARKD_MSG_KEY_VALUE: handle_key_value(cb, payload, length); break;
        default:
            __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                                "Ignoring unknown message: cmd=0x%04X", code);
            break;
    }
}
