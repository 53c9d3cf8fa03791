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

using StatusSlot = HarkdReplySlot<HarkdReply::Status>::Fn;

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

// A reply that reaches its slot with -5: recorded as the connection's last
// problem first, without a status word or with the daemon's own.
int failed_status(uint16_t code, const uint8_t *payload, uint16_t length) {
    const bool hasWord = payload != nullptr && length >= 2;
    harkd_problem_record_reply(hasWord ? HARKD_PROBLEM_STATUS_WORD : HARKD_PROBLEM_NO_STATUS_WORD,
                               code, payload, length);
    return -EIO;
}

// A reply with status 0 that is too short for its layout: -52, recorded.
int too_short(uint16_t code, const uint8_t *payload, uint16_t length) {
    harkd_problem_record_reply(HARKD_PROBLEM_REPLY_TOO_SHORT, code, payload, length);
    return -EBADE;
}

void log_short_reply(int expected, int received) {
    __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                        "Expected %d bytes, but only received %d bytes", expected, received);
}

// The status slot of a control request, to report a failed pre-enable
// exchange through; null for a code that has none.
StatusSlot status_slot(const harkd_callbacks *cb, uint16_t code) {
    const HarkdMessage *m = harkd_find_message(code);
    if (m == nullptr || m->reply != HarkdReply::Status) return nullptr;
    return harkd_reply_slot<HarkdReply::Status>(cb, *m);
}

void handle_status_reply(StatusSlot slot, uint16_t code, const uint8_t *payload,
                         uint16_t length) {
    if (slot == nullptr) return;
    slot(status_ok(payload, length) ? 0 : failed_status(code, payload, length));
}

void handle_notify(HarkdReplySlot<HarkdReply::Notify>::Fn slot, const uint8_t *payload,
                   uint16_t length) {
    if (payload != nullptr && length >= 2 && payload[1] == 1 && slot != nullptr) {
        slot();
    }
}

void handle_noise_estimate(HarkdReplySlot<HarkdReply::NoiseEstimate>::Fn slot, uint16_t code,
                           uint8_t *payload, uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(failed_status(code, payload, length), 0, 0, nullptr);
        return;
    }
    if (length < HARKD_NOISE_ESTIMATE_REPLY_SIZE) {
        log_short_reply(HARKD_NOISE_ESTIMATE_REPLY_SIZE, length);
        slot(too_short(code, payload, length), 0, 0, nullptr);
        return;
    }
    uint16_t field = harkd_get_be16(payload + 2);
    uint32_t age = harkd_get_be32(payload + 4);
    convert_be32_in_place(payload + 8, HARKD_NOISE_ESTIMATE_VALUE_COUNT);
    convert_be16_in_place(payload + 92, 3);
    slot(0, age, field, reinterpret_cast<uint32_t *>(payload + 8));
}

void handle_dsp_version(HarkdReplySlot<HarkdReply::DspVersion>::Fn slot, uint16_t code,
                        uint8_t *payload, uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(failed_status(code, payload, length), nullptr);
    } else if (length <= 2) {
        slot(too_short(code, payload, length), nullptr);
    } else {
        // The reader keeps a zero byte after every payload: the bytes end
        // as a string at the latest there.
        slot(0, reinterpret_cast<const char *>(payload + 2));
    }
}

// The reader places a mode times payload two bytes into a malloc block, so
// the values at offset 2 are 4-byte aligned for the callback.
void handle_mode_times(HarkdReplySlot<HarkdReply::ModeTimes>::Fn slot, uint16_t code,
                       uint8_t *payload, uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(failed_status(code, payload, length), 0, nullptr);
        return;
    }
    if (length <= 2 || (length - 2) % 4 != 0) {
        slot(too_short(code, payload, length), 0, nullptr);
        return;
    }
    int count = (length - 2) / 4;
    convert_be32_in_place(payload + 2, static_cast<size_t>(count));
    slot(0, count, reinterpret_cast<uint32_t *>(payload + 2));
}

