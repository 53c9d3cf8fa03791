// Turns each frame received from the daemon into one callback of the
// registered table, decoding the big-endian payload in place; completes the
// pre-enable exchange that the control requests start.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"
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
#define HARKD_STATUS_SLOT_CASE(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    HARKD_WHEN_STATUS_REPLY(REPLY, case HARKD_MSG_##NAME: return cb->HARKD_SLOT_MEMBER(SLOT_);)
    switch (code) {
        HARKD_MESSAGES(HARKD_STATUS_SLOT_CASE)
        default: return nullptr;
    }
#undef HARKD_STATUS_SLOT_CASE
}

void handle_status_reply(StatusSlot slot, const uint8_t *payload, uint16_t length) {
    if (slot != nullptr) slot(status_ok(payload, length) ? 0 : -EIO);
}

void handle_notify(void (*slot)(void), const uint8_t *payload, uint16_t length) {
    if (payload != nullptr && length >= 2 && payload[1] == 1 && slot != nullptr) {
        slot();
    }
}

void handle_noise_estimate(decltype(harkd_callbacks::noise_estimate_cb) slot, uint8_t *payload,
                           uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(-EIO, 0, 0, nullptr);
        return;
    }
    if (length < HARKD_NOISE_ESTIMATE_REPLY_SIZE) {
        log_short_reply(HARKD_NOISE_ESTIMATE_REPLY_SIZE, length);
        slot(-EBADE, 0, 0, nullptr);
        return;
    }
    uint16_t field = harkd_get_be16(payload + 2);
    uint32_t age = harkd_get_be32(payload + 4);
    convert_be32_in_place(payload + 8, HARKD_NOISE_ESTIMATE_VALUE_COUNT);
    convert_be16_in_place(payload + 92, 3);
    slot(0, age, field, reinterpret_cast<uint32_t *>(payload + 8));
}

void handle_dsp_version(decltype(harkd_callbacks::dsp_version_cb) slot, uint8_t *payload,
                        uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(-EIO, nullptr);
    } else if (length <= 2) {
        slot(-EBADE, nullptr);
    } else {
        // The reader keeps a zero byte after every payload: the bytes end
        // as a string at the latest there.
        slot(0, reinterpret_cast<const char *>(payload + 2));
    }
}

// The reader places a mode times payload two bytes into a malloc block, so
// the values at offset 2 are 4-byte aligned for the callback.
void handle_mode_times(decltype(harkd_callbacks::mode_times_cb) slot, uint8_t *payload,
                       uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(-EIO, 0, nullptr);
        return;
    }
    if (length <= 2 || (length - 2) % 4 != 0) {
        slot(-EBADE, 0, nullptr);
        return;
    }
    int count = (length - 2) / 4;
    convert_be32_in_place(payload + 2, static_cast<size_t>(count));
    slot(0, count, reinterpret_cast<uint32_t *>(payload + 2));
}

void handle_key_value(decltype(harkd_callbacks::key_value_cb) slot, const uint8_t *payload,
                      uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(-EIO, 0, 0);
        return;
    }
    if (length < HARKD_KEY_VALUE_REPLY_SIZE) {
        log_short_reply(HARKD_KEY_VALUE_REPLY_SIZE, length);
        slot(-EBADE, 0, 0);
        return;
    }
    slot(0, harkd_get_be32(payload + 2), harkd_get_be32(payload + 6));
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

    // Each code's handler is the one of its reply layout, given its slot.
#define HARKD_DISPATCH_CASE(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    case HARKD_MSG_##NAME: HARKD_HANDLE_##REPLY(cb, SLOT_, payload, length); break;
#define HARKD_HANDLE_STATUS(cb, SLOT_, payload, length) \
    handle_status_reply(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
#define HARKD_HANDLE_NOTIFY(cb, SLOT_, payload, length) \
    handle_notify(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
#define HARKD_HANDLE_PRE_ENABLE(cb, SLOT_, payload, length) handle_pre_enable(cb, payload, length)
#define HARKD_HANDLE_NOISE_ESTIMATE(cb, SLOT_, payload, length) \
    handle_noise_estimate(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
#define HARKD_HANDLE_DSP_VERSION(cb, SLOT_, payload, length) \
    handle_dsp_version(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
#define HARKD_HANDLE_MODE_TIMES(cb, SLOT_, payload, length) \
    handle_mode_times(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
#define HARKD_HANDLE_KEY_VALUE(cb, SLOT_, payload, length) \
    handle_key_value(cb->HARKD_SLOT_MEMBER(SLOT_), payload, length)
    switch (handler) {
        HARKD_MESSAGES(HARKD_DISPATCH_CASE)
        default:
            __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                                "Ignoring unknown message: cmd=0x%04X", code);
            break;
    }
}