void handle_key_value(HarkdReplySlot<HarkdReply::KeyValue>::Fn slot, uint16_t code,
                      const uint8_t *payload, uint16_t length) {
    if (slot == nullptr) return;
    if (!status_ok(payload, length)) {
        slot(failed_status(code, payload, length), 0, 0);
        return;
    }
    if (length < HARKD_KEY_VALUE_REPLY_SIZE) {
        log_short_reply(HARKD_KEY_VALUE_REPLY_SIZE, length);
        slot(too_short(code, payload, length), 0, 0);
        return;
    }
    slot(0, harkd_get_be32(payload + 2), harkd_get_be32(payload + 6));
}

// Completes the waiting control request: sends it on success, else reports
// -5 through its slot. A reply with no request waiting is dropped. The
// waiting request's write and the clearing of the record are one step under
// the send lock, so no new pre-enable request can reach the daemon ahead of
// it; the record is clear before the slot runs, so the slot may enable again.
// A refused exchange is the connection's last problem; a waiting request
// that cannot be written is recorded by the sender.
void handle_pre_enable(const harkd_callbacks *cb, uint16_t replyCode, const uint8_t *payload,
                       uint16_t length) {
    pthread_mutex_lock(&gHarkdSendLock);
    const uint32_t record = gHarkdPendingRecord.load(std::memory_order_relaxed);
    const int16_t pending = harkd_pending_code(record);
    if (pending <= 0) {
        pthread_mutex_unlock(&gHarkdSendLock);
        return;
    }
    const uint16_t code = static_cast<uint16_t>(pending);
    int sent = -EIO;
    const bool accepted = status_ok(payload, length);
    if (accepted) {
        const uint16_t arg = harkd_pending_arg(record);
        uint8_t bytes[2];
        memcpy(bytes, &arg, sizeof(bytes));  // already in wire order
        sent = harkd_send_message_locked(code, sizeof(bytes), bytes);
        // A write that failed recorded why, under the lock still held.
        if (sent == -EIO) harkd_problem_reader_takes_latest();
    }
    gHarkdPendingRecord.store(HARKD_PENDING_NONE, std::memory_order_relaxed);
    pthread_mutex_unlock(&gHarkdSendLock);
    if (sent == 0) return;
    StatusSlot slot = status_slot(cb, code);
    if (slot == nullptr) return;
    if (!accepted) failed_status(replyCode, payload, length);
    slot(-EIO);
}

}  // namespace

// Looks the code up in the message table and decodes the frame by the row's
// reply layout, for the row's slot. A frame of a code outside the protocol
// is logged and dropped.
void harkd_dispatch(uint16_t code, uint8_t *payload, uint16_t length) {
    const harkd_callbacks *cb = gHarkdCallbacks.load(std::memory_order_acquire);
    if (cb == nullptr) return;
    const uint16_t request = static_cast<uint16_t>(code & ~HARKD_MSG_RESPONSE_FLAG);
    const HarkdMessage *m = harkd_find_message(request);
    if (m == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, HARKD_LOG_TAG,
                            "Ignoring unknown message: cmd=0x%04X", code);
        return;
    }
    switch (m->reply) {
        case HarkdReply::Status:
            handle_status_reply(harkd_reply_slot<HarkdReply::Status>(cb, *m), code, payload,
                                length);
            break;
        case HarkdReply::Notify:
            handle_notify(harkd_reply_slot<HarkdReply::Notify>(cb, *m), payload, length);
            break;
        case HarkdReply::PreEnable:
            handle_pre_enable(cb, code, payload, length);
            break;
        case HarkdReply::NoiseEstimate:
            handle_noise_estimate(harkd_reply_slot<HarkdReply::NoiseEstimate>(cb, *m), code,
                                  payload, length);
            break;
        case HarkdReply::DspVersion:
            handle_dsp_version(harkd_reply_slot<HarkdReply::DspVersion>(cb, *m), code, payload,
                               length);
            break;
        case HarkdReply::ModeTimes:
            handle_mode_times(harkd_reply_slot<HarkdReply::ModeTimes>(cb, *m), code, payload,
                              length);
            break;
        case HarkdReply::KeyValue:
            handle_key_value(harkd_reply_slot<HarkdReply::KeyValue>(cb, *m), code, payload,
                             length);
            break;
    }
}
